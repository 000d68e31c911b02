#pragma once

// The agent as a whole: start-up (compose), the run loop and the orderly
// shutdown (run). compose is the one place that knows every concrete
// component; it builds them in a fixed order, each step fatal unless it says
// otherwise, and hands the run loop what it needs in one App record.
//
// Start-up order: folders; logging; the IPC socket (the single-instance
// lock), watched signals, and serving it (Ping answered at once, every other
// request waiting for the rest; a signal from here until the agent is built
// ends the process at once, the socket given up); device identity; clock; event bus; secret
// store; local storage key; storage; services' building blocks; config.toml;
// the sync transport (device registration goes on in the background); sync
// engine, dashboard and the request handler; session restore (its device
// policy read in the background); the bridges, the sync kicker and today's
// deductions; the scheduled jobs; login autostart (on the blocking pool);
// then the requests that waited go to the finished agent. Nothing of start-up
// waits on the server.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/thread_pool.hpp>
#include <tl/expected.hpp>

#include "ipc_server.hpp"
#include "logging.hpp"
#include "qv_app/work.hpp"
#include "qv_core/async/owned_task.hpp"
#include "qv_core/ports.hpp"
#include "qv_core/secret.hpp"
#include "qv_platform/config.hpp"
#include "qv_scheduler/scheduler.hpp"
#include "qv_storage/storage.hpp"
#include "qv_sync/http_client.hpp"
#include "services.hpp"
#include "signal_watch.hpp"

namespace qv_agentd::composition {

inline constexpr std::string_view kLogTarget = "qv_agentd::composition";
inline constexpr std::uint64_t kBusCapacity = 1024;
inline constexpr std::string_view kAppVersion = "0.1.0";
inline constexpr std::string_view kDatabaseFile = "quelvara.db";
inline constexpr const char* kBaseUrlVariable = "QUELVARA_ODOO_BASE_URL";
inline constexpr const char* kApiKeyVariable = "QUELVARA_ODOO_API_KEY";

// The requests made to the server while starting (device registration, device
// policy) run in the background and are given up after this long; each
// connection attempt of the transport gives up after kConnectLimit.
inline constexpr std::chrono::milliseconds kConnectLimit{5'000};
inline constexpr std::chrono::milliseconds kStartupRequestLimit{10'000};

// What the program entry gives the composition; all of it outlives
// everything the composition builds. Each kind of work has threads of its
// own, so a server that stops answering cannot hold the database back.
struct Runtime {
  // The async runtime (an io_context on one thread).
  boost::asio::any_io_executor executor;
  // Other blocking calls: the secret store, small file reads, OS facts.
  boost::asio::thread_pool* blocking_pool = nullptr;
  // SQLite only; null: the blocking pool.
  boost::asio::thread_pool* database_pool = nullptr;
  // Every HTTP transfer's engine, made at the first call (blocking: it
  // initialises libcurl), which start-up makes only once the socket is
  // served and only for the Odoo transport. Empty: the transport makes its own.
  std::function<qv_sync::http_client::TransferEngine*()> transfers;
  // Display probes and image work: an executor of their own, whose one
  // thread start_probes starts with the first probe (an agent that is not
  // tracking does without it). None: the blocking pool.
  std::optional<boost::asio::any_io_executor> probes;
  std::function<void()> start_probes;
};

// A fatal failure: its display text and the texts of its causes, outermost
// first.
struct Failure {
  std::string message;
  std::vector<std::string> causes;

  // The message, then ": " and each cause.
  std::string full_text() const;
};

// The IPC server as start-up leaves it running, with the watched signals.
struct Serving;

// The composed agent. Member order is release order reversed: the log guard
// goes last, so everything else can still log while it is released.
struct App {
  logging::LogGuard log_guard;
  // Closed (checkpointed) last in the orderly stop, after every request.
  std::shared_ptr<qv_storage::Storage> storage;
  std::shared_ptr<Serving> serving;
  // "sync-engine" first, then the collectors' jobs.
  std::vector<qv_scheduler::JobHandle> jobs;
  // Its running entry gets the time counted so far before the database closes.
  std::shared_ptr<qv_app::work::WorkService> work;
  std::shared_ptr<services::Services> services;
  // Aborted when the stop begins.
  qv_sync::http_client::TransferEngine* transfers = nullptr;
  // The start-up requests to the server, the timer's progress, the bridges,
  // the deductions loop and the sync kicker, stopped in this order after the
  // jobs and before the database closes (the kicker lets a run it started
  // finish).
  std::vector<qv_core::OwnedTask> background;
};

// Builds the agent. On a fatal error everything built so far is released
// before it returns (the socket file is removed again, the log is flushed).
// A SIGINT, SIGTERM or SIGHUP that comes before the agent is built ends the
// process instead, by that signal, once the socket file is removed and the
// log flushed: compose never returns then. Must run on the runtime's executor,
// since it starts tasks there.
qv_core::Task<tl::expected<App, Failure>> compose(Runtime runtime);

// Serves until SIGINT, SIGTERM or SIGHUP, then stops in order: the IPC server
// stops accepting (waited for), requests in flight are finished (later ones
// on open connections are refused), every scheduled job (all asked first,
// then waited for in start order), the background tasks likewise, a running
// timer's entry gets the time counted so far, the database is checkpointed
// and closed so its file alone holds every row, and last the log. Every event published by then is already in
// the outbox: the services commit before they publish. An IPC server that
// ends by itself stops the agent the same way, and run fails then, as it
// does when SIGTERM cannot be watched.
qv_core::Task<tl::expected<void, Failure>> run(App app);

// Word from the IPC server's task that the server has ended.
using ServerEndedChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// What ends the run loop's wait: a stop request (a watched signal), or the
// IPC server ending before any signal came.
enum class StopCause { Signal, ServerEnded };
qv_core::Task<StopCause> wait_for_stop(signal_watch::StopChannel& stop_requested, ServerEndedChannel& ended);

// Runs the IPC server to its end. The server ends by itself only on the
// stop; any other end is a failure, logged at ERROR. Never throws.
qv_core::Task<void> run_ipc_server(qv_core::Task<void> server);

// ---- the sync transport choice (public for its tests) ----

// Reads an environment variable; nothing when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The value of a variable that is set, valid UTF-8 and not empty, unchanged.
std::optional<std::string> usable_variable(const EnvironmentLookup& env, const char* name);

struct TransportChoice {
  std::optional<std::string> base_url;
  std::optional<qv_core::SecretString> api_key;
  // Why the stored settings could not be known; the mock transport then
  // starts offline, so queued events stay in the outbox rather than being
  // "delivered" to it and lost for a server that may be configured.
  std::optional<std::string_view> settings_unknown;

  bool use_odoo() const { return base_url.has_value() && api_key.has_value(); }
};

inline constexpr std::string_view kConfigUnreadable = "config.toml could not be read or parsed";
inline constexpr std::string_view kApiKeyUnreadable = "the API key could not be read from the OS credential store";

// The base URL and API key as start-up chooses them: each from its variable
// when that is usable, else the stored value (the API key is read from the
// store only when the environment gives none).
qv_core::Task<TransportChoice> choose_transport(const EnvironmentLookup& env,
                                               const qv_platform::config::LoadedConfig& loaded,
                                                qv_core::ports::SecretStore& secrets);

// The process environment.
EnvironmentLookup process_environment();

}  // namespace qv_agentd::composition
