#include "services.hpp"

#include "bounded_wait.hpp"

#include <exception>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "config.hpp"
#include "log_error.hpp"
#include "qv_core/blocking.hpp"
#include "qv_core/log.hpp"

namespace qv_agentd::services {

namespace asio = boost::asio;
namespace protocol = qv_ipc::protocol;
namespace request = qv_ipc::protocol::request;
namespace response = qv_ipc::protocol::response;
namespace link_state = device_link::state;
using protocol::IpcRequest;
using protocol::IpcResponse;
using qv_core::SecretString;
using qv_core::Task;

namespace {

IpcResponse error_reply(std::string message) { return response::Error{std::move(message)}; }

IpcResponse link_status(protocol::DeviceLinkStatus status) { return response::DeviceLinkStatus{std::move(status)}; }

std::string_view without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

// ---- helpers ----

IpcResponse reply_from(const qv_core::Status& outcome) {
  if (outcome) return response::Ack{};
  return error_reply(outcome.error().display());
}

std::string url_escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

bool is_server_url(std::string_view text) {
  std::size_t scheme = 0;
  if (starts_with_ignoring_case(text, "https://")) {
    scheme = 8;
  } else if (starts_with_ignoring_case(text, "http://")) {
    scheme = 7;
  } else {
    return false;
  }
  const std::string_view rest = text.substr(scheme);
  return !rest.empty() && rest.front() != '/';
}

std::string sign_in_url(std::string_view base_url, const qv_core::DeviceId& device, std::string_view device_name,
                        std::string_view platform, std::uint16_t port, std::string_view token) {
  return fmt::format("{}/quelvara/link_device?device_uuid={}&name={}&platform={}&port={}&state={}",
                     without_trailing_slashes(base_url), url_escape(device.to_string()), url_escape(device_name),
                     url_escape(platform), port, url_escape(token));
}

// ---- Services ----

Services::Services(std::shared_ptr<qv_app::auth::AuthService> auth, std::shared_ptr<qv_app::timer::TimerService> timer,
                   std::shared_ptr<qv_app::tracking::TrackingService> tracking,
                   std::shared_ptr<qv_core::ports::ChangeJournal> journal,
                   std::shared_ptr<dashboard::Dashboard> dashboard,
                   std::shared_ptr<qv_sync::engine::SyncEngine> sync_engine,
                   std::shared_ptr<qv_sync::odoo_transport::OdooHttpTransport> odoo,
                   std::shared_ptr<qv_app::idle_watchdog::IdleWatchdog> idle_watchdog,
                   qv_platform::app_dirs::AppDirs dirs, qv_core::DeviceId device_id,
                   std::shared_ptr<qv_collectors::tracked_interval::TrackedInterval> screenshot_interval,
                   std::shared_ptr<qv_core::ports::SecretStore> secrets, ServicesOptions options)
    : auth_(std::move(auth)),
      timer_(std::move(timer)),
      tracking_(std::move(tracking)),
      journal_(std::move(journal)),
      dashboard_(std::move(dashboard)),
      sync_engine_(std::move(sync_engine)),
      odoo_(std::move(odoo)),
      idle_watchdog_(std::move(idle_watchdog)),
      dirs_(std::move(dirs)),
      device_id_(device_id),
      screenshot_interval_(std::move(screenshot_interval)),
      secrets_(std::move(secrets)),
      options_(std::move(options)) {
  if (options_.blocking_pool != nullptr) {
    pool_ = options_.blocking_pool;
  } else {
    own_pool_ = std::make_unique<asio::thread_pool>(1);
    pool_ = own_pool_.get();
  }
  if (!options_.system_facts) options_.system_facts = [] { return qv_platform::system_info::read(); };
}

Services::~Services() {
  // A sign-in still waiting has nobody left to report to.
  if (auto link = device_link()) link->close();
  if (own_pool_) own_pool_->join();
}

void Services::restore_session(CurrentSession session) {
  std::unique_lock lock(session_mu_);
  session_ = std::move(session);
}

std::optional<CurrentSession> Services::current_session() const {
  std::shared_lock lock(session_mu_);
  return session_;
}

std::shared_ptr<device_link::DeviceLink> Services::device_link() const {
  std::lock_guard lock(link_mu_);
  return link_;
}

Task<IpcResponse> Services::handle(IpcRequest request) {
  const std::string kind(protocol::name(request));
  if (auto sink = qv_core::log::current_sink(); sink && sink->enabled(qv_core::log::Level::Debug)) {
    // The log form withholds Login's secret and SetOdooConfig's key.
    const std::string form = protocol::log_form(request);
    qv_core::log::debug(kLogTarget, "handling IPC request", {{"request", form}});
  }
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
  co_return error_reply(std::string(kInternalError) + failure);
}

Task<IpcResponse> Services::dispatch(IpcRequest request) {
  if (std::holds_alternative<request::Ping>(request)) co_return response::Pong{};
  if (std::holds_alternative<request::GetHealth>(request)) co_return co_await get_health();
  if (auto* login = std::get_if<request::Login>(&request)) {
    std::string identifier = std::move(login->identifier);
    SecretString secret = std::move(login->secret);
    co_return co_await complete_login(std::move(identifier), std::move(secret));
  }
  if (std::holds_alternative<request::Logout>(request)) co_return co_await logout();
  if (auto* start = std::get_if<request::StartTimer>(&request)) {
    std::optional<std::string> note = std::move(start->note);
    co_return co_await start_timer(std::move(note));
  }
  if (std::holds_alternative<request::PauseTimer>(request)) co_return co_await pause_timer();
  if (std::holds_alternative<request::ResumeTimer>(request)) co_return co_await resume_timer();
  if (std::holds_alternative<request::StopTimer>(request)) co_return co_await stop_timer();
  if (std::holds_alternative<request::StartTracking>(request)) {
    auto started = co_await tracking_->start();
    co_return reply_from(started);
  }
  if (std::holds_alternative<request::PauseTracking>(request)) {
    auto paused = co_await tracking_->pause();
    co_return reply_from(paused);
  }
  if (std::holds_alternative<request::ResumeTracking>(request)) {
    auto resumed = co_await tracking_->resume();
    co_return reply_from(resumed);
  }
  if (std::holds_alternative<request::StopTracking>(request)) co_return co_await stop_tracking();
  if (std::holds_alternative<request::TriggerSync>(request)) co_return co_await trigger_sync();
  if (std::holds_alternative<request::ListProjects>(request)) co_return co_await list_projects();
  if (auto* choice = std::get_if<request::SetActiveProject>(&request))
    co_return set_active_project(choice->project_id, choice->task_id);
  if (std::holds_alternative<request::GetActiveProject>(request)) co_return get_active_project();
  if (std::holds_alternative<request::WhoAmI>(request)) {
    auto session = current_session();
    response::CurrentUser who;
    if (session) who.display_name = std::move(session->display_name);
    co_return who;
  }
  if (auto* resolve = std::get_if<request::ResolveIdleTime>(&request)) {
    auto resolved = co_await idle_watchdog_->resolve(resolve->keep);
    co_return reply_from(resolved);
  }
  if (std::holds_alternative<request::GetDashboardLink>(request)) co_return co_await dashboard_link();
  if (std::holds_alternative<request::GetOdooConfig>(request)) co_return co_await odoo_config();
  if (auto* set = std::get_if<request::SetOdooConfig>(&request)) {
    std::string base_url = std::move(set->base_url);
    SecretString api_key = std::move(set->api_key);
    co_return co_await set_odoo_config(std::move(base_url), std::move(api_key));
  }
  if (std::holds_alternative<request::StartDeviceLink>(request)) co_return co_await start_device_link();
  if (std::holds_alternative<request::GetDeviceLinkStatus>(request)) co_return co_await device_link_status();
  // Every alternative is answered above.
  co_return error_reply(std::string(kInternalError) + "unknown request");
}

// ---- health, session, timer and tracking ----

Task<IpcResponse> Services::get_health() {
  std::optional<qv_core::UserId> user;
  if (auto session = current_session()) user = session->user_id;
  auto report = co_await dashboard_->health_report(user);
  if (!report) co_return error_reply(report.error().display());
  co_return response::Health{std::move(*report)};
}

Task<IpcResponse> Services::complete_login(std::string identifier, SecretString secret) {
  qv_core::ports::auth::Credentials credentials{std::move(identifier), std::move(secret)};
  auto outcome = co_await auth_->login(std::move(credentials));
  if (!outcome) co_return error_reply(outcome.error().display());
  // The user, the session and UserLoggedIn are committed together by now.

  const qv_core::UserId user = outcome->user.id;
  auto restored = co_await timer_->restore(user);
  if (!restored) log_error("failed to restore timer state after login", restored.error());

  {
    // An earlier session is replaced in memory, not revoked.
    std::unique_lock lock(session_mu_);
    session_ = CurrentSession{outcome->user.display_name, user, outcome->session_id};
  }
  // The policy read is bounded: a silent server must not turn a sign-in that
  // succeeded into a time-out at the client. Past the wait it goes on alone.
  std::weak_ptr<Services> weak = weak_from_this();
  auto adopt = [weak]() -> Task<bool> {
    if (auto self = weak.lock()) co_await self->adopt_device_policy();
    co_return true;
  };
  auto adopted = co_await bounded_wait::within<bool>(options_.policy_wait, adopt);
  if (!adopted) {
    qv_core::log::debug(kLogTarget, "the device policy is still being read; signing in without waiting for it");
  }
  co_return response::LoggedIn{outcome->user.display_name};
}

Task<IpcResponse> Services::logout() {
  std::optional<CurrentSession> taken;
  {
    std::unique_lock lock(session_mu_);
    taken.swap(session_);
  }
  if (!taken) co_return error_reply(std::string(kNoUser));

  // Signing out ends the work of that user: nothing may go on recording for
  // someone who is no longer signed in. Each step may find nothing to stop.
  // The stops and the sign-out are committed together; a sign-out that
  // fails still lets the stops be committed.
  co_await settle_pending_idle();
  qv_app::publishing::Unit unit(journal_);
  auto timer_stopped = co_await timer_->stop(unit);
  (void)timer_stopped;
  auto tracking_stopped = co_await tracking_->stop(unit);
  (void)tracking_stopped;

  std::string reason = "user_initiated";
  auto signed_out = co_await auth_->logout(unit, taken->session_id, taken->user_id, std::move(reason));
  auto committed = co_await unit.commit();
  if (!committed) co_return reply_from(committed);
  if (!signed_out) co_return reply_from(signed_out);
  if (odoo_) odoo_->set_active_project(std::nullopt);
  co_return response::Ack{};
}

Task<IpcResponse> Services::start_timer(std::optional<std::string> note) {
  auto session = current_session();
  if (!session) co_return error_reply(std::string(kLoggedOutTimer));
  std::optional<std::int64_t> project_id;
  std::optional<std::int64_t> task_id;
  if (odoo_) {
    auto active = odoo_->active_project();
    if (!active) co_return error_reply(std::string(kChooseProject));
    project_id = active->project_id;
    task_id = active->task_id;
  }
  // The timer's change and tracking's are committed together, before the reply.
  qv_app::publishing::Unit unit(journal_);
  auto started = co_await timer_->start(unit, session->user_id, std::move(note), project_id, task_id);
  if (!started) co_return reply_from(started);
  // Tracking that is already active stays so; the reply stays Ack.
  auto tracking = co_await tracking_->start(unit);
  (void)tracking;
  co_return reply_from(co_await unit.commit());
}

Task<IpcResponse> Services::pause_timer() {
  qv_app::publishing::Unit unit(journal_);
  auto paused = co_await timer_->pause(unit);
  if (!paused) co_return reply_from(paused);
  auto tracking = co_await tracking_->pause(unit);
  (void)tracking;
  co_return reply_from(co_await unit.commit());
}

Task<IpcResponse> Services::resume_timer() {
  qv_app::publishing::Unit unit(journal_);
  auto resumed = co_await timer_->resume(unit);
  if (!resumed) co_return reply_from(resumed);
  auto tracking = co_await tracking_->resume(unit);
  (void)tracking;
  co_return reply_from(co_await unit.commit());
}

Task<IpcResponse> Services::stop_timer() {
  co_await settle_pending_idle();
  qv_app::publishing::Unit unit(journal_);
  auto stopped = co_await timer_->stop(unit);
  if (!stopped) co_return reply_from(stopped);
  auto tracking = co_await tracking_->stop(unit);
  (void)tracking;
  co_return reply_from(co_await unit.commit());
}

Task<IpcResponse> Services::stop_tracking() {
  co_await settle_pending_idle();
  auto stopped = co_await tracking_->stop();
  co_return reply_from(stopped);
}

Task<void> Services::settle_pending_idle() { co_await idle_watchdog_->settle(); }

// ---- sync and the Odoo backend ----

Task<IpcResponse> Services::trigger_sync() {
  // A run that takes longer (or waits behind one that does) goes on after
  // the Ack: the user asked for a sync, not to wait on the server.
  auto engine = sync_engine_;
  auto sync = [engine]() -> Task<qv_core::Result<std::uint32_t>> {
    std::string trigger = "manual";
    co_return co_await engine->sync_now(std::move(trigger));
  };
  auto run = co_await bounded_wait::within<qv_core::Result<std::uint32_t>>(options_.sync_wait, sync);
  if (run && !*run) co_return error_reply(run->error().display());
  co_return response::Ack{};
}

Task<IpcResponse> Services::list_projects() {
  if (!odoo_) co_return response::Projects{};
  auto projects = co_await odoo_->projects();
  if (!projects) {
    log_error("failed to list projects from Odoo", projects.error());
    co_return response::Projects{};
  }
  co_return response::Projects{std::move(*projects)};
}

IpcResponse Services::set_active_project(std::optional<std::int64_t> project_id, std::optional<std::int64_t> task_id) {
  if (!odoo_) return error_reply(std::string(kNoBackend));
  std::optional<qv_core::records::ActiveProject> choice;
  if (project_id) choice = qv_core::records::ActiveProject{*project_id, task_id};
  odoo_->set_active_project(std::move(choice));
  return response::Ack{};
}

IpcResponse Services::get_active_project() const {
  response::ActiveProjectInfo info;
  if (odoo_) info.active = odoo_->active_project();
  return info;
}

Task<IpcResponse> Services::dashboard_link() {
  if (!odoo_) co_return error_reply(std::string(kNoBackend));
  auto url = co_await odoo_->portal_link();
  if (!url) co_return error_reply(url.error().display());
  co_return response::DashboardLink{std::move(*url)};
}

Task<void> Services::adopt_device_policy() {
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
      screenshot_interval_->set_interval_secs(seconds);
      qv_core::log::info(kLogTarget, "adopted the company's screenshot interval", {{"seconds", seconds}});
      co_return;
    }
  } catch (const std::exception& e) {
    failure = std::string(kInternalError) + e.what();
  }
  qv_core::log::debug(kLogTarget, "could not read device policy; keeping the current settings",
                      {{"error", failure}});
}

