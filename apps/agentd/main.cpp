// quelvara-agentd: the background agent. No arguments, nothing on standard
// output; a failed start is one line on standard error (and in
// startup-failure.log) and status 1; an orderly stop on SIGINT, SIGTERM or
// SIGHUP (unless started with SIGHUP ignored, as under nohup) is status 0;
// an internal fault is status 101.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "composition.hpp"
#include "qv_core/file_io.hpp"
#include "qv_core/error.hpp"
#include "qv_core/memory.hpp"
#include "qv_sync/http_client.hpp"
#include "startup_failure.hpp"

#if defined(__SANITIZE_THREAD__)
// The agent leaves on purpose without joining blocking-pool threads that are
// still waiting on a server that does not answer (see the end of main); the
// sanitizer would report them as leaked threads.
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }
#endif

namespace {

namespace asio = boost::asio;
using qv_agentd::composition::App;

// The agent's threads, the same on any machine: one runs the io_context
// (every request, the bus, the timers; nothing on it blocks), one runs
// SQLite and nothing else, a small pool takes the other blocking calls
// (secret store, file reads), and the HTTP transfer engine, made once a
// server is configured, has one of its own. With the log writer and the main
// thread that is 7, and libsecret's D-Bus threads come on top. Once collection
// starts, one more runs the display probes and the image work (ProbeThread).
constexpr unsigned kIoThreads = 1;
constexpr std::size_t kDatabaseThreads = 1;
constexpr std::size_t kBlockingThreads = 2;

// After the orderly stop, blocking work still running (a database write, a
// secret-store call) is waited for this long before the process leaves
// without it. HTTP transfers are aborted, never waited for.
constexpr std::chrono::milliseconds kPoolDrainLimit{2'000};

[[noreturn]] void internal_fault(std::string_view message) {
  const std::string line = "quelvara-agentd: internal fault: " + std::string(message) + "\n";
  qv_core::ignore_status(qv_core::write_all(STDERR_FILENO, line), "the process ends next; nowhere else to report");
  ::_exit(101);
}

// The display probes' and the image work's own thread: a display server
// that stops answering holds it and nothing else. It starts with the first
// probe, so an agent that is not tracking runs without it.
class ProbeThread {
 public:
  ProbeThread() : work_(asio::make_work_guard(io_)) {}
  asio::any_io_executor executor() { return io_.get_executor(); }
  void start() {
    std::call_once(started_, [this] {
      thread_ = std::thread([this] {
        try {
          io_.run();
        } catch (const std::exception& e) {
          internal_fault(e.what());
        } catch (...) {
          internal_fault("unknown failure");
        }
      });
    });
  }
  // Probes in flight were cancelled by the orderly stop and end on their
  // own; none is waited for: the process leaves next.
  void stop() {
    io_.stop();
    std::call_once(started_, [] {});
    if (thread_.joinable()) thread_.detach();
  }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::once_flag started_;
  std::thread thread_;
};

// The HTTP transfer engine, made on first use: initialising libcurl (and
// OpenSSL with it) takes milliseconds that the first Pong need not wait for,
// and an agent without a server never needs it. An engine that cannot be
// made is an internal fault that gives the HTTP client's reason.
class LazyTransfers {
 public:
  qv_sync::http_client::TransferEngine* get() {
    std::call_once(once_, [this] {
      try {
        engine_.emplace();
      } catch (const std::exception& e) {
        internal_fault(e.what());
      } catch (...) {
        internal_fault("could not create the HTTP client");
      }
      made_.store(true);
    });
    return &*engine_;
  }
  // Null when it was never made.
  qv_sync::http_client::TransferEngine* made() { return made_.load() ? &*engine_ : nullptr; }

 private:
  std::once_flag once_;
  std::atomic<bool> made_{false};
  std::optional<qv_sync::http_client::TransferEngine> engine_;
};

void on_terminate() {
  std::string message = "terminate called";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
  }
  internal_fault(message);
}

// A closed standard stream would let the first file the agent opens take its
// number, and a stray write would then land in that file.
void open_missing_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int opened = ::open("/dev/null", O_RDWR);
      if (opened >= 0 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
  }
}

// Descriptors are cheap and each IPC connection takes one: the soft limit
// goes up to the hard one, so a burst of clients cannot starve the agent of
// files before its own connection limit applies.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  qv_core::ignore_status(::setrlimit(RLIMIT_NOFILE, &limit), "the old limit still serves, with fewer connections");
}

