#include "composition.hpp"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "autostart.hpp"
#include "bridges.hpp"
#include "collectors.hpp"
#include "device_identity.hpp"
#include "log_error.hpp"
#include "qv_app/auth.hpp"
#include "qv_app/dashboard.hpp"
#include "qv_app/day_deductions.hpp"
#include "qv_app/day_zone.hpp"
#include "qv_app/idle_watchdog.hpp"
#include "qv_app/mock_auth.hpp"
#include "qv_app/publishing.hpp"
#include "qv_app/timer.hpp"
#include "qv_app/tracking.hpp"
#include "qv_app/work.hpp"
#include "qv_bus/bus.hpp"
#include "qv_collectors/tracked_interval.hpp"
#include "qv_core/async/blocking.hpp"
#include "qv_core/async/deadline.hpp"
#include "qv_core/json.hpp"
#include "qv_core/log.hpp"
#include "qv_core/async/owned_task.hpp"
#include "qv_core/async/shutdown_signal.hpp"
#include "qv_core/os_error.hpp"
#include "qv_core/error.hpp"
#include "qv_core/try.hpp"
#include "qv_platform/app_dirs.hpp"
#include "qv_platform/system_info.hpp"
#include "qv_security/secret_store.hpp"
#include "qv_storage/storage.hpp"
#include "qv_sync/engine.hpp"
#include "qv_sync/mock_transport.hpp"
#include "qv_sync/odoo_transport.hpp"
#include "request_drain.hpp"
#include "storage_key.hpp"
#include "sync_kicker.hpp"

namespace qv_agentd::composition {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using qv_core::Task;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

tl::unexpected<Failure> fatal(std::string message, std::vector<std::string> causes = {}) {
  return tl::unexpected(Failure{std::move(message), std::move(causes)});
}

std::string limit_text(std::chrono::milliseconds limit) {
  return "no reply within " + std::to_string(limit.count() / 1000) + " s";
}

// ---- signals ----

// Asio installs its handler without SA_RESTART; a system call that the
// shutdown signal interrupts on another thread should resume rather than
// fail with EINTR, as it did before the signal was watched.
void restart_interrupted_calls(int signal_number) {
  struct sigaction action {};
  if (::sigaction(signal_number, nullptr, &action) != 0 || (action.sa_flags & SA_RESTART) != 0) return;
  action.sa_flags |= SA_RESTART;
  qv_core::ignore_status(::sigaction(signal_number, &action, nullptr),
                         "without the flag a wait may end early with EINTR, which the callers retry");
}

// The IPC server, then word to the run loop that it has ended (also when it
// ended abnormally).
Task<void> serve_and_report(ipc_server::Listener listener, std::shared_ptr<ipc_server::RequestHandler> handler,
                            qv_core::ShutdownReceiver shutdown, std::shared_ptr<Channel> ended) {
  try {
    co_await ipc_server::serve(std::move(listener), std::move(handler), std::move(shutdown));
  } catch (...) {
  }
  ended->try_send(boost::system::error_code{});
}

// ---- start-up steps ----

// The previous run's session, when it is still good and its user is known.
// Never fatal; a skipped restore logs nothing. With a server, reading the
// device policy holds start-up up for kStartupRequestLimit at most.
Task<void> restore_session(qv_core::ports::SessionRepository& sessions, qv_core::ports::UserRepository& users,
                           qv_app::timer::TimerService& timer, std::shared_ptr<services::Services> handler,
                           const qv_core::ports::Clock& clock, qv_core::DeviceId device, bool server) {
  auto latest = co_await sessions.latest_active_for_device(device);
  if (!latest || !*latest) co_return;
  const qv_core::model::Session session = **latest;
  if (session.revoked) co_return;
  if (session.expires_at && *session.expires_at < clock.now()) co_return;

  auto user = co_await users.get(session.user_id);
  if (!user || !*user) co_return;
  const qv_core::model::User found = **user;

  auto restored = co_await timer.restore(found.id);
  if (!restored) log_error("failed to restore timer state", restored.error());
  qv_core::log::info(services::kLogTarget, "restored session from prior daemon run",
                     {{"display_name", found.display_name}});
  handler->restore_session(services::CurrentSession{found.display_name, found.id, session.id});
  if (!server) co_return;  // nothing to read without one

  auto adopt = [handler]() -> Task<bool> {
    co_await handler->adopt_device_policy();
    co_return true;
  };
  auto adopted = co_await qv_core::deadline::within<bool>(kStartupRequestLimit, adopt);
  if (!adopted) {
    qv_core::log::debug(kLogTarget, "could not read device policy at start-up; keeping the current settings",
                        {{"error", limit_text(kStartupRequestLimit)}});
  }
}

}  // namespace

