#include "qv_collectors/runner.hpp"

#include <exception>
#include <limits>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qv_collectors/stoppable.hpp"
#include "qv_core/log.hpp"
#include "qv_core/overloaded.hpp"

namespace qv_collectors::runner {

namespace asio = boost::asio;
using qv_core::Task;
using qv_core::ports::scheduler::Every;
using qv_core::ports::scheduler::Jittered;
using qv_core::ports::scheduler::JobSchedule;
using qv_core::ports::scheduler::Once;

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
                           std::shared_ptr<const qv_core::ports::Clock> clock, JobSchedule schedule)
    : device_id_(device_id),
      gate_(std::move(gate)),
      collector_(std::move(collector)),
      publisher_(std::move(publisher)),
      clock_(std::move(clock)),
      schedule_(std::move(schedule)),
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

Task<qv_core::Status> CollectorJob::run() {
  if (gate_ && !co_await gate_->is_open()) {
    gate_was_closed_.store(true, std::memory_order_relaxed);
    co_await sleep_until_gate_may_open();
    co_return qv_core::Status{};
  }
  gate_was_closed_.store(false, std::memory_order_relaxed);

  const qv_core::Timestamp started = clock_->now();
  const qv_core::Uuid collector_id = collector_->manifest().id;

  // The collection runs as a task of its own: whatever it throws ends that
  // task only and comes back here as a value.
  auto collector = collector_;
  auto collect = [](std::shared_ptr<qv_core::ports::Collector> c) -> Task<qv_core::Result<std::vector<qv_core::model::Observation>>> {
    co_return co_await c->collect();
  };
  const auto executor = co_await asio::this_coro::executor;
  auto task = collect(std::move(collector));
  auto [failure, result] = co_await asio::co_spawn(executor, std::move(task), asio::as_tuple(asio::use_awaitable));

  // Events are built as named values before each co_await: g++ 12 mishandles
  // temporaries with non-trivial members inside a co_await expression.
  if (failure) {
    qv_core::event::DomainEvent event =
        qv_core::event::CollectorFailed{collector_id, panic_reason(name_, exception_text(failure))};
    co_await publish(std::move(event));
    co_return qv_core::Status{};
  }
  if (!result) {
    qv_core::event::DomainEvent event = qv_core::event::CollectorFailed{collector_id, result.error().display()};
    co_await publish(std::move(event));
    co_return qv_core::Status{};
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
  co_return qv_core::Status{};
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
