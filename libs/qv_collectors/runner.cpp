#include "qv_collectors/runner.hpp"

#include <exception>
#include <limits>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qv_collectors/stoppable.hpp"
#include "qv_core/async/one_slot_notification.hpp"
#include "qv_core/log.hpp"
#include "qv_core/overloaded.hpp"

namespace qv_collectors::runner {

namespace asio = boost::asio;
using qv_core::Task;
using qv_core::ports::scheduler::Every;
using qv_core::ports::scheduler::Jittered;
using qv_core::ports::scheduler::JobSchedule;
using qv_core::ports::scheduler::Once;

// What one collection gives.
using CollectResult = qv_core::Result<std::vector<qv_core::model::Observation>>;

namespace {

// The text an exception carried, when it carried one.
std::string exception_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return {};
  }
}

}  // namespace

std::string panic_reason(std::string_view collector_name, std::string_view text) {
  std::string reason = "collector panicked: task ";
  reason += collector_name;
  reason += " panicked";
  if (!text.empty()) {
    reason += " with message \"";
    reason += text;
    reason += '"';
  }
  return reason;
}

JobSchedule schedule_after(const JobSchedule& configured, bool gate_was_closed) {
  if (!gate_was_closed) return configured;
  const auto retry = qv_core::WallDuration::from_secs(static_cast<std::uint64_t>(kClosedGateRetry.count()));
  return std::visit(qv_core::overloaded{
                        [&](const Once& once) -> JobSchedule { return once; },
                        [&](const Every& every) -> JobSchedule {
                          if (every.interval <= retry) return every;
                          return Every{retry};
                        },
                        [&](const Jittered& jittered) -> JobSchedule {
                          // The longest wait (every + jitter) must stay within the limit.
                          if (jittered.every.saturating_add(jittered.jitter) <= retry) return jittered;
                          return Jittered{retry, qv_core::WallDuration{}};
                        },
                    },
                    configured);
}

CollectorJob::CollectorJob(qv_core::DeviceId device_id, std::shared_ptr<qv_core::ports::CollectionGate> gate,
                           std::shared_ptr<qv_core::ports::Collector> collector,
                           std::shared_ptr<qv_core::ports::EventPublisher> publisher,
                           std::shared_ptr<const qv_core::ports::Clock> clock, JobSchedule schedule,
                           std::shared_ptr<qv_core::ports::SignInScope> signed_in)
    : device_id_(device_id),
      gate_(std::move(gate)),
      collector_(std::move(collector)),
      publisher_(std::move(publisher)),
      clock_(std::move(clock)),
      schedule_(std::move(schedule)),
      signed_in_(std::move(signed_in)),
      name_(collector_->manifest().name) {}

JobSchedule CollectorJob::schedule() const {
  return schedule_after(schedule_, gate_was_closed_.load(std::memory_order_relaxed));
}

void CollectorJob::request_stop() noexcept {
  {
    std::lock_guard lock(wake_mu_);
    stopping_ = true;
    if (waiter_) waiter_->wake();
  }
  if (auto* stoppable = dynamic_cast<Stoppable*>(collector_.get())) stoppable->request_stop();
}

Task<void> CollectorJob::sleep_until_gate_may_open() {
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<qv_core::OneSlotNotification> waiter;
  {
    // Under the lock that request_stop wakes under: a stop from here on is
    // stored in the waiter and ends the sleep.
    std::lock_guard lock(wake_mu_);
    if (stopping_) co_return;
    if (!waiter_) waiter_ = std::make_shared<qv_core::OneSlotNotification>(executor);
    waiter = waiter_;
    qv_core::ignore_status(waiter->try_take(), "a wake-up left from an earlier opening says nothing about now");
  }
  const bool promised = co_await gate_->wake_when_open(waiter);
  if (!promised) co_return;
  const bool woken = co_await waiter->wait();
  qv_core::ignore_status(woken, "woken, stopped or cancelled: the scheduler decides what comes next");
}

struct CollectorJob::Collected {
  // An exception out of the collection, or else its result.
  std::exception_ptr failure;
  CollectResult result;
  // The sign-in ended first: the collection was cancelled.
  bool sign_in_ended = false;
};

Task<qv_core::Status> CollectorJob::run() {
  if (gate_ && !co_await gate_->is_open()) {
    gate_was_closed_.store(true, std::memory_order_relaxed);
    co_await sleep_until_gate_may_open();
    co_return qv_core::Status{};
  }
  gate_was_closed_.store(false, std::memory_order_relaxed);

  std::optional<qv_core::ports::SignInScope::Mark> sign_in;
  if (signed_in_) {
    sign_in = signed_in_->sign_in_mark();
    // Nothing is collected for nobody.
    if (!sign_in) co_return qv_core::Status{};
  }

  const qv_core::Timestamp started = clock_->now();
  Collected collected = co_await collect(sign_in);
  bool landed = !collected.sign_in_ended;
  if (landed) {
    if (!sign_in) {
      co_await publish_outcome(std::move(collected), started);
    } else {
      // Published together, or not at all once the user is gone: a sign-out
      // waits for a publication under way, and one that comes after it finds
      // the sign-in ended.
      auto land = [&]() -> Task<void> { co_await publish_outcome(std::move(collected), started); };
      landed = co_await signed_in_->while_signed_in(*sign_in, land);
    }
  }
  if (!landed) {
    qv_core::log::info(kLogTarget, "collection discarded: the sign-in it was made for has ended",
                       {{"collector", name_}});
  }
  co_return qv_core::Status{};
}

