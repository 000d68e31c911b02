/*
 * Turns each probe reading of idle time into at most one idle_status observation, and tracks how
 * long input has stayed unreadable after it was once read. collect runs the probe through
 * run_probe and passes whether a reading came back to note_reading, which keeps its state under
 * mu_. When note_reading returns a time away, collect awaits on_input_lost_ before building any
 * observation. A stopped run returns before note_reading, so a stop neither starts nor extends the
 * away count.
 */
#include "qv_collectors/idle.hpp"

#include <algorithm>

#include "qv_collectors/observe.hpp"

namespace qv_collectors::idle {

using qv_core::ports::collector::Capability;

qv_core::model::IdleStatus idle_status(std::chrono::milliseconds idle, std::chrono::milliseconds threshold) {
  // Only the reported duration is clamped to zero; the idle flag compares the raw value, so an
  // idle of -5 ms with a threshold of 0 ms gives not idle and 0 ms.
  const auto ms = std::max<std::chrono::milliseconds::rep>(idle.count(), 0);
  return qv_core::model::IdleStatus{
      idle >= threshold, qv_core::WallDuration::from_millis(static_cast<std::uint64_t>(ms))};
}

IdleCollector::IdleCollector(std::shared_ptr<qv_platform::IdleTimeProbe> probe,
                             std::shared_ptr<const qv_core::ports::Clock> clock, qv_core::DeviceId device_id,
                             std::chrono::milliseconds threshold, ProbeWork work, InputLostReport on_input_lost)
    : manifest_{qv_core::Uuid::new_v7(),
                "Idle Detection",
                "Records whether the user is currently idle, based on input inactivity.",
                {0, 1, 0, {}, {}},
                {Capability::InputActivityDetection}},
      probe_(std::move(probe)),
      clock_(std::move(clock)),
      device_id_(device_id),
      threshold_(threshold),
      work_(std::move(work)),
      on_input_lost_(std::move(on_input_lost)) {}

qv_core::Task<qv_core::Result<std::vector<qv_core::model::Observation>>> IdleCollector::collect() {
  auto read = [probe = probe_] { return probe->idle_time(); };
  const auto idle = co_await run_probe(work_, std::move(read));
  std::vector<qv_core::model::Observation> out;
  if (!idle) co_return out;  // stopped: nothing was read either way
  if (const auto away = note_reading(idle->has_value(), clock_->now()); away && on_input_lost_) {
    co_await on_input_lost_(*away);
  }
  // A run that has just reported away time always returns here, since note_reading returns a time
  // away only for a run without a reading.
  if (!*idle) co_return out;
  out.push_back(make_observation(manifest_, device_id_, *clock_, idle_status(**idle, threshold_)));
  co_return out;
}

std::optional<qv_core::WallDuration> IdleCollector::note_reading(bool read, qv_core::Timestamp now) {
  std::lock_guard lock(mu_);
  if (read) {
    ever_read_ = true;
    unread_at_.reset();
    unread_for_ = {};
    return std::nullopt;
  }
  if (!ever_read_) return std::nullopt;
  // Counted from the first run that found it unreadable: a reading that
  // could not be taken says nothing of the time before it.
  if (unread_at_) {
    const std::int64_t step = now.nanos_since_saturating(*unread_at_);
    constexpr auto kLongest = std::chrono::duration_cast<std::chrono::nanoseconds>(kLongestUnreadStep).count();
    // Gaps that are zero, negative or longer than kLongestUnreadStep add nothing, yet they still
    // move unread_at_ on. For example, unreadable runs at 0, 30, 200 and 230 s add 30 + 0 + 30 =
    // 60 s.
    if (step > 0 && step <= kLongest) {
      unread_for_ = unread_for_.saturating_add(qv_core::WallDuration::from_nanos(static_cast<std::uint64_t>(step)));
    }
  }
  unread_at_ = now;
  const auto threshold_ms = static_cast<std::uint64_t>(std::max<std::chrono::milliseconds::rep>(threshold_.count(), 0));
  if (unread_for_ < qv_core::WallDuration::from_millis(threshold_ms)) return std::nullopt;
  // Reported once; the count starts again at the next unreadable run, so
  // after a resume another threshold of tracked time must pass.
  const auto away = unread_for_;
  unread_at_.reset();
  unread_for_ = {};
  return away;
}

}  // namespace qv_collectors::idle
