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

// Hands out the queued samples in order, then the last one again.
class QueuedInputProbe final : public qv_platform::IdleTimeProbe, public qv_platform::ActivitySampleProbe {
 public:
  explicit QueuedInputProbe(std::vector<qv_platform::ActivitySample> samples = {})
      : samples_(samples.begin(), samples.end()) {}
  std::optional<std::chrono::milliseconds> idle_time() override { return next().idle; }
  std::optional<qv_platform::ActivitySample> cursor_position() override { return next(); }
  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::thread::id last_thread() const {
    std::lock_guard lock(mu_);
    return last_thread_;
  }

 private:
  qv_platform::ActivitySample next() {
    std::lock_guard lock(mu_);
    ++calls_;
    last_thread_ = std::this_thread::get_id();
    if (samples_.empty()) return {};
    auto s = samples_.front();
    if (samples_.size() > 1) samples_.pop_front();
    return s;
  }
  mutable std::mutex mu_;
  std::deque<qv_platform::ActivitySample> samples_;
  int calls_ = 0;
  std::thread::id last_thread_;
};

}  // namespace qv_testing