std::string Failure::full_text() const {
  std::string text = message;
  for (const auto& cause : causes) {
    text += ": ";
    text += cause;
  }
  return text;
}

EnvironmentLookup process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::optional<std::string> usable_variable(const EnvironmentLookup& env, const char* name) {
  auto value = env(name);
  if (!value || value->empty() || !qv_core::json::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

Task<TransportChoice> choose_transport(const EnvironmentLookup& env, const qv_platform::config::LoadedConfig& loaded,
                                       qv_core::ports::SecretStore& secrets) {
  TransportChoice choice;
  choice.base_url = usable_variable(env, kBaseUrlVariable);
  if (!choice.base_url) {
    choice.base_url = qv_platform::config::get_string(loaded.config, qv_platform::config::kBaseUrlKey);
  }

  bool key_unreadable = false;
  if (auto from_env = usable_variable(env, kApiKeyVariable)) {
    choice.api_key.emplace(std::move(*from_env));
  } else {
    auto stored = co_await qv_platform::config::read_odoo_api_key(secrets, loaded.config);
    choice.api_key = std::move(stored.key);
    key_unreadable = stored.store_read_failed;
  }

  if (loaded.file_ignored) {
    choice.settings_unknown = kConfigUnreadable;
  } else if (key_unreadable) {
    choice.settings_unknown = kApiKeyUnreadable;
  }
  co_return choice;
}

namespace {

namespace app_dirs = qv_platform::app_dirs;
using Step = tl::expected<void, Failure>;

// What start-up has built so far. The members stand in start-up order, so
// on a fatal error they are released in reverse and the log goes last.
struct Parts {
  explicit Parts(const Runtime& r)
      : runtime(r), ex(r.executor), pool(*r.blocking_pool),
        // SQLite gets threads nothing else can occupy.
        database_pool(r.database_pool != nullptr ? *r.database_pool : *r.blocking_pool) {}

  Runtime runtime;
  asio::any_io_executor ex;
  asio::thread_pool& pool;
  asio::thread_pool& database_pool;

  std::optional<app_dirs::AppDirs> dirs;
  std::optional<logging::LogGuard> log_guard;
  std::optional<ipc_server::Listener> listener;
  qv_core::DeviceId device;
  std::shared_ptr<qv_core::ports::SystemClock> clock;
  std::shared_ptr<qv_bus::EventBus> bus;
  std::shared_ptr<qv_security::OsSecretStore> secrets;
  std::shared_ptr<qv_storage::Storage> storage;
  std::shared_ptr<qv_app::publishing::AnnouncingJournal> journal;
  std::shared_ptr<qv_app::auth::AuthService> auth;
  std::shared_ptr<qv_app::timer::TimerService> timer;
  std::shared_ptr<qv_app::tracking::TrackingService> tracking;
  std::shared_ptr<qv_core::ports::SyncTransport> transport;
  std::shared_ptr<qv_sync::odoo_transport::OdooHttpTransport> odoo;
  std::shared_ptr<qv_sync::engine::SyncEngine> engine;
  std::shared_ptr<qv_collectors::tracked_interval::TrackedInterval> screenshot_interval;
  std::shared_ptr<qv_app::idle_watchdog::IdleWatchdog> idle_watchdog;
  std::shared_ptr<qv_app::day_deductions::DeductionsCell> deductions;
  std::shared_ptr<qv_app::dashboard::Dashboard> board;
  std::shared_ptr<services::Services> handler;
  std::vector<qv_core::OwnedTask> background;
  std::vector<qv_scheduler::JobHandle> jobs;
};

Step create_folders(Parts& p) {
  p.dirs = app_dirs::AppDirs::resolve();
  if (!p.dirs) return fatal("could not resolve application data directories");
  if (auto made = p.dirs->create_all(); !made) return fatal(made.error().display());
  return {};
}

// Nothing before this step reaches the log file.
Step start_logging(Parts& p) {
  auto guard = logging::init(logging::LogSettings::create(p.dirs->logs_dir));
  if (!guard) return fatal(guard.error().message, guard.error().causes);
  p.log_guard.emplace(std::move(*guard));
  return {};
}

// The socket is also the single-instance lock.
Step bind_ipc_socket(Parts& p) {
  auto listener = ipc_server::bind(p.ex);
  if (!listener) {
    const auto& error = listener.error();
    if (error.kind() == ipc_server::InstanceLockError::Kind::AlreadyRunning) {
      qv_core::log::error(kLogTarget, "another quelvara-agentd instance is already running; exiting");
      return fatal(error.display());
    }
    return fatal(error.display(), {error.io_error()});
  }
  p.listener.emplace(std::move(*listener));
  return {};
}

Step load_device_identity(Parts& p) {
  auto device_id = device_identity::load_or_mint(p.dirs->data_dir);
  if (!device_id) return fatal(device_id.error().message);
  p.device = *device_id;
  qv_core::log::info(kLogTarget, "starting quelvara-agentd", {{"device_id", p.device.uuid().to_string()}});
  return {};
}

Step create_clock_bus_and_secret_store(Parts& p) {
  p.clock = std::make_shared<qv_core::ports::SystemClock>();
  auto created_bus = qv_bus::EventBus::create(kBusCapacity);
  if (!created_bus) return fatal(created_bus.error().display());
  p.bus = std::move(*created_bus);
  p.secrets = std::make_shared<qv_security::OsSecretStore>(p.pool);
  return {};
}

// The local storage key, then the database. A database that already holds
// sealed rows makes a missing key a lost one, not a first start. A failure of
// the blocking task itself is thrown and ends the process as an internal
// fault.
Task<Step> open_storage(Parts& p) {
  const fs::path db_path = p.dirs->data_dir / kDatabaseFile;
  auto look = [db_path] { return qv_storage::holds_sealed_rows(db_path); };
  auto sealed = co_await qv_core::run_blocking(p.database_pool.get_executor(), look);
  if (!sealed) {
    co_return fatal(fmt::format("could not read the database at {}", qv_core::json::sanitize_utf8(db_path.native())),
                    {sealed.error().message});
  }
  auto key = co_await storage_key::load_or_create(*p.secrets, *sealed);
  if (!key) co_return fatal(key.error().display());

  auto opened = co_await qv_storage::Storage::open(p.database_pool, db_path, *key);
  key->reset();  // Storage keeps its own reference; this one goes now.
  if (!opened) co_return fatal(opened.error().display(), {opened.error().source().message});
  p.storage = std::move(*opened);
  co_return Step{};
}

void create_auth_timer_and_tracking(Parts& p) {
  auto auth_provider = std::make_shared<qv_app::mock_auth::MockAuthProvider>();
  // Every change is committed with its events before the bus hears of it.
  p.journal = std::make_shared<qv_app::publishing::AnnouncingJournal>(p.storage, p.bus);
  p.auth = std::make_shared<qv_app::auth::AuthService>(auth_provider, p.storage, p.storage, p.journal, p.clock,
                                                       p.device);
  p.timer = std::make_shared<qv_app::timer::TimerService>(p.storage, p.journal, p.clock, p.device);
  p.tracking = std::make_shared<qv_app::tracking::TrackingService>(p.journal, p.clock, p.device);
}

// Odoo when an address and a key are known (the device registers, within
// kStartupRequestLimit), else the in-memory mock. Never fatal.
Task<void> connect_sync_transport(Parts& p) {
  const qv_platform::config::LoadedConfig loaded = qv_platform::config::load_checked(*p.dirs);
  auto env = process_environment();
  TransportChoice choice = co_await choose_transport(env, loaded, *p.secrets);
  if (!choice.use_odoo()) {
    qv_core::log::info(kLogTarget,
                       "QUELVARA_ODOO_BASE_URL/QUELVARA_ODOO_API_KEY not set; using in-memory mock sync transport");
    auto mock = std::make_shared<qv_sync::mock_transport::MockSyncTransport>(p.clock);
    if (choice.settings_unknown) {
      mock->set_online(false);
      qv_core::log::warn(kLogTarget,
                         "the stored Odoo settings could not be read; the mock sync transport starts offline so "
                         "queued events stay in the outbox until the next start",
                         {{"reason", *choice.settings_unknown}});
    }
    p.transport = std::move(mock);
    co_return;
  }

  auto read_facts = [] { return qv_platform::system_info::read(); };
  const auto facts = co_await qv_core::run_blocking(p.pool.get_executor(), read_facts);
  qv_sync::odoo_transport::OdooTransportOptions options;
  options.base_url = std::move(*choice.base_url);
  options.api_key = std::move(*choice.api_key);
  options.device_id = p.device;
  options.device_name = facts.hostname;
  options.platform = facts.os_name;
  options.app_version = std::string(kAppVersion);
  options.connect_timeout = kConnectLimit;
  options.engine = p.runtime.transfers;
  p.odoo = std::make_shared<qv_sync::odoo_transport::OdooHttpTransport>(std::move(options));
  p.transport = p.odoo;

  auto keep = p.odoo;
  auto register_device = [keep]() -> Task<qv_core::Status> { co_return co_await keep->register_device(); };
  auto registered = co_await qv_core::deadline::within<qv_core::Status>(kStartupRequestLimit, register_device);
  if (registered && *registered) {
    qv_core::log::info(kLogTarget, "registered with Odoo backend");
  } else {
    const std::string error = registered ? registered->error().display() : limit_text(kStartupRequestLimit);
    qv_core::log::warn(kLogTarget,
                       "failed to self-register with Odoo at startup; the sync engine's own health check and "
                       "backoff will keep retrying",
                       {{"error", error}});
  }
}

// Sync engine, screenshot gate, idle watchdog, dashboard and the request
// handler over them.
void create_request_handler(Parts& p) {
  p.engine = std::make_shared<qv_sync::engine::SyncEngine>(p.storage, p.transport, p.bus, p.clock, p.device);
  p.engine->run_on(p.pool.get_executor());
  p.screenshot_interval = std::make_shared<qv_collectors::tracked_interval::TrackedInterval>(p.tracking, p.clock);
  auto work = std::make_shared<qv_app::work::WorkService>(p.timer, p.tracking, p.auth, p.journal,
                                                          services::project_choice(p.odoo));
  p.idle_watchdog = work->idle_watchdog();
  p.deductions = std::make_shared<qv_app::day_deductions::DeductionsCell>();
  p.board = std::make_shared<qv_app::dashboard::Dashboard>(p.timer, p.tracking, p.storage, p.clock, p.idle_watchdog,
                                                           p.storage,
                                                           std::make_shared<qv_app::day_zone::LocalDayZone>(),
                                                           p.deductions);
  services::ServicesOptions service_options;
  service_options.blocking_pool = &p.pool;
  p.handler = std::make_shared<services::Services>(work, p.board, p.engine, p.odoo, *p.dirs, p.device,
                                                   p.screenshot_interval, p.secrets, std::move(service_options));
}

// Every bridge subscribes before any task starts, so nothing published from
// here on is missed. Asked to end together after the scheduled jobs, then
// waited for in this order: the bridges (an idle step under way is
// finished), the deductions loop, and last the kicker, which lets a run it
// started finish.
Task<void> start_background_tasks(Parts& p) {
  auto persistence_subscription = co_await persistence_bridge::subscribe(*p.bus);
  auto screenshot_subscription = co_await screenshot_activity_bridge::subscribe(*p.bus);
  auto idle_subscription = co_await idle_watchdog_bridge::subscribe(*p.bus);
  auto kicker = std::make_shared<qv_core::OneSlotNotification>(p.ex);
  auto idle_bridge = idle_watchdog_bridge::run(std::move(idle_subscription), p.idle_watchdog);
  p.background.push_back(qv_core::OwnedTask::spawn(p.ex, std::move(idle_bridge)));
  auto screenshot_bridge =
      screenshot_activity_bridge::run(std::move(screenshot_subscription), p.board->screenshot_count());
  p.background.push_back(qv_core::OwnedTask::spawn(p.ex, std::move(screenshot_bridge)));
  auto persistence = persistence_bridge::run(std::move(persistence_subscription), kicker);
  p.background.push_back(qv_core::OwnedTask::spawn(p.ex, std::move(persistence)));
  if (p.odoo) {
    auto deductions_loop = qv_app::day_deductions::run(qv_app::day_deductions::today_source(p.odoo), p.deductions,
                                                       qv_app::day_zone::local_zone_name());
    p.background.push_back(qv_core::OwnedTask::spawn(p.ex, std::move(deductions_loop)));
  }
  auto kicker_loop = sync_kicker::run(kicker, p.engine);
  p.background.push_back(qv_core::OwnedTask::spawn(p.ex, std::move(kicker_loop), [kicker] { kicker->close(); }));
}

// "sync-engine" first; shutdown stops them in this order.
void schedule_jobs(Parts& p) {
  const qv_scheduler::Scheduler scheduler(p.ex);
  p.jobs.push_back(scheduler.spawn(p.engine));
  auto collector_jobs = collectors::assemble(
      scheduler, *p.dirs,
      collectors::CollectionInputs{p.device, std::make_shared<qv_app::publishing::JournalPublisher>(p.journal),
                                   p.clock, p.tracking, p.screenshot_interval,
                                   p.runtime.probes.value_or(p.pool.get_executor()), p.runtime.start_probes});
  p.jobs.insert(p.jobs.end(), collector_jobs.begin(), collector_jobs.end());
}

}  // namespace

Task<tl::expected<App, Failure>> compose(Runtime runtime) {
  Parts p(runtime);
  QV_CO_TRY_VOID(create_folders(p));
  QV_CO_TRY_VOID(start_logging(p));
  QV_CO_TRY_VOID(bind_ipc_socket(p));
  QV_CO_TRY_VOID(load_device_identity(p));
  QV_CO_TRY_VOID(create_clock_bus_and_secret_store(p));
  QV_CO_AWAIT_TRY_VOID(open_storage(p));
  create_auth_timer_and_tracking(p);
  co_await connect_sync_transport(p);
  create_request_handler(p);
  co_await restore_session(*p.storage, *p.storage, *p.timer, p.handler, *p.clock, p.device, p.odoo != nullptr);
  co_await start_background_tasks(p);
  schedule_jobs(p);
  autostart::register_login_autostart();  // its failures are logged there

  co_return App{std::move(*p.log_guard), std::move(p.storage), std::move(*p.listener), std::move(p.jobs),
                std::move(p.handler),    runtime.transfers,    std::move(p.background)};
}

Task<tl::expected<void, Failure>> run(App app) {
  auto ex = co_await asio::this_coro::executor;
  auto shutdown = qv_core::make_shutdown_signal(ex);

  // Signal handling comes before serving: a client that got an answer can
  // always stop the agent in order.
  // The set is never destroyed: that would give SIGINT and SIGTERM their
  // default action back, and a second signal while stopping, or after the
  // stop while the process winds down, must change nothing. run is called
  // once per process, and the program leaves through _exit.
  asio::signal_set& signals = *new asio::signal_set(ex);
  boost::system::error_code watch_error;
  signals.add(SIGTERM, watch_error);
  if (watch_error) {
    // Released in this order: the sender, the handler, the jobs (not stopped),
    // the listener and last the log.
    { auto sender = std::move(shutdown.sender); }
    app.services.reset();
    app.jobs.clear();
    co_return fatal(qv_core::os_error_text(watch_error.value()));
  }
  restart_interrupted_calls(SIGTERM);
  // A SIGINT that cannot be watched counts as received at once.
  signals.add(SIGINT, watch_error);
  const bool watch_sigint = !watch_error;
  if (watch_sigint) restart_interrupted_calls(SIGINT);

  auto server_ended = std::make_shared<Channel>(ex, 1);
  auto draining = std::make_shared<request_drain::DrainingHandler>(app.services, ex);
  std::shared_ptr<ipc_server::RequestHandler> handler = draining;
  asio::co_spawn(ex,
                 serve_and_report(std::move(app.listener), std::move(handler), std::move(shutdown.receiver),
                                  server_ended),
                 asio::detached);

  // A failed wait counts as a signal too, so the agent stops in order.
  if (watch_sigint) {
    auto [ec, signal_number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    qv_core::ignore_status(ec, "a failed wait is a signal too");
    qv_core::ignore_status(signal_number, "every watched signal means the same");
  }
  qv_core::log::info(kLogTarget, "shutdown signal received; stopping gracefully");
  // Nothing below may wait on a server: transfers in flight end now.
  if (app.transfers != nullptr) app.transfers->abort_all();

  shutdown.sender.fire();
  co_await server_ended->async_receive(asio::as_tuple(asio::use_awaitable));
  // A request already being handled is finished and answered; its change is
  // committed before its reply, so nothing it acknowledged is lost.
  co_await draining->close_and_drain();

  co_await qv_scheduler::shutdown_in_order(std::move(app.jobs));
  co_await qv_core::stop_in_order(std::move(app.background));
  if (app.storage) {
    auto closed = co_await app.storage->close();
    if (!closed) log_error("failed to checkpoint the database at shutdown", closed.error());
  }
  qv_core::log::info(kLogTarget, "quelvara-agentd stopped");

  { auto sender = std::move(shutdown.sender); }
  app.services.reset();
  // The log guard goes with `app`, last, flushing every queued line.
  co_return tl::expected<void, Failure>{};
}

}  // namespace qv_agentd::composition
