#pragma once

// An io_context with worker threads, like the agent's runtime, for tests that
// run coroutines to their end.

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "qv_core/ports.hpp"  // Task

namespace qv_testing {

class Runner {
 public:
  explicit Runner(unsigned threads = 4)
      : io_(static_cast<int>(threads)), guard_(boost::asio::make_work_guard(io_)) {
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { io_.run(); });
  }
  ~Runner() { stop(); }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Stops the workers; work not yet done is dropped.
  void stop() {
    if (workers_.empty()) return;
    guard_.reset();
    io_.stop();
    for (auto& w : workers_) w.join();
    workers_.clear();
  }

  // Starts the task now; the future completes with its result.
  template <typename T>
  std::future<T> start(qv_core::Task<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
  }

  // Runs the task to its end. A task that does not end within the limit
  // fails the test (a hang is a fault, never a figure).
  template <typename T>
  T run(qv_core::Task<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto done = start(std::move(task));
    if (done.wait_for(limit) != std::future_status::ready) throw std::runtime_error("the task did not end");
    return done.get();
  }

  void detach(qv_core::Task<void> task) { boost::asio::co_spawn(io_, std::move(task), boost::asio::detached); }

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> workers_;
};

// Runs the coroutine on an io_context with `threads` workers. Gives up after
// `deadline` (a deadlock): the test fails and the context is stopped.
inline bool run_threaded(unsigned threads, std::chrono::seconds deadline,
                         std::function<qv_core::Task<void>(boost::asio::io_context&)> make_task) {
  boost::asio::io_context io(static_cast<int>(threads));
  auto done = boost::asio::co_spawn(io, make_task(io), boost::asio::use_future);
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&] { io.run(); });
  bool finished = done.wait_for(deadline) == std::future_status::ready;
  if (!finished) {
    ADD_FAILURE() << "no progress within " << deadline.count() << " s: deadlock";
    io.stop();
  }
  for (auto& w : workers) w.join();
  if (finished) done.get();
  return finished;
}

}  // namespace qv_testing
