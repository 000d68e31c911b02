#pragma once

// The sync kicker: an immediate sync run whenever the persistence bridge has
// queued a sign-in, sign-out or timer event, with wake-ups that arrive while
// a run is going folded into one further run.

#include <atomic>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "qv_core/ports.hpp"
#include "qv_sync/engine.hpp"

namespace qv_agentd::sync_kicker {

inline constexpr std::string_view kTrigger = "immediate";

// A wake-up signal that stores at most one wake-up: waking it while the
// kicker waits releases the kicker; waking it while the kicker is busy leaves
// one stored wake-up however often it is woken, and the next wait takes it at
// once. Carries no data. Any thread may wake it.
class KickerNotification {
 public:
  // The executor of the agent's runtime. A wait still pending when that
  // runtime shuts down is dropped with it; the notification must not outlive
  // the runtime's io_context.
  explicit KickerNotification(const boost::asio::any_io_executor& executor);
  KickerNotification(const KickerNotification&) = delete;
  KickerNotification& operator=(const KickerNotification&) = delete;

  // Never waits.
  void wake() noexcept;
  // Completes with true when woken (at once when a wake-up is stored); false
  // only when the wait was cancelled.
  qv_core::Task<bool> wait();
  // Takes a stored wake-up without waiting; false when none was stored.
  bool try_take() noexcept;
  // For the orderly stop: a waiting kicker ends, a busy one ends after its
  // run, and later wake-ups are ignored.
  void close() noexcept;
  bool closed() const noexcept { return closed_.load(); }

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  Channel channel_;
  std::atomic<bool> closed_{false};
};

// For ever: wait for a wake-up, run SyncEngine::sync_now("immediate") and
// await it; a failed run is logged ("immediate sync failed; the next
// scheduled sync will retry") and the loop goes on. Returns when a wait is
// cancelled or the notification is closed (the orderly stop).
qv_core::Task<void> run(std::shared_ptr<KickerNotification> notification,
                        std::shared_ptr<qv_sync::engine::SyncEngine> engine);

}  // namespace qv_agentd::sync_kicker
