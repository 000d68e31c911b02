#pragma once

// The three bridges from the event bus to the rest of the agent:
// - persistence (the name its log lines go by; it persists nothing any more):
//   only wakes the sync kicker after a sign-in, sign-out or timer event.
//   Every envelope on the bus is already in the outbox (with its
//   observation, for a recorded one): the producers commit it before they
//   publish it, so a lagging subscriber can never cost an event its place in
//   the outbox, and nothing is queued twice;
// - idle watchdog: hands idle-status observations to the idle auto-pause;
// - screenshot activity: counts screenshot observations for the dashboard.
//
// Each bridge is started in two steps: subscribe (awaited during start-up,
// before anything publishes, so no early event is missed), then run with that
// subscription as a detached task. Envelopes are handled one at a time, every
// awaited step finished before the next is read. A failed step is logged and
// the bridge goes on; run ends only when the bus has shut down.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "qv_app/idle_watchdog.hpp"
#include "qv_core/event.hpp"
#include "qv_core/ports.hpp"
#include "sync_kicker.hpp"

namespace qv_agentd {

using SubscriptionPtr = std::unique_ptr<qv_core::ports::EventSubscription>;

namespace persistence_bridge {

inline constexpr std::string_view kLogTarget = "qv_agentd::persistence_bridge";

// Sign-in, sign-out and the four timer events wake the kicker.
bool wakes_kicker(qv_core::event::EventKind kind);

// Every kind. A refused subscription is logged (ERROR) and gives nullptr.
qv_core::Task<SubscriptionPtr> subscribe(qv_core::ports::EventSubscriber& subscriber);

// Returns at once for a nullptr subscription; otherwise runs until the bus
// has shut down (INFO "persistence bridge stopped: event bus has shut down").
qv_core::Task<void> run(SubscriptionPtr subscription, std::shared_ptr<qv_core::OneSlotNotification> kicker);

// Wakes the kicker when the envelope is of a waking kind.
void wake_kicker_for(const qv_core::event::EventEnvelope& envelope, qv_core::OneSlotNotification& kicker);

}  // namespace persistence_bridge

namespace idle_watchdog_bridge {

inline constexpr std::string_view kLogTarget = "qv_agentd::idle_watchdog_bridge";

// ObservationRecorded only; a refused subscription is logged and gives nullptr.
qv_core::Task<SubscriptionPtr> subscribe(qv_core::ports::EventSubscriber& subscriber);

// Hands every idle-status observation to IdleWatchdog::on_idle (which acts
// only on is_idle) and waits for it; other observations are ignored.
qv_core::Task<void> run(SubscriptionPtr subscription,
                        std::shared_ptr<qv_app::idle_watchdog::IdleWatchdog> watchdog);

}  // namespace idle_watchdog_bridge

namespace screenshot_activity_bridge {

inline constexpr std::string_view kLogTarget = "qv_agentd::screenshot_activity_bridge";

using ScreenshotCounter = std::atomic<std::uint64_t>;

// ObservationRecorded only; a refused subscription is logged and gives nullptr.
qv_core::Task<SubscriptionPtr> subscribe(qv_core::ports::EventSubscriber& subscriber);

// Adds 1 to the counter for every screenshot observation.
qv_core::Task<void> run(SubscriptionPtr subscription, std::shared_ptr<ScreenshotCounter> counter);

}  // namespace screenshot_activity_bridge

}  // namespace qv_agentd
