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
#include "qv_core/blocking.hpp"
#include "qv_core/deadline.hpp"
#include "qv_core/json.hpp"
#include "qv_core/log.hpp"
#include "qv_core/owned_task.hpp"
#include "qv_core/os_error.hpp"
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
  (void)::sigaction(signal_number, &action, nullptr);
}

// The IPC server, then word to the run loop that it has ended (also when it
// ended abnormally).
Task<void> serve_and_report(ipc_server::Listener listener, std::shared_ptr<ipc_server::RequestHandler> handler,
                            ipc_server::ShutdownReceiver shutdown, std::shared_ptr<Channel> ended) {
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

Task<tl::expected<App, Failure>> compose(Runtime runtime) {
  namespace app_dirs = qv_platform::app_dirs;
  asio::thread_pool& pool = *runtime.blocking_pool;
  // SQLite gets threads nothing else can occupy.
  asio::thread_pool& database_pool = runtime.database_pool != nullptr ? *runtime.database_pool : pool;
  const asio::any_io_executor ex = runtime.executor;

  // Folders.
  const auto dirs = app_dirs::AppDirs::resolve();
  if (!dirs) co_return fatal("could not resolve application data directories");
  if (auto made = dirs->create_all(); !made) co_return fatal(made.error().display());

  // Logging; nothing before this point reaches the log file.
  auto guard = logging::init(logging::LogSettings::create(dirs->logs_dir));
  if (!guard) co_return fatal(guard.error().message, guard.error().causes);

  // The socket, which is also the single-instance lock.
  auto listener = ipc_server::bind(ex);
  if (!listener) {
    const auto& error = listener.error();
    if (error.kind() == ipc_server::InstanceLockError::Kind::AlreadyRunning) {
      qv_core::log::error(kLogTarget, "another quelvara-agentd instance is already running; exiting");
      co_return fatal(error.display());
    }
    co_return fatal(error.display(), {error.io_error()});
  }

  // Device identity.
  auto device_id = device_identity::load_or_mint(dirs->data_dir);
  if (!device_id) co_return fatal(device_id.error().message);
  const qv_core::DeviceId device = *device_id;
  qv_core::log::info(kLogTarget, "starting quelvara-agentd", {{"device_id", device.uuid().to_string()}});

  // Clock, bus, secret store.
  auto clock = std::make_shared<qv_core::ports::SystemClock>();
  auto created_bus = qv_bus::EventBus::create(kBusCapacity);
  if (!created_bus) co_return fatal(created_bus.error().display());
  std::shared_ptr<qv_bus::EventBus> bus = std::move(*created_bus);
  auto secrets = std::make_shared<qv_security::OsSecretStore>(pool);

  // Local storage key. A database that already holds sealed rows makes a
  // missing key a lost one, not a first start.
  const fs::path db_path = dirs->data_dir / kDatabaseFile;
  auto look = [db_path] { return qv_storage::holds_sealed_rows(db_path); };
  auto sealed = co_await qv_core::run_blocking(database_pool.get_executor(), look);
  if (!sealed) {
    co_return fatal(fmt::format("could not read the database at {}", qv_core::json::sanitize_utf8(db_path.native())),
                    {sealed.error().message});
  }
  auto key = co_await storage_key::load_or_create(*secrets, *sealed);
  if (!key) co_return fatal(key.error().display());

  // Storage. A failure of the blocking task itself is thrown and ends the
  // process as an internal fault.
  auto opened = co_await qv_storage::Storage::open(database_pool, db_path, *key);
  key->reset();  // Storage keeps its own reference; this one goes now.
  if (!opened) co_return fatal(opened.error().display(), {opened.error().source().message});
  std::shared_ptr<qv_storage::Storage> storage = std::move(*opened);

  // Authentication, timer and tracking.
  auto auth_provider = std::make_shared<qv_app::mock_auth::MockAuthProvider>();
  // Every change is committed with its events before the bus hears of it.
  auto journal = std::make_shared<qv_app::publishing::AnnouncingJournal>(storage, bus);
  auto auth = std::make_shared<qv_app::auth::AuthService>(auth_provider, storage, storage, journal, clock, device);
  auto timer = std::make_shared<qv_app::timer::TimerService>(storage, journal, clock, device);
  auto tracking = std::make_shared<qv_app::tracking::TrackingService>(journal, clock, device);

  // Configuration and the sync transport.
  std::shared_ptr<qv_core::ports::SyncTransport> transport;
  std::shared_ptr<qv_sync::odoo_transport::OdooHttpTransport> odoo;
  {
    const qv_platform::config::LoadedConfig loaded = qv_platform::config::load_checked(*dirs);
    auto env = process_environment();
    TransportChoice choice = co_await choose_transport(env, loaded, *secrets);
    if (choice.use_odoo()) {
      auto read_facts = [] { return qv_platform::system_info::read(); };
      const auto facts = co_await qv_core::run_blocking(pool.get_executor(), read_facts);
      qv_sync::odoo_transport::OdooTransportOptions options;
      options.base_url = std::move(*choice.base_url);
      options.api_key = std::move(*choice.api_key);
      options.device_id = device;
      options.device_name = facts.hostname;
      options.platform = facts.os_name;
      options.app_version = std::string(kAppVersion);
      options.connect_timeout = kConnectLimit;
      options.engine = runtime.transfers;
      odoo = std::make_shared<qv_sync::odoo_transport::OdooHttpTransport>(std::move(options));
      transport = odoo;

      auto keep = odoo;
      auto register_device = [keep]() -> Task<qv_core::Status> { co_return co_await keep->register_device(); };
      auto registered =
          co_await qv_core::deadline::within<qv_core::Status>(kStartupRequestLimit, register_device);
      if (registered && *registered) {
        qv_core::log::info(kLogTarget, "registered with Odoo backend");
      } else {
        const std::string error = registered ? registered->error().display() : limit_text(kStartupRequestLimit);
        qv_core::log::warn(kLogTarget,
                           "failed to self-register with Odoo at startup; the sync engine's own health check and "
                           "backoff will keep retrying",
                           {{"error", error}});
      }
    } else {
      qv_core::log::info(kLogTarget,
                         "QUELVARA_ODOO_BASE_URL/QUELVARA_ODOO_API_KEY not set; using in-memory mock sync transport");
      auto mock = std::make_shared<qv_sync::mock_transport::MockSyncTransport>(clock);
      if (choice.settings_unknown) {
        mock->set_online(false);
        qv_core::log::warn(kLogTarget,
                           "the stored Odoo settings could not be read; the mock sync transport starts offline so "
                           "queued events stay in the outbox until the next start",
                           {{"reason", *choice.settings_unknown}});
      }
      transport = std::move(mock);
    }
  }

  // Sync engine, screenshot gate, idle watchdog, dashboard, request handler.
  auto engine = std::make_shared<qv_sync::engine::SyncEngine>(storage, transport, bus, clock, device);
  engine->run_on(pool.get_executor());
  auto screenshot_interval = std::make_shared<qv_collectors::tracked_interval::TrackedInterval>(tracking, clock);
  auto work =
      std::make_shared<qv_app::work::WorkService>(timer, tracking, auth, journal, services::project_choice(odoo));
  auto idle_watchdog = work->idle_watchdog();
  auto deductions = std::make_shared<qv_app::day_deductions::DeductionsCell>();
  auto board = std::make_shared<qv_app::dashboard::Dashboard>(
      timer, tracking, storage, clock, idle_watchdog, storage, std::make_shared<qv_app::day_zone::LocalDayZone>(),
      deductions);
  services::ServicesOptions service_options;
  service_options.blocking_pool = &pool;
  auto handler = std::make_shared<services::Services>(work, board, engine, odoo, *dirs, device, screenshot_interval,
                                                      secrets, std::move(service_options));

  // Session restore.
  co_await restore_session(*storage, *storage, *timer, handler, *clock, device, odoo != nullptr);

  // Background tasks. Every bridge subscribes before any task starts, so
  // nothing published from here on is missed.
  auto persistence_subscription = co_await persistence_bridge::subscribe(*bus);
  auto screenshot_subscription = co_await screenshot_activity_bridge::subscribe(*bus);
  auto idle_subscription = co_await idle_watchdog_bridge::subscribe(*bus);
  auto kicker = std::make_shared<sync_kicker::KickerNotification>(ex);
  // Asked to end together after the scheduled jobs, then waited for in this
  // order: the bridges (an idle step under way is finished), the deductions
  // loop, and last the kicker, which lets a run it started finish.
  std::vector<qv_core::OwnedTask> background;
  auto idle_bridge = idle_watchdog_bridge::run(std::move(idle_subscription), idle_watchdog);
  background.push_back(qv_core::OwnedTask::spawn(ex, std::move(idle_bridge)));
  auto screenshot_bridge =
      screenshot_activity_bridge::run(std::move(screenshot_subscription), board->screenshot_count());
  background.push_back(qv_core::OwnedTask::spawn(ex, std::move(screenshot_bridge)));
  auto persistence = persistence_bridge::run(std::move(persistence_subscription), kicker);
  background.push_back(qv_core::OwnedTask::spawn(ex, std::move(persistence)));
  if (odoo) {
    auto deductions_loop = qv_app::day_deductions::run(qv_app::day_deductions::today_source(odoo), deductions,
                                                       qv_app::day_zone::local_zone_name());
    background.push_back(qv_core::OwnedTask::spawn(ex, std::move(deductions_loop)));
  }
  auto kicker_loop = sync_kicker::run(kicker, engine);
  background.push_back(qv_core::OwnedTask::spawn(ex, std::move(kicker_loop), [kicker] { kicker->close(); }));

  // Scheduled jobs, "sync-engine" first; shutdown stops them in this order.
  std::vector<qv_scheduler::JobHandle> jobs;
  const qv_scheduler::Scheduler scheduler(ex);
  jobs.push_back(scheduler.spawn(engine));
  auto collector_jobs = collectors::assemble(
      scheduler, *dirs,
      collectors::CollectionInputs{device, std::make_shared<qv_app::publishing::JournalPublisher>(journal), clock,
                                   tracking, screenshot_interval, pool.get_executor()});
  jobs.insert(jobs.end(), collector_jobs.begin(), collector_jobs.end());

  // Login autostart; its failures are logged there.
  autostart::register_login_autostart();

  co_return App{std::move(*guard), std::move(storage), std::move(*listener), std::move(jobs),
                std::move(handler), runtime.transfers, std::move(background)};
}

Task<tl::expected<void, Failure>> run(App app) {
  auto ex = co_await asio::this_coro::executor;
  auto shutdown = ipc_server::make_shutdown_signal(ex);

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
  if (watch_sigint) (void)co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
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