// ---- stored settings ----

Task<std::optional<std::string>> Services::stored_base_url() {
  const qv_platform::app_dirs::AppDirs* dirs = &dirs_;
  auto read = [dirs] { return config::odoo_base_url(*dirs); };
  co_return co_await qv_core::run_blocking(pool_->get_executor(), read);
}

Task<IpcResponse> Services::odoo_config() {
  auto settings = co_await config::odoo_settings(dirs_, *secrets_, pool_);
  response::OdooConfig reply;
  reply.base_url = std::move(settings.base_url);
  reply.api_key = std::move(settings.api_key);
  co_return reply;
}

Task<IpcResponse> Services::set_odoo_config(std::string base_url, SecretString api_key) {
  auto written = co_await config::write_odoo_config(dirs_, *secrets_, std::move(base_url), std::move(api_key), pool_);
  if (!written) co_return error_reply(std::move(written).error());
  co_return response::Ack{};
}

// ---- browser sign-in ----

Task<IpcResponse> Services::start_device_link() {
  auto base_url = co_await stored_base_url();
  if (!base_url || !is_server_url(*base_url)) co_return error_reply(std::string(kNoServerUrl));

  const auto* read_facts = &options_.system_facts;
  auto read = [read_facts] { return (*read_facts)(); };
  const qv_platform::system_info::SystemFacts facts = co_await qv_core::run_blocking(pool_->get_executor(), read);

  auto ex = co_await asio::this_coro::executor;
  auto acceptor = device_link::open_listener(ex);
  if (!acceptor) co_return error_reply(std::string(kNoLocalPort) + acceptor.error());
  const std::uint16_t port = acceptor->local_endpoint().port();

  auto token = device_link::new_state_token();
  if (!token) co_return error_reply(std::string(kNoToken));

  auto link = std::make_shared<device_link::DeviceLink>(*base_url);
  std::string url = sign_in_url(*base_url, device_id_, facts.hostname, facts.os_name, port, token->reveal());
  std::shared_ptr<device_link::DeviceLink> previous;
  {
    std::lock_guard lock(link_mu_);
    previous = std::exchange(link_, link);
  }
  // The earlier attempt's port closes: its callback can no longer land.
  if (previous) previous->close();
  device_link::await_callback(std::move(*acceptor), std::move(*token), link, options_.device_link);
  co_return response::DeviceLinkStarted{std::move(url)};
}

