#include "qv_app/day_deductions.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qv_core/log.hpp"
#include "qv_core/try.hpp"

namespace qv_app::day_deductions {
namespace {

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

void DeductionsCell::store(std::int64_t local_day, std::uint64_t seconds) noexcept {
  const std::int64_t biased = local_day + kDayBias;
  // Every date a Timestamp can hold fits; anything else would be a bug upstream.
  if (biased <= 0 || biased >= (std::int64_t{1} << (64 - kSecondsBits))) return;
  const std::uint64_t word =
      (static_cast<std::uint64_t>(biased) << kSecondsBits) | std::min(seconds, kMaxSeconds);
  word_.store(word, std::memory_order_relaxed);
}

std::uint64_t DeductionsCell::deducted_seconds(std::int64_t local_day) const noexcept {
  const auto figure = last();
  if (!figure || figure->first != local_day) return 0;
  return figure->second;
}

std::optional<std::pair<std::int64_t, std::uint64_t>> DeductionsCell::last() const noexcept {
  const std::uint64_t word = word_.load(std::memory_order_relaxed);
  if (word == 0) return std::nullopt;
  const auto day = static_cast<std::int64_t>(word >> kSecondsBits) - kDayBias;
  return std::pair{day, word & kMaxSeconds};
}

std::int64_t local_day_of(const std::optional<std::string>& zone, qv_core::Timestamp instant) {
  if (zone) {
    if (auto bounds = day_zone::day_bounds_in(*zone, instant)) return bounds->local_day;
  }
  return floor_div(instant.unix_secs(), day_zone::kDaySecs);
}

qv_core::Task<qv_core::Status> refresh_once(TodaySource& source,
                                            DeductionsCell& cell, const std::optional<std::string>& zone,
                                            const qv_core::ports::Clock& clock) {
  // The day is taken when the request leaves: an answer that arrives after
  // midnight still belongs to the day it was asked for.
  const std::int64_t day = local_day_of(zone, clock.now());
  std::optional<std::string> query_zone = zone;
  QV_CO_AWAIT_TRY(seconds, source.deducted_seconds_today(std::move(query_zone)));
  cell.store(day, seconds);
  co_return qv_core::Status{};
}

qv_core::Task<void> run(std::shared_ptr<TodaySource> source,
                        std::shared_ptr<DeductionsCell> cell, std::optional<std::string> zone, RunOptions options) {
  using Steady = std::chrono::steady_clock;
  // A stop request must not surface as an exception from inside a request;
  // it is looked at between ticks instead.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  std::shared_ptr<const qv_core::ports::Clock> clock =
      options.clock ? options.clock : std::make_shared<qv_core::ports::SystemClock>();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  Steady::time_point next = Steady::now();
  for (bool first = true;; first = false) {
    if (options.wanted && !first) {
      // Nobody reads the figure: no request, and the agent sleeps.
      const bool read = co_await options.wanted->wait();
      if (!read) co_return;  // cancelled: the agent is stopping
    }
    const Steady::time_point now = Steady::now();
    if (now < next) {
      timer.expires_at(next);
      auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;  // cancelled: the agent is stopping
      next += options.period;
    } else {
      // The first tick, or one that is late after a slow request: count on
      // from now instead of firing the missed ticks in a burst.
      next = now + options.period;
    }

    auto refreshed = co_await refresh_once(*source, *cell, zone, *clock);
    if (!refreshed) {
      const std::string error = refreshed.error().display();
      qv_core::log::debug(kLogTarget, "could not refresh today's deductions; keeping the last figure",
                          {{"error", error}});
    }
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) co_return;
  }
}

}  // namespace qv_app::day_deductions
