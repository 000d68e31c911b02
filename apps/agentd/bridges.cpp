/*
 * Runs three bridges that each hold an event-bus subscription and loop on next() until it yields
 * null, which they log once at info as the bus shutting down. subscribe_to does the shared
 * subscribe step: on failure it logs an error and returns a null subscription, and each run
 * returns at once on null, so a failed subscribe leaves that bridge inactive. The persistence
 * bridge subscribes with an empty kind list and filters with wakes_kicker to wake the sync kicker.
 * The idle watchdog bridge passes idle observations to the watchdog, and the screenshot bridge
 * counts screenshot observations.
 */
#include "bridges.hpp"

#include <string>
#include <variant>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qv_core/log.hpp"

namespace qv_agentd {

namespace asio = boost::asio;
namespace ev = qv_core::event;
using qv_core::Task;
using qv_core::ports::EventSubscriber;

namespace {

// What each bridge says when it cannot subscribe and when the bus is gone.
struct BridgeTexts {
  std::string_view target;
  std::string_view subscribe_failed;
  std::string_view stopped;
};

constexpr BridgeTexts kPersistence{
    persistence_bridge::kLogTarget,
    "persistence bridge failed to subscribe to the event bus; no events will be persisted",
    "persistence bridge stopped: event bus has shut down"};
constexpr BridgeTexts kIdleWatchdog{
    idle_watchdog_bridge::kLogTarget,
    "idle watchdog bridge failed to subscribe to the event bus; idle auto-pause will never fire",
    "idle watchdog bridge stopped: event bus has shut down"};
constexpr BridgeTexts kScreenshotActivity{
    screenshot_activity_bridge::kLogTarget,
    "screenshot activity bridge failed to subscribe to the event bus; the \"screenshot taken\" notification will "
    "never fire",
    "screenshot activity bridge stopped: event bus has shut down"};

Task<SubscriptionPtr> subscribe_to(EventSubscriber& subscriber, std::vector<ev::EventKind> kinds,
                                   const BridgeTexts& texts) {
  auto subscribed = co_await subscriber.subscribe(std::move(kinds));
  if (!subscribed) {
    const std::string error = subscribed.error().display();
    qv_core::log::error(texts.target, texts.subscribe_failed, {{"error", error}});
    co_return nullptr;
  }
  co_return std::move(*subscribed);
}

void log_stopped(const BridgeTexts& texts) { qv_core::log::info(texts.target, texts.stopped); }

// Null for any event that is not an ObservationRecorded, so callers skip such events with one
// check.
const qv_core::model::Observation* observation_of(const ev::EventEnvelope& envelope) {
  const auto* recorded = std::get_if<ev::ObservationRecorded>(&envelope.event);
  return recorded ? &recorded->observation : nullptr;
}

}  // namespace

// ---- persistence bridge: the sync kicker's wake-ups ----

namespace persistence_bridge {

// Login, logout and the four timer state changes wake the kicker; every other kind is ignored.
bool wakes_kicker(ev::EventKind kind) {
  switch (kind) {
    case ev::EventKind::UserLoggedIn:
    case ev::EventKind::UserLoggedOut:
    case ev::EventKind::TimerStarted:
    case ev::EventKind::TimerPaused:
    case ev::EventKind::TimerResumed:
    case ev::EventKind::TimerStopped:
      return true;
    default:
      return false;
  }
}

Task<SubscriptionPtr> subscribe(EventSubscriber& subscriber) {
  return subscribe_to(subscriber, {}, kPersistence);
}

void wake_kicker_for(const ev::EventEnvelope& envelope, qv_core::OneSlotNotification& kicker) {
  if (wakes_kicker(envelope.kind())) kicker.wake();
}

Task<void> run(SubscriptionPtr subscription, std::shared_ptr<qv_core::OneSlotNotification> kicker) {
  // A null subscription means subscribing already failed and was logged.
  if (!subscription) co_return;
  for (;;) {
    const qv_core::ports::EnvelopePtr envelope = co_await subscription->next();
    if (!envelope) break;
    wake_kicker_for(*envelope, *kicker);
  }
  log_stopped(kPersistence);
}

}  // namespace persistence_bridge

// ---- idle watchdog bridge ----

namespace idle_watchdog_bridge {

Task<SubscriptionPtr> subscribe(EventSubscriber& subscriber) {
  return subscribe_to(subscriber, {ev::EventKind::ObservationRecorded}, kIdleWatchdog);
}

Task<void> run(SubscriptionPtr subscription, std::shared_ptr<qv_app::idle_watchdog::IdleWatchdog> watchdog) {
  if (!subscription) co_return;
  for (;;) {
    const qv_core::ports::EnvelopePtr envelope = co_await subscription->next();
    if (!envelope) break;
    // Events without an observation, or with a payload other than IdleStatus, are skipped.
    const auto* observation = observation_of(*envelope);
    if (!observation) continue;
    const auto* idle = std::get_if<qv_core::model::IdleStatus>(&observation->payload);
    if (!idle) continue;
    // Whether the user counts as idle was decided by the idle collector; the
    // watchdog acts only on is_idle and does the rest under its own lock.
    // A stop waits for this step: the pauses it makes commit whole, and the
    // bridge ends at its next wait for an event.
    auto step = watchdog->on_idle(idle->is_idle, idle->duration_idle);
    // The empty cancellation slot detaches the spawned step from this coroutine's cancellation, so
    // the awaited co_spawn runs the step to completion.
    auto shielded = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
    auto ex = co_await asio::this_coro::executor;
    co_await asio::co_spawn(ex, std::move(step), shielded);
  }
  log_stopped(kIdleWatchdog);
}

}  // namespace idle_watchdog_bridge

// ---- screenshot activity bridge ----

namespace screenshot_activity_bridge {

Task<SubscriptionPtr> subscribe(EventSubscriber& subscriber) {
  return subscribe_to(subscriber, {ev::EventKind::ObservationRecorded}, kScreenshotActivity);
}

Task<void> run(SubscriptionPtr subscription, std::shared_ptr<ScreenshotCounter> counter) {
  if (!subscription) co_return;
  for (;;) {
    const qv_core::ports::EnvelopePtr envelope = co_await subscription->next();
    if (!envelope) break;
    const auto* observation = observation_of(*envelope);
    // Each screenshot observation adds one; every other payload and every non-observation event
    // leaves the count as it is.
    if (observation && std::holds_alternative<qv_core::model::Screenshot>(observation->payload)) {
      counter->fetch_add(1, std::memory_order_relaxed);
    }
  }
  log_stopped(kScreenshotActivity);
}

}  // namespace screenshot_activity_bridge

}  // namespace qv_agentd
