#pragma once

// The sync kicker: an immediate sync run whenever a sign-in, sign-out or
// timer event has reached the outbox (the persistence bridge wakes it), with
// wake-ups that arrive while a run is going folded into one further run.

#include <memory>
#include <string_view>

#include "qv_core/async/one_slot_notification.hpp"
#include "qv_core/ports.hpp"
#include "qv_sync/engine.hpp"

namespace qv_agentd::sync_kicker {

inline constexpr std::string_view kTrigger = "immediate";

// For ever: wait for a wake-up, run SyncEngine::sync_now("immediate") and
// await it; a failed run is logged ("immediate sync failed; the next
// scheduled sync will retry") and the loop goes on. Returns when a wait is
// cancelled or the notification is closed (the orderly stop).
qv_core::Task<void> run(std::shared_ptr<qv_core::OneSlotNotification> notification,
                        std::shared_ptr<qv_sync::engine::SyncEngine> engine);

}  // namespace qv_agentd::sync_kicker