Task<IpcResponse> Services::device_link_status() {
  auto link = device_link();
  if (!link) co_return link_status(protocol::device_link::Idle{});
  device_link::DeviceLinkState state = link->state();
  if (std::holds_alternative<link_state::Pending>(state)) co_return link_status(protocol::device_link::Pending{});
  if (std::holds_alternative<link_state::Denied>(state)) co_return link_status(protocol::device_link::Denied{});
  if (auto* failed = std::get_if<link_state::Failed>(&state))
    co_return link_status(protocol::device_link::Failed{std::move(failed->message)});
  co_return co_await complete_approval(std::move(link));
}

Task<IpcResponse> Services::complete_approval(std::shared_ptr<device_link::DeviceLink> link) {
  // Held to the end: a concurrent status read waits here, then finds the
  // approval completed and signs nobody in a second time.
  auto completion = co_await link->completion_lock().lock();

  // Read again under the lock: a read that waited sees what the one before it did.
  device_link::DeviceLinkState state = link->state();
  if (auto* failed = std::get_if<link_state::Failed>(&state))
    co_return link_status(protocol::device_link::Failed{std::move(failed->message)});
  auto* approved = std::get_if<link_state::Approved>(&state);
  if (approved == nullptr) co_return link_status(protocol::device_link::Pending{});
  const std::string display_name = !approved->user_name.empty() ? approved->user_name : approved->user_login;
  if (link->completed()) co_return link_status(protocol::device_link::Approved{display_name});

  auto current = co_await stored_base_url();
  if (!current || current->empty()) co_return link_status(protocol::device_link::Failed{std::string(kUrlCleared)});
  // The key belongs to the server that issued it: it is never stored beside
  // an address the user typed in the meantime.
  if (without_trailing_slashes(*current) != without_trailing_slashes(link->base_url()))
    co_return link_status(protocol::device_link::Failed{std::string(kUrlChanged)});

  std::string base_url = link->base_url();
  SecretString key = approved->key;
  auto stored = co_await config::write_odoo_config(dirs_, *secrets_, std::move(base_url), std::move(key), pool_);
  if (!stored) co_return link_status(protocol::device_link::Failed{std::move(stored).error()});

  std::string identifier = !approved->user_login.empty() ? approved->user_login : display_name;
  // The server has vouched for the user; the local provider still wants a
  // secret, so each sign-in gets a fresh one that nobody else ever sees.
  SecretString secret(qv_core::Uuid::new_v7().to_string());
  IpcResponse signed_in = co_await complete_login(std::move(identifier), std::move(secret));
  if (auto* error = std::get_if<response::Error>(&signed_in)) {
    // The approval is used up: later reads repeat this failure rather than
    // signing in again with a key that was already stored.
    link->fail_approval(error->message);
    link->mark_completed();
    co_return link_status(protocol::device_link::Failed{error->message});
  }
  link->mark_completed();
  co_return link_status(protocol::device_link::Approved{display_name});
}

}  // namespace qv_agentd::services
