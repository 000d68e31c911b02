#pragma once

// Runs periodic work. Every job handed to the scheduler gets a task of its
// own: the job runs at once, then again after the delay its schedule asks
// for, counted from the END of the previous run, so runs of one job never
// overlap and a long run pushes the later ones back. A failed run (an error
// or an exception) is logged and changes nothing in the schedule.
//
// Stopping (the agent's shutdown):
//   1. JobHandle::request_stop() on every job, in any order. It never blocks
//      and may be called from any thread. A job waiting for its next run ends
//      at once; a run in progress is finished first (the job itself is told
//      through ScheduledJob::request_stop, and may end the run early at a safe
//      point); no run starts after it.
//   2. co_await JobHandle::wait_ended() on each, in the order they were
//      spawned. Any number of callers may wait; once ended it returns at once.
// JobHandle::shutdown() does both for one job; shutdown_in_order() does the
// whole protocol for a list of handles.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "qv_core/ports.hpp"
#include "qv_core/random.hpp"
#include "qv_core/time.hpp"

namespace qv_scheduler {

namespace detail {
struct JobState;
}  // namespace detail

inline constexpr std::string_view kLogTarget = "qv_scheduler";

// Draws a number in [0, bound]; qv_core::random_up_to in the agent.
using qv_core::RandomSource;

// The wait after a run: nullopt for Once; the interval for Every; for
// Jittered `every` plus a whole number of milliseconds from 0 to `jitter`
// (both included), drawn anew each time. A zero jitter draws nothing, a
// failing source adds nothing, and the sum saturates.
std::optional<qv_core::WallDuration> delay_after_run(const qv_core::ports::scheduler::JobSchedule& schedule,
                                                     RandomSource draw);

// One spawned job; copies share it. An empty handle (default-constructed)
// does nothing and counts as ended.
class JobHandle {
 public:
  JobHandle() = default;

  // The job's name when it was spawned.
  const std::string& name() const;
  // Asks the job's task to end (see the stop protocol above). Idempotent.
  void request_stop() const noexcept;
  // Until the job's task has ended, however it ended.
  qv_core::Task<void> wait_ended() const;
  // request_stop(), then wait_ended().
  qv_core::Task<void> shutdown() const;
  bool ended() const noexcept;

 private:
  friend class Scheduler;
  explicit JobHandle(std::shared_ptr<detail::JobState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::JobState> state_;
};

class Scheduler {
 public:
  // Jobs' tasks run on executor (each on a strand of its own). draw gives the
  // Jittered extra delay; tests may pass their own source.
  explicit Scheduler(boost::asio::any_io_executor executor, RandomSource draw = nullptr);

  // Starts the job's task and returns at once, without waiting for the first
  // run and without logging.
  JobHandle spawn(std::shared_ptr<qv_core::ports::ScheduledJob> job) const;

 private:
  boost::asio::any_io_executor executor_;
  RandomSource draw_;
};

// Asks every job to stop, then waits for each in the given (spawn) order.
qv_core::Task<void> shutdown_in_order(std::vector<JobHandle> handles);

}  // namespace qv_scheduler