Task<CollectorJob::Collected> CollectorJob::collect(std::optional<qv_core::ports::SignInScope::Mark> sign_in) {
  const auto executor = co_await asio::this_coro::executor;
  if (!sign_in) {
    // The collection runs as a task of its own: whatever it throws ends that
    // task only and comes back here as a value.
    auto collect_once = [](std::shared_ptr<qv_core::ports::Collector> c) -> Task<CollectResult> {
      co_return co_await c->collect();
    };
    auto [failure, result] =
        co_await asio::co_spawn(executor, collect_once(collector_), asio::as_tuple(asio::use_awaitable));
    co_return Collected{failure, std::move(result), false};
  }
  // Raced on a strand of its own, whatever executor the job runs on.
  auto [failure, collected] = co_await asio::co_spawn(asio::make_strand(executor), collect_for(*sign_in),
                                                      asio::as_tuple(asio::use_awaitable));
  if (failure) co_return Collected{failure, CollectResult{}, false};
  co_return std::move(collected);
}

namespace {

// One collection raced against the end of its sign-in. Touched only on the
// race's strand.
struct Race {
  bool started = false;   // the collection has begun
  bool finished = false;  // ... and has returned or thrown
  bool skip = false;      // the sign-in ended before it began: it never does
  bool done = false;      // its outcome is in
  std::exception_ptr failure;
  CollectResult result;
  asio::cancellation_signal cancel;
};

}  // namespace

Task<CollectorJob::Collected> CollectorJob::collect_for(qv_core::ports::SignInScope::Mark sign_in) {
  const auto strand = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>();
  // Woken by the collection's end and by the sign-in's, whichever comes first.
  auto woken = std::make_shared<qv_core::OneSlotNotification>(strand);

  auto collect_once = [](std::shared_ptr<qv_core::ports::Collector> c, std::shared_ptr<Race> r) -> Task<CollectResult> {
    if (r->skip) co_return std::vector<qv_core::model::Observation>{};
    r->started = true;
    try {
      auto result = co_await c->collect();
      r->finished = true;
      co_return result;
    } catch (...) {
      r->finished = true;
      throw;
    }
  };
  asio::co_spawn(strand, collect_once(collector_, race),
                 asio::bind_cancellation_slot(race->cancel.slot(),
                                              [race, woken](std::exception_ptr failure, CollectResult result) {
                                                race->failure = failure;
                                                race->result = std::move(result);
                                                race->done = true;
                                                woken->wake();
                                              }));
  signed_in_->wake_when_ended(sign_in, woken);

  bool ended = false;
  while (!race->done) {
    const bool woke = co_await woken->wait();
    qv_core::ignore_status(woke, "the wait is never cancelled; the flags say what happened");
    if (race->done || ended || signed_in_->sign_in_mark() == sign_in) continue;
    ended = true;
    // Cancelled only while it waits inside its work: a task of this Asio
    // cancelled before it began, or after its work returned, would throw
    // where nothing catches it. One not yet begun simply does not begin.
    if (!race->started) {
      race->skip = true;
    } else if (!race->finished) {
      race->cancel.emit(asio::cancellation_type::terminal);
    }
  }
  co_return Collected{race->failure, std::move(race->result), ended};
}

Task<void> CollectorJob::publish_outcome(Collected collected, qv_core::Timestamp started) {
  const qv_core::Uuid collector_id = collector_->manifest().id;
  // Events are built as named values before each co_await: g++ 12 mishandles
  // temporaries with non-trivial members inside a co_await expression.
  if (collected.failure) {
    qv_core::event::DomainEvent event =
        qv_core::event::CollectorFailed{collector_id, panic_reason(name_, exception_text(collected.failure))};
    co_await publish(std::move(event));
    co_return;
  }
  auto& result = collected.result;
  if (!result) {
    qv_core::event::DomainEvent event = qv_core::event::CollectorFailed{collector_id, result.error().display()};
    co_await publish(std::move(event));
    co_return;
  }

  const auto count = result->size();
  for (auto& observation : *result) {
    // Moved, never copied: a screenshot's bytes travel on as they are.
    qv_core::event::DomainEvent event = qv_core::event::ObservationRecorded{std::move(observation)};
    co_await publish(std::move(event));
  }
  const qv_core::WallDuration took = clock_->now().since(started).value_or(qv_core::WallDuration{});
  const auto observation_count =
      count > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(count);
  qv_core::event::DomainEvent executed = qv_core::event::CollectorExecuted{collector_id, took, observation_count};
  co_await publish(std::move(executed));
}

Task<void> CollectorJob::publish(qv_core::event::DomainEvent event) {
  // Each event its own correlation id, minted before the clock is read.
  const qv_core::Uuid correlation = qv_core::Uuid::new_v7();
  auto envelope = qv_core::event::EventEnvelope::make(std::move(event), device_id_, correlation, clock_->now());
  auto published = co_await publisher_->publish(std::move(envelope));
  if (!published) {
    qv_core::log::warn(kLogTarget, "failed to publish collector event",
                       {{"collector", name_}, {"error", published.error().display()}});
  }
}

}  // namespace qv_collectors::runner
