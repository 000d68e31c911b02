#include "qv_collectors/activity_level.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qv_collectors/observe.hpp"

namespace qv_collectors::activity_level {

namespace asio = boost::asio;
using qv_core::ports::collector::Capability;

namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// Longest gap above this many whole seconds means the user was away.
constexpr std::uint32_t kAwayAfterSecs = 179;
constexpr double kActiveRatio = 0.2;
constexpr double kSyntheticDistancePx = 4000.0;

std::uint64_t round_to_u64(double value) {
  if (!(value > 0.0)) return 0;  // also NaN
  const double rounded = std::round(value);
  // 2^64 as a double; anything at or above it saturates.
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

}  // namespace

std::uint32_t sample_count(std::chrono::milliseconds window, std::chrono::milliseconds sample_interval) {
  if (sample_interval.count() <= 0) return 1;
  const double n = std::floor(static_cast<double>(window.count()) / static_cast<double>(sample_interval.count()));
  if (!(n >= 1.0)) return 1;
  if (n >= static_cast<double>(kU32Max)) return kU32Max;
  return static_cast<std::uint32_t>(n);
}

void ActivityTally::add(const qv_platform::ActivitySample& sample) {
  if (total_samples_ < kU32Max) ++total_samples_;
  const bool active = sample.idle < sample_interval_;
  if (active) {
    if (active_samples_ < kU32Max) ++active_samples_;
    if (!previous_active_ && input_bursts_ < kU32Max) ++input_bursts_;
  }
  previous_active_ = active;
  longest_idle_ = std::max(longest_idle_, sample.idle);
  if (previous_position_) {
    // In 64 bits: the difference of two 32-bit coordinates may not fit 32.
    const auto dx = static_cast<std::int64_t>(sample.x) - previous_position_->first;
    const auto dy = static_cast<std::int64_t>(sample.y) - previous_position_->second;
    distance_ += std::hypot(static_cast<double>(dx), static_cast<double>(dy));
  }
  previous_position_ = std::pair{sample.x, sample.y};
}

qv_core::model::ActivityLevel ActivityTally::payload() const {
  qv_core::model::ActivityLevel out;
  out.active_samples = active_samples_;
  out.total_samples = total_samples_;
  out.input_bursts = input_bursts_;
  const double ratio =
      total_samples_ == 0 ? 0.0 : static_cast<double>(active_samples_) / static_cast<double>(total_samples_);
  out.score_percent =
      total_samples_ == 0 ? 0 : static_cast<std::uint8_t>(std::clamp(std::round(ratio * 100.0), 0.0, 100.0));
  out.mouse_distance_px = round_to_u64(distance_);
  const auto gap_secs = std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(longest_idle_).count(), 0);
  out.longest_gap_secs = gap_secs > kU32Max ? kU32Max : static_cast<std::uint32_t>(gap_secs);
  if (out.longest_gap_secs > kAwayAfterSecs) {
    out.engagement = qv_core::model::Engagement::Away;
  } else if (total_samples_ != 0 && ratio >= kActiveRatio) {
    out.engagement = qv_core::model::Engagement::Active;
  } else {
    out.engagement = qv_core::model::Engagement::Passive;
  }
  const bool little_activity = total_samples_ == 0 || ratio < kActiveRatio;
  out.synthetic_input_suspected = distance_ >= kSyntheticDistancePx && little_activity && input_bursts_ < 2;
  return out;
}

ActivityLevelCollector::ActivityLevelCollector(std::shared_ptr<qv_platform::ActivitySampleProbe> probe,
                                               std::shared_ptr<const qv_core::ports::Clock> clock,
                                               qv_core::DeviceId device_id, std::chrono::milliseconds window,
                                               std::chrono::milliseconds sample_interval, ProbeWork work)
    : manifest_{qv_core::Uuid::new_v7(),
                "Activity Level",
                "Records an activity-level score from input recency and cursor movement, sampled across each "
                "collection window.",
                {0, 1, 0, {}, {}},
                {Capability::InputActivityDetection}},
      probe_(std::move(probe)),
      clock_(std::move(clock)),
      device_id_(device_id),
      window_(window),
      sample_interval_(sample_interval),
      work_(std::move(work)) {}

qv_core::Task<qv_core::Result<std::vector<qv_core::model::Observation>>> ActivityLevelCollector::collect() {
  std::vector<qv_core::model::Observation> out;
  const std::uint32_t total = sample_count(window_, sample_interval_);
  ActivityTally tally(sample_interval_);
  const auto executor = co_await asio::this_coro::executor;
  auto wait = std::make_shared<asio::steady_timer>(executor);
  // A stop ends the wait between samples too; the timer is only touched on
  // this coroutine's executor.
  const auto stop = work_.cancel->on_cancel([wait, executor] { asio::post(executor, [wait] { wait->cancel(); }); });
  const auto read = [probe = probe_] { return probe->cursor_position(); };
  for (std::uint32_t i = 0; i < total; ++i) {
    if (work_.cancel->cancelled()) co_return out;
    const auto sample = co_await run_probe(work_, read);
    if (work_.cancel->cancelled()) co_return out;
    if (sample && *sample) tally.add(**sample);
    if (i + 1 < total) {
      // An async wait: the window costs a task, not a thread.
      wait->expires_after(sample_interval_);
      auto [ec] = co_await wait->async_wait(asio::as_tuple(asio::use_awaitable));
      qv_core::ignore_status(ec, "a cancelled wait is the stop, seen at the top of the loop");
    }
  }
  if (tally.samples() == 0) co_return out;
  out.push_back(make_observation(manifest_, device_id_, *clock_, tally.payload()));
  co_return out;
}

}  // namespace qv_collectors::activity_level
