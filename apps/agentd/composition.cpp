#include "composition.hpp"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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
#include "qv_app/project_choice.hpp"
#include "qv_app/publishing.hpp"
#include "qv_app/session.hpp"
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
#include "signal_watch.hpp"
#include "startup_gate.hpp"
#include "storage_key.hpp"
#include "sync_kicker.hpp"

namespace qv_agentd::composition {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using qv_core::Task;
using Channel = ServerEndedChannel;

tl::unexpected<Failure> fatal(std::string message, std::vector<std::string> causes = {}) {
  return tl::unexpected(Failure{std::move(message), std::move(causes)});
}

// Each step of leaving during start-up (the server's end, the log's flush)
// is waited for at most this long, so a signal ends the process within a few
// seconds whatever is stuck.
constexpr std::chrono::milliseconds kLeaveStepLimit{1'000};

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

// Whoever started the agent with a signal ignored (nohup for SIGHUP) asked
// for an agent that outlives it: nothing before the signals are watched
// changes a disposition, so this is still the inherited one.
bool ignored_by_the_starter(int signal_number) {
  struct sigaction action {};
  return ::sigaction(signal_number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

// The IPC server, then word to the run loop that it has ended (also when it
// ended abnormally).
Task<void> serve_and_report(ipc_server::Listener listener, std::shared_ptr<ipc_server::RequestHandler> handler,
                            qv_core::ShutdownReceiver shutdown, std::shared_ptr<Channel> ended) {
  co_await run_ipc_server(ipc_server::serve(std::move(listener), std::move(handler), std::move(shutdown)));
  ended->try_send(boost::system::error_code{});
}

// ---- talking to the server in the background ----
// Start-up never waits on the server: a silent one must not keep the desktop
// from its first answer. Each request is bounded by kStartupRequestLimit and
// then logged as before; a stop aborts the transfer.

Task<void> register_device(std::shared_ptr<qv_sync::odoo_transport::OdooHttpTransport> odoo) {
  auto request = [odoo]() -> Task<qv_core::Status> { co_return co_await odoo->register_device(); };
  auto registered = co_await qv_core::deadline::within<qv_core::Status>(kStartupRequestLimit, request);
  if (registered && *registered) {
    qv_core::log::info(kLogTarget, "registered with Odoo backend");
    co_return;
  }
  const std::string error = registered ? registered->error().display() : limit_text(kStartupRequestLimit);
  qv_core::log::warn(kLogTarget,
                     "failed to self-register with Odoo at startup; the sync engine's own health check and "
                     "backoff will keep retrying",
                     {{"error", error}});
}

Task<void> adopt_device_policy(std::shared_ptr<services::Services> handler) {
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

// The login autostart entry is written with two fsyncs: on the blocking pool,
// while the socket is already answering.
Task<void> register_login_autostart(asio::thread_pool& pool) {
  auto write = [] {
    autostart::register_login_autostart();  // its failures are logged there
    return true;
  };
  const bool written = co_await qv_core::run_blocking(pool.get_executor(), write);
  qv_core::ignore_status(written, "always true");
}

}  // namespace

// The IPC server from the moment the socket is bound, and the signals that
// end it.
struct Serving {
  // Never destroyed: that would give SIGINT, SIGTERM and SIGHUP their
  // default action back, and a second signal while stopping, or after the
  // stop while the process winds down, must change nothing. The program leaves through _exit.
  asio::signal_set* signals = nullptr;
  // The system's error when SIGTERM cannot be watched; nothing is watched then.
  std::optional<std::string> sigterm_unwatched;
  // SIGINT and SIGHUP (a closed terminal; left ignored when the agent was
  // started with it ignored), watched as SIGTERM is.
  bool others_watched = false;
  // Null when SIGTERM cannot be watched.
  std::shared_ptr<signal_watch::SignalWatch> watch;
  std::shared_ptr<startup_gate::StartupGate> gate = std::make_shared<startup_gate::StartupGate>();
  // Between the gate and the request handler once start-up is done.
  std::shared_ptr<request_drain::DrainingHandler> draining;
  std::optional<qv_core::ShutdownSender> shutdown;
  // Filled when the server has ended.
  std::shared_ptr<Channel> ended;
};

Task<void> run_ipc_server(Task<void> server) {
  std::string failure;
  try {
    co_await std::move(server);
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  qv_core::log::error(kLogTarget, "IPC server stopped unexpectedly",
                      {{"error", failure}});
}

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
  std::shared_ptr<Serving> serving;
  qv_core::DeviceId device;
  std::shared_ptr<qv_core::ports::SystemClock> clock;
  std::shared_ptr<qv_bus::EventBus> bus;
  std::shared_ptr<qv_security::OsSecretStore> secrets;
  std::shared_ptr<qv_storage::Storage> storage;
  std::shared_ptr<qv_app::publishing::AnnouncingJournal> journal;
  std::shared_ptr<qv_app::auth::AuthService> auth;
  std::shared_ptr<qv_app::timer::TimerService> timer;
  std::shared_ptr<qv_app::work::WorkService> work;
  std::shared_ptr<qv_app::tracking::TrackingService> tracking;
  // Kept only with the Odoo transport, which files events under it.
  std::shared_ptr<qv_app::project_choice::ProjectChoice> projects;
  std::shared_ptr<qv_core::ports::SyncTransport> transport;
  std::shared_ptr<qv_sync::odoo_transport::OdooHttpTransport> odoo;
  // Made for the Odoo transport only.
  qv_sync::http_client::TransferEngine* transfers = nullptr;
  std::shared_ptr<qv_sync::engine::SyncEngine> engine;
  std::shared_ptr<qv_collectors::tracked_interval::TrackedInterval> screenshot_interval;
  std::shared_ptr<qv_app::idle_watchdog::IdleWatchdog> idle_watchdog;
  // The idle collector's threshold, which a sleep of the machine is measured against too.
  std::chrono::milliseconds idle_threshold = qv_collectors::idle::kAgentThreshold;
  std::shared_ptr<qv_app::day_deductions::DeductionsCell> deductions;
  std::shared_ptr<qv_core::OneSlotNotification> deductions_wanted;
  std::shared_ptr<qv_app::dashboard::Dashboard> board;
  std::shared_ptr<qv_app::session::SessionService> session;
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

// A signal while the agent is still being built. Nothing has been
// acknowledged yet, and start-up may be stuck on a Secret Service that does
// not answer, so the process leaves now: the server ends (its socket file is
// removed and the instance lock released, so the next start is not refused),
// the log is flushed, and the signal's default action ends the process, as
// a signal before the socket was bound would have.
Task<void> leave_while_starting(std::shared_ptr<Serving> serving, int signal_number) {
  qv_core::log::info(kLogTarget, "shutdown signal received while starting; leaving without an orderly stop");
  serving->shutdown->fire();
  auto ended = serving->ended;
  auto server_end = [ended]() -> Task<bool> {
    auto [ec] = co_await ended->async_receive(asio::as_tuple(asio::use_awaitable));
    qv_core::ignore_status(ec, "the server has ended either way");
    co_return true;
  };
  const auto server_ended = co_await qv_core::deadline::within<bool>(kLeaveStepLimit, server_end);
  if (!server_ended) qv_core::log::warn(kLogTarget, "the IPC server did not end in time; its socket file may remain");
  qv_core::ignore_status(logging::flush(kLeaveStepLimit), "the process leaves next; lines not yet written are lost");
  signal_watch::end_by_signal(signal_number);
}

// Signals are watched before the socket is served. While the agent is
// still being built a signal ends the process at once (leave_while_starting);
// once it is built, a signal starts the orderly stop. Then the socket is
// served at once: Ping is answered while the rest is built, and other
// requests wait for it (startup_gate).
void watch_signals_and_serve(Parts& p) {
  auto serving = std::make_shared<Serving>();
  serving->signals = new asio::signal_set(p.ex);
  boost::system::error_code watch_error;
  serving->signals->add(SIGTERM, watch_error);
  if (watch_error) {
    serving->sigterm_unwatched = qv_core::os_error_text(watch_error.value());
  } else {
    restart_interrupted_calls(SIGTERM);
    // A SIGINT or SIGHUP that cannot be watched counts as received at once.
    // SIGHUP's default action would end the agent without its orderly
    // stop, losing a running timer's time since its last checkpoint.
    serving->others_watched = true;
    std::vector<int> others{SIGINT};
    if (!ignored_by_the_starter(SIGHUP)) others.push_back(SIGHUP);
    for (const int other : others) {
      serving->signals->add(other, watch_error);
      if (watch_error) {
        serving->others_watched = false;
        break;
      }
      restart_interrupted_calls(other);
    }
  }
  auto shutdown = qv_core::make_shutdown_signal(p.ex);
  serving->shutdown.emplace(std::move(shutdown.sender));
  serving->ended = std::make_shared<Channel>(p.ex, 1);
  asio::co_spawn(p.ex,
                 serve_and_report(std::move(*p.listener), serving->gate, std::move(shutdown.receiver),
                                  serving->ended),
                 asio::detached);
  p.listener.reset();
  if (!serving->sigterm_unwatched) {
    serving->watch = signal_watch::SignalWatch::start(
        *serving->signals, [serving](int signal_number) { return leave_while_starting(serving, signal_number); });
  }
  p.serving = std::move(serving);
}

// Start-up is over, built or failed: from here on a signal asks for the
// orderly stop. False when a signal came first and the process is leaving.
bool end_startup(Serving& serving) { return serving.watch == nullptr || serving.watch->end_startup(); }

// For a start-up that a signal has ended: waits while the process leaves.
Task<void> wait_for_the_end() {
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  for (;;) {
    auto [ec] = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    qv_core::ignore_status(ec, "waits again");
  }
}

// A failed start: requests waiting for the agent get the reason, and the
// server ends, removing the socket file, before the failure is reported.
Task<void> stop_serving(Serving& serving, const Failure& failure) {
  serving.gate->fail("quelvara-agentd failed to start: " + failure.full_text());
  serving.shutdown->fire();
  auto [ec] = co_await serving.ended->async_receive(asio::as_tuple(asio::use_awaitable));
  qv_core::ignore_status(ec, "the server has ended either way");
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

// Odoo when an address and a key are known (the device registers in the
// background), else the in-memory mock. Never fatal.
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
  if (p.runtime.transfers) {
    auto make_engine = [make = p.runtime.transfers] { return make(); };
    p.transfers = co_await qv_core::run_blocking(p.pool.get_executor(), make_engine);
  }
  options.engine = p.transfers;
  p.projects = std::make_shared<qv_app::project_choice::ProjectChoice>();
  options.chosen_project = p.projects;
  p.odoo = std::make_shared<qv_sync::odoo_transport::OdooHttpTransport>(std::move(options));
  p.transport = p.odoo;
  p.background.push_back(qv_core::OwnedTask::spawn(p.ex, register_device(p.odoo)));
}

// Sync engine, screenshot gate, idle watchdog, dashboard, who is signed in,
// and the request handler over them.
void create_request_handler(Parts& p) {
  p.engine = std::make_shared<qv_sync::engine::SyncEngine>(p.storage, p.transport, p.bus, p.clock, p.device);
  p.engine->run_on(p.pool.get_executor());
  p.screenshot_interval = std::make_shared<qv_collectors::tracked_interval::TrackedInterval>(p.tracking, p.clock);
  p.work = std::make_shared<qv_app::work::WorkService>(p.timer, p.tracking, p.auth, p.journal, p.projects);
  p.idle_watchdog = p.work->idle_watchdog();
  p.idle_threshold = collectors::idle_threshold(process_environment()(collectors::kIdleThresholdVariable));
  // A sleep of the machine with the timer running is time away, as idle time is.
  p.idle_watchdog->watch_sleep(p.idle_threshold);
  p.deductions = std::make_shared<qv_app::day_deductions::DeductionsCell>();
  // Today's deductions are asked for while somebody reads them, so an agent
  // nobody looks at does not wake every 30 s.
  p.deductions_wanted = std::make_shared<qv_core::OneSlotNotification>(p.ex);
  p.board = std::make_shared<qv_app::dashboard::Dashboard>(p.timer, p.tracking, p.storage, p.clock, p.idle_watchdog,
                                                           p.storage,
                                                           std::make_shared<qv_app::day_zone::LocalDayZone>(),
                                                           p.deductions, p.deductions_wanted);
  p.session = std::make_shared<qv_app::session::SessionService>(p.auth, p.work);
  services::ServicesOptions service_options;
  service_options.blocking_pool = &p.pool;
  p.handler = std::make_shared<services::Services>(p.work, p.session, p.board, p.engine, p.odoo, *p.dirs, p.device,
                                                   p.screenshot_interval, p.secrets, std::move(service_options));
}

// The previous run's user is signed in again when the session is still good
// (its device policy is then read in the background). Never fatal; a skipped
// restore logs nothing.
Task<void> restore_session(Parts& p) {
  auto restored = co_await p.session->restore();
  if (!restored) co_return;
  if (!restored->timer_restored) log_error("failed to restore timer state", restored->timer_restored.error());
  qv_core::log::info(services::kLogTarget, "restored session from prior daemon run",
                     {{"display_name", restored->session.display_name}});
  if (p.odoo) p.background.push_back(qv_core::OwnedTask::spawn(p.ex, adopt_device_policy(p.handler)));
}

// Every bridge subscribes before any task starts, so nothing published from
// here on is missed. Asked to end together after the scheduled jobs, then
// waited for in this order: the bridges (an idle step under way is
// finished), the deductions loop, and last the kicker, which lets a run it
// started finish.
Task<void> start_background_tasks(Parts& p) {
  auto kicker_subscription = co_await persistence_bridge::subscribe(*p.bus);
  auto screenshot_subscription = co_await screenshot_activity_bridge::subscribe(*p.bus);
  auto idle_subscription = co_await idle_watchdog_bridge::subscribe(*p.bus);
  auto kicker = std::make_shared<qv_core::OneSlotNotification>(p.ex);
  // A crash or a power loss costs at most one period of a running timer.
  p.background.push_back(qv_core::OwnedTask::spawn(p.ex, qv_app::work::keep_progress(p.work)));
  p.background.push_back(
      qv_core::OwnedTask::spawn(p.ex, qv_app::idle_watchdog::keep_looking_for_sleep(p.idle_watchdog, p.timer)));
  auto idle_bridge = idle_watchdog_bridge::run(std::move(idle_subscription), p.idle_watchdog);
  p.background.push_back(qv_core::OwnedTask::spawn(p.ex, std::move(idle_bridge)));
  auto screenshot_bridge =
      screenshot_activity_bridge::run(std::move(screenshot_subscription), p.board->screenshot_count());
  p.background.push_back(qv_core::OwnedTask::spawn(p.ex, std::move(screenshot_bridge)));
  auto kicker_wake_ups = persistence_bridge::run(std::move(kicker_subscription), kicker);
  p.background.push_back(qv_core::OwnedTask::spawn(p.ex, std::move(kicker_wake_ups)));
  if (p.odoo) {
    qv_app::day_deductions::RunOptions deductions_options;
    deductions_options.wanted = p.deductions_wanted;
    auto deductions_loop = qv_app::day_deductions::run(qv_app::day_deductions::today_source(p.odoo), p.deductions,
                                                       qv_app::day_zone::local_zone_name(),
                                                       std::move(deductions_options));
    p.background.push_back(qv_core::OwnedTask::spawn(p.ex, std::move(deductions_loop)));
  }
  auto kicker_loop = sync_kicker::run(kicker, p.engine);
  p.background.push_back(qv_core::OwnedTask::spawn(p.ex, std::move(kicker_loop), [kicker] { kicker->close(); }));
}

// "sync-engine" first; shutdown stops them in this order.
void schedule_jobs(Parts& p) {
  const qv_scheduler::Scheduler scheduler(p.ex);
  p.jobs.push_back(scheduler.spawn(p.engine));
  collectors::CollectionInputs inputs{p.device, std::make_shared<qv_app::publishing::JournalPublisher>(p.journal),
                                      p.clock, p.tracking, p.screenshot_interval,
                                      p.runtime.probes.value_or(p.pool.get_executor()), p.runtime.start_probes};
  inputs.idle_threshold = p.idle_threshold;
  // A display that went away with the timer running: the time since counts
  // as away, and the watchdog pauses as for an idle user.
  inputs.on_input_lost = [watchdog = p.idle_watchdog](qv_core::WallDuration away) {
    return watchdog->on_input_lost(away);
  };
  inputs.signed_in = p.session;
  auto collector_jobs = collectors::assemble(scheduler, *p.dirs, inputs);
  p.jobs.insert(p.jobs.end(), collector_jobs.begin(), collector_jobs.end());
}

}  // namespace

namespace {

// The steps after the socket is served.
Task<Step> build_the_rest(Parts& p) {
  QV_CO_TRY_VOID(load_device_identity(p));
  QV_CO_TRY_VOID(create_clock_bus_and_secret_store(p));
  QV_CO_AWAIT_TRY_VOID(open_storage(p));
  create_auth_timer_and_tracking(p);
  co_await connect_sync_transport(p);
  create_request_handler(p);
  co_await restore_session(p);
  co_await start_background_tasks(p);
  schedule_jobs(p);
  p.background.push_back(qv_core::OwnedTask::spawn(p.ex, register_login_autostart(p.pool)));
  co_return Step{};
}

}  // namespace

Task<tl::expected<App, Failure>> compose(Runtime runtime) {
  Parts p(runtime);
  QV_CO_TRY_VOID(create_folders(p));
  QV_CO_TRY_VOID(start_logging(p));
  QV_CO_TRY_VOID(bind_ipc_socket(p));
  watch_signals_and_serve(p);
  auto built = co_await build_the_rest(p);
  if (!end_startup(*p.serving)) co_await wait_for_the_end();
  if (!built) {
    co_await stop_serving(*p.serving, built.error());
    co_return tl::unexpected(std::move(built).error());
  }
  // Requests that waited go on from here, to the finished agent.
  p.serving->draining = std::make_shared<request_drain::DrainingHandler>(p.handler, p.ex);
  p.serving->gate->open(p.serving->draining);

  co_return App{std::move(*p.log_guard), std::move(p.storage), std::move(p.serving), std::move(p.jobs),
                std::move(p.work),       std::move(p.handler),  p.transfers,          std::move(p.background)};
}

Task<StopCause> wait_for_stop(signal_watch::StopChannel& stop_requested, ServerEndedChannel& ended) {
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (stop_requested.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                         ended.async_receive(asio::as_tuple(asio::use_awaitable)));
  co_return first.index() == 1 ? StopCause::ServerEnded : StopCause::Signal;
}

Task<tl::expected<void, Failure>> run(App app) {
  Serving& serving = *app.serving;
  if (serving.sigterm_unwatched) {
    // Released in this order: the sender (the server stops), the handler,
    // the jobs (not stopped), and last the log.
    serving.shutdown.reset();
    app.services.reset();
    app.jobs.clear();
    co_return fatal(*serving.sigterm_unwatched);
  }

  // A server that ends by itself stops the agent as well: its socket file
  // and single-instance lock are gone, and a second agent started beside
  // this one would collect and deliver everything twice.
  bool server_ended = false;
  if (serving.others_watched) {
    server_ended =
        co_await wait_for_stop(serving.watch->stop_requested(), *serving.ended) == StopCause::ServerEnded;
  }
  if (server_ended) {
    qv_core::log::error(kLogTarget, "IPC server ended before any shutdown signal; stopping the agent");
  } else {
    qv_core::log::info(kLogTarget, "shutdown signal received; stopping gracefully");
  }
  // Sync runs hear of the stop before their transfers are cut, so a cut
  // delivery is not taken for a failing server.
  for (const auto& job : app.jobs)
    if (job.name() == qv_sync::engine::kJobName) job.request_stop();
  // Nothing below may wait on a server: transfers in flight end now.
  if (app.transfers != nullptr) app.transfers->abort_all();

  serving.shutdown->fire();
  if (!server_ended) {
    auto [ec] = co_await serving.ended->async_receive(asio::as_tuple(asio::use_awaitable));
    qv_core::ignore_status(ec, "the server has ended either way");
  }
  // A request already being handled is finished and answered; its change is
  // committed before its reply, so nothing it acknowledged is lost.
  co_await serving.draining->close_and_drain();

  co_await qv_scheduler::shutdown_in_order(std::move(app.jobs));
  co_await qv_core::stop_in_order(std::move(app.background));
  // A running timer keeps running across the stop only as its entry: what
  // was counted up to now is written, so the next start brings it back (a
  // sleep it finds first is not counted as work).
  if (app.work) {
    auto recorded = co_await app.work->record_progress();
    if (!recorded) log_error("failed to record the running timer's time at shutdown", recorded.error());
  }
  if (app.storage) {
    auto closed = co_await app.storage->close();
    if (!closed) log_error("failed to checkpoint the database at shutdown", closed.error());
  }
  qv_core::log::info(kLogTarget, "quelvara-agentd stopped");

  serving.shutdown.reset();
  app.services.reset();
  // The log guard goes with `app`, last, flushing every queued line.
  if (server_ended) co_return fatal("the IPC server stopped unexpectedly");
  co_return tl::expected<void, Failure>{};
}

}  // namespace qv_agentd::composition
