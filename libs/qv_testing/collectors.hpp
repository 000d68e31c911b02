#pragma once

// Doubles for collection: a collector that answers what the test scripts, a
// gate that is a switch, and probes that hand out fixed or queued readings.

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qv_core/async/one_slot_notification.hpp"
#include "qv_core/ports.hpp"
#include "qv_platform/probes.hpp"

namespace qv_testing {

// answer() is called once per collect (on the collecting task); it may throw.
class ScriptedCollector final : public qv_core::ports::Collector {
 public:
  using Answer = std::function<qv_core::Result<std::vector<qv_core::model::Observation>>()>;

  explicit ScriptedCollector(std::string name, Answer answer,
                             std::vector<qv_core::ports::collector::Capability> capabilities = {})
      : answer_(std::move(answer)) {
    manifest_.id = qv_core::Uuid::new_v7();
    manifest_.name = std::move(name);
    manifest_.description = "scripted";
    manifest_.version = {0, 1, 0, {}, {}};
    manifest_.capabilities = std::move(capabilities);
  }

  const qv_core::ports::collector::CollectorManifest& manifest() const override { return manifest_; }
  qv_core::Task<qv_core::Result<std::vector<qv_core::model::Observation>>> collect() override {
    ++calls;
    co_return answer_();
  }

  std::atomic<int> calls{0};

 private:
  qv_core::ports::collector::CollectorManifest manifest_;
  Answer answer_;
};

class SwitchGate final : public qv_core::ports::CollectionGate {
 public:
  explicit SwitchGate(bool initially_open = true) : open(initially_open) {}
  qv_core::Task<bool> is_open() override { co_return open.load(); }
  std::atomic<bool> open;
};

// A sign-in that the test begins and ends. Every sign-in has a mark of its
// own; ending one wakes the collections waiting on it, and what lands after
// that is refused, as with the agent's session.
class SignInSwitch final : public qv_core::ports::SignInScope {
 public:
  explicit SignInSwitch(bool signed_in = true) : signed_in_(signed_in) {}

  std::optional<Mark> sign_in_mark() const override {
    std::lock_guard lock(mu_);
    if (!signed_in_) return std::nullopt;
    return mark_;
  }
  void wake_when_ended(Mark mark, std::weak_ptr<qv_core::OneSlotNotification> waiter) override {
    {
      std::lock_guard lock(mu_);
      if (signed_in_ && mark == mark_) {
        waiters_.push_back(std::move(waiter));
        return;
      }
    }
    if (auto alive = waiter.lock()) alive->wake();
  }
  qv_core::Task<bool> while_signed_in(Mark mark, std::function<qv_core::Task<void>()> land) override {
    if (sign_in_mark() != mark) co_return false;
    co_await land();
    co_return true;
  }

  // A new sign-in; the one before, if any, has ended.
  void sign_in() { end(true); }
  void sign_out() { end(false); }
  // Collections waiting for the current sign-in to end (their waits alive).
  std::size_t waiting() const {
    std::lock_guard lock(mu_);
    std::size_t alive = 0;
    for (const auto& w : waiters_) alive += w.expired() ? 0 : 1;
    return alive;
  }

 private:
  void end(bool signed_in_next) {
    std::vector<std::weak_ptr<qv_core::OneSlotNotification>> ended;
    {
      std::lock_guard lock(mu_);
      signed_in_ = signed_in_next;
      ++mark_;
      ended.swap(waiters_);
    }
    for (const auto& w : ended) {
      if (auto alive = w.lock()) alive->wake();
    }
  }

  mutable std::mutex mu_;
  bool signed_in_;
  Mark mark_ = 1;
  std::vector<std::weak_ptr<qv_core::OneSlotNotification>> waiters_;
};

class FakeFocusedWindowProbe final : public qv_platform::FocusedWindowProbe {
 public:
  std::optional<qv_platform::FocusedWindow> focused_window() override {
    std::lock_guard lock(mu);
    last_thread = std::this_thread::get_id();
    return window;
  }
  std::mutex mu;
  std::optional<qv_platform::FocusedWindow> window;
  std::thread::id last_thread;
};

// Hands out the queued readings in order, then the last one again; a none
// is a reading that could not be taken, and so is every reading of a probe
// with nothing queued (no display).
class QueuedInputProbe final : public qv_platform::IdleTimeProbe, public qv_platform::ActivitySampleProbe {
 public:
  using Reading = std::optional<qv_platform::ActivitySample>;
  QueuedInputProbe() = default;
  explicit QueuedInputProbe(std::vector<Reading> readings) : readings_(readings.begin(), readings.end()) {}
  explicit QueuedInputProbe(const std::vector<qv_platform::ActivitySample>& samples)
      : readings_(samples.begin(), samples.end()) {}
  std::optional<std::chrono::milliseconds> idle_time() override {
    auto r = next();
    if (!r) return std::nullopt;
    return r->idle;
  }
  Reading cursor_position() override { return next(); }
  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::thread::id last_thread() const {
    std::lock_guard lock(mu_);
    return last_thread_;
  }

 private:
  Reading next() {
    std::lock_guard lock(mu_);
    ++calls_;
    last_thread_ = std::this_thread::get_id();
    if (readings_.empty()) return std::nullopt;
    auto r = readings_.front();
    if (readings_.size() > 1) readings_.pop_front();
    return r;
  }
  mutable std::mutex mu_;
  std::deque<Reading> readings_;
  int calls_ = 0;
  std::thread::id last_thread_;
};

}  // namespace qv_testing
