#include "qv_scheduler/scheduler.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qv_core/log.hpp"
#include "qv_core/overloaded.hpp"
#include "qv_core/random.hpp"
#include "qv_core/error.hpp"

namespace qv_scheduler {

using qv_core::Task;
using qv_core::WallDuration;
namespace sched = qv_core::ports::scheduler;
namespace log = qv_core::log;

namespace detail {

// What a job's task and its handles share.
struct JobState {
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;
  // Closed when the task ends: every receive, pending or later, then
  // completes at once. It never carries a message.
  using EndSignal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  JobState(std::shared_ptr<qv_core::ports::ScheduledJob> j, const boost::asio::any_io_executor& ex)
      : job(std::move(j)), name(job->name()), strand(boost::asio::make_strand(ex)), timer(strand), end_signal(ex, 0) {}

  std::shared_ptr<qv_core::ports::ScheduledJob> job;
  const std::string name;
  // The task runs on the strand; request_stop cancels the timer through it,
  // so the timer is only ever touched there.
  Strand strand;
  boost::asio::steady_timer timer;
  EndSignal end_signal;
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
};

}  // namespace detail

namespace {

using detail::JobState;

std::chrono::steady_clock::time_point deadline_after(WallDuration delay) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  const auto wait = delay.to_chrono<Clock::rep, Clock::period>();
  // A delay beyond the clock's range waits "for ever" instead of wrapping.
  if (wait >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + wait;
}

// One run, never interrupted. A failure or an exception is one WARN line and
// changes nothing else: background work never stops for good.
Task<void> run_once(qv_core::ports::ScheduledJob& job) {
  std::string error;
  try {
    auto result = co_await job.run();
    if (result) co_return;
    error = result.error().display();
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown exception";
  }
  log::warn(kLogTarget, "scheduled job run failed", {{"job", job.name()}, {"error", error}});
}

void log_cancelled(const JobState& state) {
  log::debug(kLogTarget, "scheduled job cancelled", {{"job", state.job->name()}});
}

Task<void> job_task(std::shared_ptr<JobState> state, RandomSource draw) {
  for (;;) {
    // A job told to stop before it ever ran does not start now.
    if (state->stop.load()) {
      log_cancelled(*state);
      co_return;
    }
    co_await run_once(*state->job);
    // Asked anew after every run: a job may change its schedule.
    const auto delay = delay_after_run(state->job->schedule(), draw);
    if (!delay) co_return;
    // Checked and armed with no suspension in between, on the strand where
    // request_stop's cancel also runs: a stop is either seen here or cancels
    // the wait.
    if (state->stop.load()) {
      log_cancelled(*state);
      co_return;
    }
    state->timer.expires_at(deadline_after(*delay));
    boost::system::error_code ec;
    co_await state->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (state->stop.load()) {
      log_cancelled(*state);
      co_return;
    }
  }
}

void stop_job(const std::shared_ptr<JobState>& state) noexcept {
  if (!state || state->stop.exchange(true)) return;
  state->job->request_stop();
  try {
    boost::asio::post(state->strand, [state] { state->timer.cancel(); });
  } catch (...) {
    // Out of memory: the task still sees the flag when its wait ends.
  }
}

Task<void> wait_for_end(std::shared_ptr<JobState> state) {
  if (!state) co_return;
  auto [ec] = co_await state->end_signal.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  qv_core::ignore_status(ec, "always \"closed\": the end is the only signal");
}

Task<void> stop_and_wait(std::shared_ptr<JobState> state) {
  stop_job(state);
  co_await wait_for_end(state);
}

}  // namespace

std::optional<WallDuration> delay_after_run(const sched::JobSchedule& schedule, RandomSource draw) {
  if (draw == nullptr) draw = &qv_core::random_up_to;
  return std::visit(qv_core::overloaded{
                        [](const sched::Once&) -> std::optional<WallDuration> { return std::nullopt; },
                        [](const sched::Every& e) -> std::optional<WallDuration> { return e.interval; },
                        [draw](const sched::Jittered& j) -> std::optional<WallDuration> {
                          return j.every.saturating_add(qv_core::draw_jitter(j.jitter, draw));
                        },
                    },
                    schedule);
}

Scheduler::Scheduler(boost::asio::any_io_executor executor, RandomSource draw)
    : executor_(std::move(executor)), draw_(draw == nullptr ? &qv_core::random_up_to : draw) {}

JobHandle Scheduler::spawn(std::shared_ptr<qv_core::ports::ScheduledJob> job) const {
  auto state = std::make_shared<JobState>(std::move(job), executor_);
  boost::asio::co_spawn(state->strand, job_task(state, draw_), [state](std::exception_ptr) {
    // However the task ended (an exception out of schedule() included), it
    // has ended: release every waiter.
    state->ended.store(true);
    state->end_signal.close();
  });
  return JobHandle(std::move(state));
}

const std::string& JobHandle::name() const {
  static const std::string none;
  return state_ ? state_->name : none;
}

void JobHandle::request_stop() const noexcept { stop_job(state_); }

// The state is taken by value: a task's body runs only once it is awaited,
// and the handle it was made from may be gone by then.
Task<void> JobHandle::wait_ended() const { return wait_for_end(state_); }

Task<void> JobHandle::shutdown() const { return stop_and_wait(state_); }

bool JobHandle::ended() const noexcept { return !state_ || state_->ended.load(); }

Task<void> shutdown_in_order(std::vector<JobHandle> handles) {
  for (const JobHandle& h : handles) h.request_stop();
  for (const JobHandle& h : handles) co_await h.wait_ended();
}

}  // namespace qv_scheduler
