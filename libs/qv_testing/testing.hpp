#pragma once

// Shared test doubles: a fake clock, a recording publisher, an in-memory
// secret store, a log capture, helpers to run coroutines in tests, and the
// printing of errors in failed expectations.

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "qv_core/log.hpp"
#include "qv_core/ports.hpp"
#include "qv_testing/eventually.hpp"

namespace qv_core {
// Lets failed expectations show the error instead of its bytes.
inline void PrintTo(const CoreError& e, std::ostream* os) { *os << e.debug(); }
}  // namespace qv_core

namespace qv_testing {

using qv_core::Task;

namespace detail {
// This thread's io_context for run_sync, and whether a run_sync is using it.
struct ThreadContext {
  boost::asio::io_context io;
  bool running = false;
};
inline ThreadContext& thread_context() {
  thread_local ThreadContext context;
  return context;
}
}  // namespace detail

// Runs one coroutine to completion on this thread's io_context and returns
// its result.
//
// The io_context is kept for the life of the thread rather than made per
// call: the coroutine may be resumed by another thread (an HTTP transfer
// thread, a blocking pool), and that thread is still inside its post() --
// signalling the io_context -- when run() here has already returned. A
// context destroyed at that point is a use after free in the poster. The
// threads that post here belong to the test's fixtures, which end before
// this thread does.
template <typename T>
T run_sync(Task<T> task) {
  auto& context = detail::thread_context();
  if (context.running) {
    // Nested inside another run_sync on this thread, whose coroutine the
    // shared context is busy with.
    boost::asio::io_context nested;
    auto fut = boost::asio::co_spawn(nested, std::move(task), boost::asio::use_future);
    nested.run();
    return fut.get();
  }
  context.running = true;
  struct Done {
    detail::ThreadContext& c;
    ~Done() { c.running = false; }
  } done{context};
  context.io.restart();
  auto fut = boost::asio::co_spawn(context.io, std::move(task), boost::asio::use_future);
  context.io.run();
  return fut.get();
}

// A clock that stays where the test puts it. advance() is time passing with
// the machine awake; set() is a step of the wall clock alone (the steady
// clocks do not move); sleep() is a suspend: the wall clock and the time since
// boot go on, the awake clock stands still.
class FakeClock final : public qv_core::ports::Clock {
 public:
  explicit FakeClock(qv_core::Timestamp start = qv_core::Timestamp::from_epoch_millis(1'750'000'000'000))
      : wall_(start) {
    // Far from zero, as on a machine that has been up a while.
    steady_.awake = std::chrono::hours{100};
    steady_.since_boot = std::chrono::hours{101};
  }

  qv_core::Timestamp now() const override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  qv_core::SteadyReading steady() const override {
    std::lock_guard lock(mu_);
    return steady_;
  }
  void set(qv_core::Timestamp t) {
    std::lock_guard lock(mu_);
    wall_ = t;
  }
  void advance(qv_core::WallDuration d) {
    std::lock_guard lock(mu_);
    wall_ = wall_.saturating_add(d);
    const auto n = d.to_chrono<std::int64_t, std::nano>();
    steady_.awake += n;
    steady_.since_boot += n;
  }
  void advance_secs(std::uint64_t s) { advance(qv_core::WallDuration::from_secs(s)); }
  void advance_millis(std::uint64_t ms) { advance(qv_core::WallDuration::from_millis(ms)); }
  void sleep(qv_core::WallDuration d) {
    std::lock_guard lock(mu_);
    wall_ = wall_.saturating_add(d);
    steady_.since_boot += d.to_chrono<std::int64_t, std::nano>();
  }
  void sleep_secs(std::uint64_t s) { sleep(qv_core::WallDuration::from_secs(s)); }

 private:
  mutable std::mutex mu_;
  qv_core::Timestamp wall_;
  qv_core::SteadyReading steady_;
};

// Keeps every published envelope, in order.
class RecordingPublisher final : public qv_core::ports::EventPublisher {
 public:
  Task<qv_core::Status> publish(qv_core::event::EventEnvelope envelope) override {
    std::lock_guard lock(mu_);
    published_.push_back(std::move(envelope));
    co_return qv_core::Status{};
  }
  std::vector<qv_core::event::EventEnvelope> envelopes() const {
    std::lock_guard lock(mu_);
    return published_;
  }
  std::vector<qv_core::event::EventKind> kinds() const {
    std::lock_guard lock(mu_);
    std::vector<qv_core::event::EventKind> k;
    for (const auto& e : published_) k.push_back(e.kind());
    return k;
  }
  void clear() {
    std::lock_guard lock(mu_);
    published_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<qv_core::event::EventEnvelope> published_;
};

// A secret store in memory. fail_next_* make the next call fail with the
// store's dependency error.
class InMemorySecretStore final : public qv_core::ports::SecretStore {
 public:
  Task<qv_core::Status> set(std::string name, qv_core::SecretBytes value) override;
  Task<qv_core::Result<std::optional<qv_core::SecretBytes>>> get(std::string name) override;
  Task<qv_core::Status> remove(std::string name) override;

  std::atomic<bool> fail_set{false};
  std::atomic<bool> fail_get{false};
  std::optional<qv_core::SecretBytes> peek(const std::string& name) const;
  void put(const std::string& name, std::string_view value);

 private:
  mutable std::mutex mu_;
  std::map<std::string, qv_core::SecretBytes> entries_;
};

// Captures every log record (all levels) while alive.
class LogCapture {
 public:
  struct Line {
    qv_core::log::Level level;
    std::string target;
    std::string message;
    std::map<std::string, std::string> fields;  // values rendered as text
  };

  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const;
  // Lines with this message (and level, when given).
  std::vector<Line> find(std::string_view message, std::optional<qv_core::log::Level> level = {}) const;
  std::size_t count(std::string_view message) const { return find(message).size(); }
  // True when any message or field value contains needle.
  bool contains_text(std::string_view needle) const;

 private:
  class CaptureSink;
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<qv_core::log::Sink> previous_;
};

}  // namespace qv_testing
