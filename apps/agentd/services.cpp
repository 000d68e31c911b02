/*
 * Turns each decoded IPC request into one reply. handle logs the request's log form, catches
 * anything thrown and hands the request to dispatch, which visits the request variant and calls
 * the route specialization for its type. Most routes forward to the work or session services and
 * fold their outcome into Ack or Error through reply_from. Blocking file and OS reads run on a
 * thread pool, either the caller's or a private one-thread pool created in the constructor.
 * Browser sign-in has two halves: start_device_link opens a local listener and swaps the new
 * attempt into link_ under link_mu_, and later status reads finish an approved attempt under its
 * completion lock, storing the key and signing in through complete_login.
 */
#include "services.hpp"

#include <exception>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "log_error.hpp"
#include "qv_core/async/blocking.hpp"
#include "qv_core/async/deadline.hpp"
#include "qv_core/log.hpp"
#include "qv_core/os_error.hpp"
#include "qv_core/url.hpp"
#include "qv_platform/config.hpp"

namespace qv_agentd::services {

namespace asio = boost::asio;
namespace protocol = qv_ipc::protocol;
namespace request = qv_ipc::protocol::request;
namespace response = qv_ipc::protocol::response;
namespace link_state = browser_sign_in::state;
using protocol::IpcRequest;
using protocol::IpcResponse;
using qv_core::SecretString;
using qv_core::Task;

namespace {

IpcResponse error_reply(std::string message) { return response::Error{std::move(message)}; }

IpcResponse link_status(protocol::DeviceLinkStatus status) { return response::DeviceLinkStatus{std::move(status)}; }

}  // namespace

// ---- helpers ----

IpcResponse reply_from(const qv_core::Status& outcome) {
  // A truthy Status is success and becomes an empty Ack; otherwise the error's display text
  // becomes the Error message.
  if (outcome) return response::Ack{};
  return error_reply(outcome.error().display());
}

IpcResponse reply_from(const qv_app::work::Outcome& outcome) {
  if (outcome) return response::Ack{};
  // Same mapping as the Status overload, but a work Outcome's error is rendered through
  // qv_app::work::display rather than through a member of the error.
  return error_reply(qv_app::work::display(outcome.error()));
}

std::string sign_in_url(std::string_view base_url, const qv_core::DeviceId& device, std::string_view device_name,
                        std::string_view platform, std::uint16_t port, std::string_view token) {
  namespace url = qv_core::url;
  return fmt::format("{}/quelvara/link_device?device_uuid={}&name={}&platform={}&port={}&state={}",
                     url::without_trailing_slashes(base_url), url::escape(device.to_string()), url::escape(device_name),
                     url::escape(platform), port, url::escape(token));
}

// ---- Services ----

Services::Services(std::shared_ptr<qv_app::work::WorkService> work,
                   std::shared_ptr<qv_app::session::SessionService> session,
                   std::shared_ptr<qv_app::dashboard::Dashboard> dashboard,
                   std::shared_ptr<qv_sync::engine::SyncEngine> sync_engine,
                   std::shared_ptr<qv_sync::odoo_transport::OdooHttpTransport> odoo,
                   qv_platform::app_dirs::AppDirs dirs, qv_core::DeviceId device_id,
                   std::shared_ptr<qv_collectors::tracked_interval::TrackedInterval> screenshot_interval,
                   std::shared_ptr<qv_core::ports::SecretStore> secrets, ServicesOptions options)
    : work_(std::move(work)),
      session_(std::move(session)),
      dashboard_(std::move(dashboard)),
      sync_engine_(std::move(sync_engine)),
      odoo_(std::move(odoo)),
      dirs_(std::move(dirs)),
      device_id_(device_id),
      screenshot_interval_(std::move(screenshot_interval)),
      secrets_(std::move(secrets)),
      options_(std::move(options)) {
  // A borrowed pool must outlive this object. Otherwise a private pool of one thread is made, so
  // blocking reads then run one after another.
  if (options_.blocking_pool != nullptr) {
    pool_ = options_.blocking_pool;
  } else {
    own_pool_ = std::make_unique<asio::thread_pool>(1);
    pool_ = own_pool_.get();
  }
  // An empty facts reader is replaced here, so start_device_link can call it without checking.
  if (!options_.system_facts) options_.system_facts = [] { return qv_platform::system_info::read(); };
}

Services::~Services() {
  // A sign-in still waiting has nobody left to report to.
  if (auto link = device_link()) link->close();
  // Joining the private pool waits for queued blocking reads, which hold plain pointers to dirs_
  // and options_.system_facts, before those members are destroyed.
  if (own_pool_) own_pool_->join();
}

std::shared_ptr<browser_sign_in::DeviceLink> Services::device_link() const {
  // The shared pointer is copied under the lock, so the caller keeps the attempt alive even if
  // start_device_link swaps in a new one meanwhile.
  std::lock_guard lock(link_mu_);
  return link_;
}

Task<IpcResponse> Services::handle(IpcRequest request) {
  // The request's name is taken before the request is moved into dispatch, because the error log
  // line below still needs it.
  const std::string kind(protocol::name(request));
  // The log form is built only when a debug line would actually be written.
  if (auto sink = qv_core::log::current_sink(); sink && sink->enabled(qv_core::log::Level::Debug)) {
    // The log form withholds Login's secret and SetOdooConfig's key.
    const std::string form = protocol::log_form(request);
    qv_core::log::debug(kLogTarget, "handling IPC request", {{"request", form}});
  }
  // Only the exception's text is kept; the error line and the reply are produced after the handler
  // has ended.
  std::string failure;
  try {
    IpcResponse reply = co_await dispatch(std::move(request));
    co_return reply;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  qv_core::log::error(kLogTarget, "internal error while handling an IPC request",
                      {{"request", kind}, {"error", failure}});
  // For example, a secret store throwing "keyring exploded" yields the Error "internal error:
  // keyring exploded".
  co_return error_reply(std::string(kInternalError) + failure);
}

// ---- the router: one line per request type ----

template <>
Task<IpcResponse> Services::route(request::Ping) { co_return response::Pong{}; }
template <>
Task<IpcResponse> Services::route(request::GetHealth) { co_return co_await get_health(); }
template <>
Task<IpcResponse> Services::route(request::Login r) {
  co_return co_await complete_login(std::move(r.identifier), std::move(r.secret));
}
template <>
Task<IpcResponse> Services::route(request::Logout) { co_return co_await logout(); }
// Requests that set work going (starting or resuming the timer or tracking) go through the session
// service. Pauses, stops and idle resolution go straight to the work service.
template <>
Task<IpcResponse> Services::route(request::StartTimer r) {
  co_return reply_from(co_await session_->start_timer(std::move(r.note)));
}
template <>
Task<IpcResponse> Services::route(request::PauseTimer) { co_return reply_from(co_await work_->pause_timer()); }
template <>
Task<IpcResponse> Services::route(request::ResumeTimer) { co_return reply_from(co_await session_->resume_timer()); }
template <>
Task<IpcResponse> Services::route(request::StopTimer) { co_return reply_from(co_await work_->stop_timer()); }
template <>
Task<IpcResponse> Services::route(request::StartTracking) {
  co_return reply_from(co_await session_->start_tracking());
}
template <>
Task<IpcResponse> Services::route(request::PauseTracking) { co_return reply_from(co_await work_->pause_tracking()); }
template <>
Task<IpcResponse> Services::route(request::ResumeTracking) {
  co_return reply_from(co_await session_->resume_tracking());
}
template <>
Task<IpcResponse> Services::route(request::StopTracking) { co_return reply_from(co_await work_->stop_tracking()); }
template <>
Task<IpcResponse> Services::route(request::TriggerSync) { co_return co_await trigger_sync(); }
template <>
Task<IpcResponse> Services::route(request::ListProjects) { co_return co_await list_projects(); }
template <>
Task<IpcResponse> Services::route(request::SetActiveProject r) {
  // The active-project calls and WhoAmI are synchronous: their reply is returned without awaiting
  // anything.
  co_return set_active_project(r.project_id, r.task_id);
}
template <>
Task<IpcResponse> Services::route(request::GetActiveProject) { co_return get_active_project(); }
template <>
Task<IpcResponse> Services::route(request::WhoAmI) { co_return who_am_i(); }
template <>
Task<IpcResponse> Services::route(request::ResolveIdleTime r) {
  co_return reply_from(co_await work_->resolve_idle(r.keep));
}
template <>
Task<IpcResponse> Services::route(request::GetDashboardLink) { co_return co_await dashboard_link(); }
template <>
Task<IpcResponse> Services::route(request::GetOdooConfig) { co_return co_await odoo_config(); }
template <>
Task<IpcResponse> Services::route(request::SetOdooConfig r) {
  co_return co_await set_odoo_config(std::move(r.base_url), std::move(r.api_key));
}
template <>
Task<IpcResponse> Services::route(request::StartDeviceLink) { co_return co_await start_device_link(); }
template <>
Task<IpcResponse> Services::route(request::GetDeviceLinkStatus) { co_return co_await device_link_status(); }

Task<IpcResponse> Services::dispatch(IpcRequest request) {
  // A request type without a route line above fails to link.
  auto route_one = [this](auto& r) { return route(std::move(r)); };
  // route takes its request by value, so the lambda moves the active alternative out of the
  // variant. The resulting task is awaited outside std::visit.
  Task<IpcResponse> routed = std::visit(route_one, request);
  co_return co_await std::move(routed);
}

IpcResponse Services::who_am_i() const {
  auto session = session_->current();
  response::CurrentUser who;
  // With nobody signed in, display_name stays unset, which the tests see as null in the JSON
  // reply.
  if (session) who.display_name = std::move(session->display_name);
  return who;
}

// ---- health, session, timer and tracking ----

Task<IpcResponse> Services::get_health() {
  std::optional<qv_core::UserId> user;
  // The health report is asked for the signed-in user only; with no session it gets no user.
  if (auto session = session_->current()) user = session->user_id;
  auto report = co_await dashboard_->health_report(user);
  // A failed report is an Error reply with the report error's display text, not an exception.
  if (!report) co_return error_reply(report.error().display());
  co_return response::Health{std::move(*report)};
}

Task<IpcResponse> Services::complete_login(std::string identifier, SecretString secret, std::string display_name) {
  qv_core::ports::auth::Credentials credentials{std::move(identifier), std::move(secret), std::move(display_name)};
  // An earlier session is replaced in memory, not revoked.
  auto signed_in = co_await session_->sign_in(std::move(credentials));
  if (!signed_in) co_return error_reply(signed_in.error().display());
  // A failed timer restore is only logged. The sign-in itself has succeeded and still answers
  // LoggedIn.
  if (!signed_in->timer_restored)
    log_error("failed to restore timer state after login", signed_in->timer_restored.error());
  // The policy read is bounded: a silent server must not turn a sign-in that
  // succeeded into a time-out at the client. Past the wait it goes on alone.
  std::weak_ptr<Services> weak = weak_from_this();
  // The task holds only a weak pointer, so a policy read that outlives the wait does not keep this
  // object alive. If the object is already gone, the task does nothing and still yields true.
  auto adopt = [weak]() -> Task<bool> {
    if (auto self = weak.lock()) co_await self->adopt_device_policy();
    co_return true;
  };
  // The result is empty when policy_wait runs out before the read finished, and the sign-in
  // answers anyway.
  auto adopted = co_await qv_core::deadline::within<bool>(options_.policy_wait, adopt);
  if (!adopted) {
    qv_core::log::debug(kLogTarget, "the device policy is still being read; signing in without waiting for it");
  }
  // The name in the reply comes from the session the sign-in produced, not from the credentials
  // passed in.
  co_return response::LoggedIn{std::move(signed_in->session.display_name)};
}

Task<IpcResponse> Services::logout() { co_return reply_from(co_await session_->sign_out()); }

// ---- sync and the Odoo backend ----

Task<IpcResponse> Services::trigger_sync() {
  // A run that takes longer (or waits behind one that does) goes on after
  // the Ack: the user asked for a sync, not to wait on the server.
  auto engine = sync_engine_;
  // The engine pointer is copied into the task, so a run that goes on past the wait keeps the
  // engine alive.
  auto sync = [engine]() -> Task<qv_core::Result<std::uint32_t>> {
    std::string trigger = "manual";
    co_return co_await engine->sync_now(std::move(trigger));
  };
  auto run = co_await qv_core::deadline::within<qv_core::Result<std::uint32_t>>(options_.sync_wait, sync);
  // Only a run that finished inside sync_wait and failed gives an Error. A run still going, or one
  // that succeeded, answers Ack, and the synced count is dropped.
  if (run && !*run) co_return error_reply(run->error().display());
  co_return response::Ack{};
}

Task<IpcResponse> Services::list_projects() {
  // Without a backend the list is empty and nothing is logged; a failed read is logged once and
  // also answers an empty list.
  if (!odoo_) co_return response::Projects{};
  auto projects = co_await odoo_->projects();
  if (!projects) {
    log_error("failed to list projects from Odoo", projects.error());
    co_return response::Projects{};
  }
  co_return response::Projects{std::move(*projects)};
}

IpcResponse Services::set_active_project(std::optional<std::int64_t> project_id, std::optional<std::int64_t> task_id) {
  return reply_from(work_->set_active_project(project_id, task_id));
}

IpcResponse Services::get_active_project() const {
  response::ActiveProjectInfo info;
  info.active = work_->active_project();
  return info;
}

Task<IpcResponse> Services::dashboard_link() {
  // Unlike list_projects, a missing backend is an error here, because there is no link to give.
  if (!odoo_) co_return error_reply(std::string(qv_app::work::kNoBackend));
  auto url = co_await odoo_->portal_link();
  if (!url) co_return error_reply(url.error().display());
  co_return response::DashboardLink{std::move(*url)};
}

Task<void> Services::adopt_device_policy() {
  // Without a backend nothing is read or logged.
  if (!odoo_) co_return;
  std::string failure;
  try {
    auto policy = co_await odoo_->device_policy();
    if (!policy) {
      failure = policy.error().display();
    } else if (policy->screenshot_interval_seconds == 0) {
      qv_core::log::debug(kLogTarget, "the backend expressed no screenshot interval; keeping the current one");
      co_return;
    } else {
      const std::uint64_t seconds = policy->screenshot_interval_seconds;
      // The seconds are passed on unchanged; any conversion is left to the tracked interval.
      screenshot_interval_->set_interval_secs(seconds);
      qv_core::log::info(kLogTarget, "adopted the company's screenshot interval", {{"seconds", seconds}});
      co_return;
    }
  } catch (const std::exception& e) {
    // A thrown exception is treated like a failed read: it is logged with the internal-error
    // prefix instead of propagating.
    failure = std::string(kInternalError) + e.what();
  }
  // Reached only on failure. Both a failed result and an exception leave the interval as it was
  // and write this one debug line.
  qv_core::log::debug(kLogTarget, "could not read device policy; keeping the current settings",
                      {{"error", failure}});
}

// ---- stored settings ----

Task<std::optional<std::string>> Services::stored_base_url() {
  // The task captures a pointer to dirs_ rather than a copy, which relies on the destructor
  // joining the private pool first.
  const qv_platform::app_dirs::AppDirs* dirs = &dirs_;
  auto read = [dirs] { return qv_platform::config::odoo_base_url(*dirs); };
  co_return co_await qv_core::run_blocking(pool_->get_executor(), read);
}

Task<IpcResponse> Services::odoo_config() {
  // Exceptions from the secret store are not caught here and reach handle, which turns them into
  // an internal-error reply.
  auto settings = co_await qv_platform::config::odoo_settings(dirs_, *secrets_, pool_);
  response::OdooConfig reply;
  reply.base_url = std::move(settings.base_url);
  reply.api_key = std::move(settings.api_key);
  co_return reply;
}

Task<IpcResponse> Services::set_odoo_config(std::string base_url, SecretString api_key) {
  // Only a server's address is stored: anything else would be handed to the
  // transport at the next start and opened as the sign-in page.
  if (!qv_core::url::is_server_url(base_url)) {
    // The address is checked before the key or the file is touched, so a refused address leaves
    // the stored settings as they were.
    co_return error_reply(qv_core::CoreError::validation("base_url", std::string(kNotAServerUrl)).display());
  }
  auto written =
      co_await qv_platform::config::write_odoo_config(dirs_, *secrets_, std::move(base_url), std::move(api_key), pool_);
  // The write's error text is moved straight into the reply.
  if (!written) co_return error_reply(std::move(written.error().text));
  co_return response::Ack{};
}

// ---- browser sign-in ----

Task<IpcResponse> Services::start_device_link() {
  auto base_url = co_await stored_base_url();
  // Both a missing address and a stored value that is not a server URL give the same reply asking
  // the user to set one.
  if (!base_url || !qv_core::url::is_server_url(*base_url)) co_return error_reply(std::string(kNoServerUrl));

  const auto* read_facts = &options_.system_facts;
  auto read = [read_facts] { return (*read_facts)(); };
  // The host and OS names are read on the blocking pool and become the "name" and "platform"
  // values of the sign-in URL.
  const qv_platform::system_info::SystemFacts facts = co_await qv_core::run_blocking(pool_->get_executor(), read);

  auto ex = co_await asio::this_coro::executor;
  // The listener opens on this coroutine's executor. On failure the OS error text is appended to
  // kNoLocalPort.
  auto acceptor = browser_sign_in::open_listener(ex);
  if (!acceptor) co_return error_reply(std::string(kNoLocalPort) + qv_core::os_error_text(acceptor.error().value()));
  const std::uint16_t port = acceptor->local_endpoint().port();

  auto token = browser_sign_in::new_state_token();
  // A missing token means no random source; the attempt stops before any state changes.
  if (!token) co_return error_reply(std::string(kNoToken));

  // The attempt remembers the base URL it was started for, which complete_approval later compares
  // against the stored one.
  auto link = std::make_shared<browser_sign_in::DeviceLink>(*base_url);
  std::string url = sign_in_url(*base_url, device_id_, facts.hostname, facts.os_name, port, token->reveal());
  std::shared_ptr<browser_sign_in::DeviceLink> previous;
  {
    std::lock_guard lock(link_mu_);
    // Only the swap happens under link_mu_. The earlier attempt is closed after the lock is
    // released.
    previous = std::exchange(link_, link);
  }
  // The earlier attempt's port closes: its callback can no longer land.
  if (previous) previous->close();
  // The callback is not awaited: the URL goes back at once, and status reads later pick up what
  // the callback recorded on the link.
  browser_sign_in::await_callback(std::move(*acceptor), std::move(*token), link, options_.device_link);
  co_return response::DeviceLinkStarted{std::move(url)};
}

Task<IpcResponse> Services::device_link_status() {
  auto link = device_link();
  // No attempt since start-up reads as Idle.
  if (!link) co_return link_status(protocol::device_link::Idle{});
  browser_sign_in::DeviceLinkState state = link->state();
  if (std::holds_alternative<link_state::Pending>(state)) co_return link_status(protocol::device_link::Pending{});
  if (std::holds_alternative<link_state::Denied>(state)) co_return link_status(protocol::device_link::Denied{});
  if (auto* failed = std::get_if<link_state::Failed>(&state))
    co_return link_status(protocol::device_link::Failed{std::move(failed->message)});
  // Any state not handled above goes to complete_approval, which reads it again under the
  // completion lock and answers Pending unless it is Approved.
  co_return co_await complete_approval(std::move(link));
}

Task<IpcResponse> Services::complete_approval(std::shared_ptr<browser_sign_in::DeviceLink> link) {
  // Held to the end: a concurrent status read waits here, then finds the
  // approval completed and signs nobody in a second time.
  auto completion = co_await link->completion_lock().lock();

  // Read again under the lock: a read that waited sees what the one before it did.
  browser_sign_in::DeviceLinkState state = link->state();
  if (auto* failed = std::get_if<link_state::Failed>(&state))
    co_return link_status(protocol::device_link::Failed{std::move(failed->message)});
  auto* approved = std::get_if<link_state::Approved>(&state);
  if (approved == nullptr) co_return link_status(protocol::device_link::Pending{});
  // The shown name prefers the server's user name and falls back to the login, so an empty
  // user_name with login "ana" shows "ana".
  const std::string display_name = !approved->user_name.empty() ? approved->user_name : approved->user_login;
  // An approval already completed answers Approved again without storing or signing in a second
  // time.
  if (link->completed()) co_return link_status(protocol::device_link::Approved{display_name});

  auto current = co_await stored_base_url();
  if (!current || current->empty()) co_return link_status(protocol::device_link::Failed{std::string(kUrlCleared)});
  // The key belongs to the server that issued it: it is never stored beside
  // an address the user typed in the meantime.
  if (qv_core::url::without_trailing_slashes(*current) != qv_core::url::without_trailing_slashes(link->base_url()))
    co_return link_status(protocol::device_link::Failed{std::string(kUrlChanged)});

  std::string base_url = link->base_url();
  // The key is copied from this call's copy of the state, leaving the attempt's own state
  // untouched.
  SecretString key = approved->key;
  auto stored =
      co_await qv_platform::config::write_odoo_config(dirs_, *secrets_, std::move(base_url), std::move(key), pool_);
  if (!stored) co_return link_status(protocol::device_link::Failed{std::move(stored.error().text)});

  // The login identifies the user when the server gave one; otherwise the shown name stands in.
  std::string identifier = !approved->user_login.empty() ? approved->user_login : display_name;
  // The server has vouched for the user; the local provider still wants a
  // secret, so each sign-in gets a fresh one that nobody else ever sees.
  SecretString secret(qv_core::Uuid::new_v7().to_string());
  // The name the server gave is the one shown, now and after every restart,
  // not the login.
  IpcResponse signed_in = co_await complete_login(std::move(identifier), std::move(secret), display_name);
  // A sign-in that fails after the key was stored records the failure on the attempt first, so
  // later reads return Failed from the check above.
  if (auto* error = std::get_if<response::Error>(&signed_in)) {
    // The approval is used up: later reads repeat this failure rather than
    // signing in again with a key that was already stored.
    link->fail_approval(error->message);
    link->mark_completed();
    co_return link_status(protocol::device_link::Failed{error->message});
  }
  // Marked only after a successful sign-in; a concurrent read waiting on the lock then sees
  // completed() and answers Approved.
  link->mark_completed();
  co_return link_status(protocol::device_link::Approved{display_name});
}

}  // namespace qv_agentd::services
