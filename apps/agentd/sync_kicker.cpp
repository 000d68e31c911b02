/*
 * Loops for ever, turning each wake-up of the notification into one awaited immediate sync on the
 * engine; it logs failures and carries on.
 */
#include "sync_kicker.hpp"

#include <string>

#include "log_error.hpp"

namespace qv_agentd::sync_kicker {

qv_core::Task<void> run(std::shared_ptr<qv_core::OneSlotNotification> notification,
                        std::shared_ptr<qv_sync::engine::SyncEngine> engine) {
  for (;;) {
    const bool woken = co_await notification->wait();
    // A closed notification ends the loop even when the wait reported a wake-up.
    if (!woken || notification->closed()) co_return;
    std::string trigger(kTrigger);
    auto outcome = co_await engine->sync_now(std::move(trigger));
    if (!outcome) log_error("immediate sync failed; the next scheduled sync will retry", outcome.error());
  }
}

}  // namespace qv_agentd::sync_kicker