qv_core::Task<int> main_sequence(qv_agentd::composition::Runtime runtime) {
  auto composed = co_await qv_agentd::composition::compose(runtime);
  if (!composed) {
    const std::string message = "quelvara-agentd failed to start: " + composed.error().full_text();
    qv_agentd::report_startup_failure(message);
    co_return 1;
  }
  App app = std::move(*composed);
  auto ran = co_await qv_agentd::composition::run(std::move(app));
  if (!ran) {
    const std::string message = "quelvara-agentd exited with an error: " + ran.error().full_text();
    qv_agentd::report_startup_failure(message);
    co_return 1;
  }
  co_return 0;
}

struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int> status;
  std::string fault;
};

// Stops the pool's threads once the work they are running is done, waiting
// at most kPoolDrainLimit; false when some are still busy then.
bool drain_pool(asio::thread_pool& pool) {
  pool.stop();
  auto joined = std::make_shared<std::promise<void>>();
  auto finished = joined->get_future();
  std::thread joiner([&pool, joined] {
    pool.join();
    joined->set_value();
  });
  if (finished.wait_for(kPoolDrainLimit) == std::future_status::ready) {
    joiner.join();
    return true;
  }
  joiner.detach();
  return false;
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  open_missing_standard_streams();
  std::set_terminate(on_terminate);
  qv_core::memory::configure_allocator();
  raise_descriptor_limit();

  const unsigned workers = kIoThreads;
  std::optional<asio::io_context> io;
  std::optional<asio::thread_pool> pool;
  std::optional<asio::thread_pool> database_pool;
  std::optional<ProbeThread> probes;
  LazyTransfers transfers;
  std::vector<std::thread> threads;
  Outcome outcome;
  try {
    io.emplace(1);
    pool.emplace(kBlockingThreads);
    database_pool.emplace(kDatabaseThreads);
    probes.emplace();
  } catch (...) {
    internal_fault("Failed building the Runtime");
  }
  auto work = asio::make_work_guard(*io);

  const qv_agentd::composition::Runtime runtime{io->get_executor(),
                                                &*pool,
                                                &*database_pool,
                                                [&transfers] { return transfers.get(); },
                                                probes->executor(),
                                                [&probes] { probes->start(); }};
  asio::co_spawn(*io, main_sequence(runtime), [&outcome](std::exception_ptr failure, int status) {
    std::lock_guard lock(outcome.mu);
    if (failure) {
      outcome.fault = "unknown failure";
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        outcome.fault = e.what();
      } catch (...) {
      }
      outcome.status = 101;
    } else {
      outcome.status = status;
    }
    outcome.cv.notify_one();
  });

  try {
    for (unsigned i = 0; i < workers; ++i) {
      threads.emplace_back([&io] {
        try {
          io->run();
        } catch (const std::exception& e) {
          internal_fault(e.what());
        } catch (...) {
          internal_fault("unknown failure");
        }
      });
    }
  } catch (...) {
    internal_fault("Failed building the Runtime");
  }

  int status = 0;
  {
    std::unique_lock lock(outcome.mu);
    outcome.cv.wait(lock, [&] { return outcome.status.has_value(); });
    status = *outcome.status;
    if (!outcome.fault.empty()) internal_fault(outcome.fault);
  }

  // The orderly part is over: the socket is gone, every request in flight was
  // answered, the jobs have stopped, the database is checkpointed and closed
  // (every acknowledged change was committed before its reply, and every
  // event with it), and the log is flushed. What is left are idle waits --
  // bridges, kicker, open connections -- which are dropped without notice:
  // the runtime stops, blocking work already running is let finish, and the
  // process leaves without destroying the rest. Those tasks and the blocking pool refer to each
  // other (strands over the pool, completions bound to the io_context), so
  // no order of destroying the two is safe while either holds work.
  work.reset();
  io->stop();
  for (auto& t : threads) t.join();
  if (auto* engine = transfers.made()) engine->abort_all();
  probes->stop();
  qv_core::ignore_status(drain_pool(*pool), "the process exits next; a pool that is not drained is ended with it");
  qv_core::ignore_status(drain_pool(*database_pool), "likewise");
  ::_exit(status);
}
