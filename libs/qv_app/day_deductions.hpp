#pragma once

// Today's deductions: a background task that asks the Odoo server every 30
// seconds (the first time at once) for the seconds deducted today, and the
// cell that keeps the last figure for the dashboard.
//
// The cell remembers the local day its figure was fetched for: after local
// midnight yesterday's figure counts as 0 until the server has answered for
// the new day.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qv_app/day_zone.hpp"
#include "qv_core/async/one_slot_notification.hpp"
#include "qv_core/error.hpp"
#include "qv_core/ports.hpp"
#include "qv_core/try.hpp"

namespace qv_app::day_deductions {

inline constexpr std::string_view kLogTarget = "qv_app::day_deductions";
inline constexpr std::chrono::milliseconds kRefreshPeriod{30'000};

// What the dashboard reads: the seconds deducted on the given local day.
class DeductionsReader {
 public:
  virtual ~DeductionsReader() = default;
  virtual std::uint64_t deducted_seconds_for(const day_zone::DayBounds& today) const noexcept = 0;
};

// One 64-bit atomic word holding the last figure and the local day it was
// fetched for, so a reader never sees one day's figure under another day.
// Written by the refresh task only; read by any number of health reports.
class DeductionsCell final : public DeductionsReader {
 public:
  // Figures are kept in 40 bits (about 34,000 years of seconds); a larger one
  // is kept as this, which is above any possible total as well.
  static constexpr std::uint64_t kMaxSeconds = (std::uint64_t{1} << 40) - 1;

  // The server's figure for local day `local_day` (days since 1970-01-01);
  // replaces the previous figure, also when it is smaller.
  void store(std::int64_t local_day, std::uint64_t seconds) noexcept;

  // The figure when it was fetched for that day, else 0.
  std::uint64_t deducted_seconds(std::int64_t local_day) const noexcept;
  std::uint64_t deducted_seconds_for(const day_zone::DayBounds& today) const noexcept override {
    return deducted_seconds(today.local_day);
  }

  // The last figure and its day; nothing before the first success.
  std::optional<std::pair<std::int64_t, std::uint64_t>> last() const noexcept;

 private:
  static constexpr unsigned kSecondsBits = 40;
  static constexpr std::int64_t kDayBias = std::int64_t{1} << 23;  // days in 24 bits, 0 = no figure

  std::atomic<std::uint64_t> word_{0};
};

// Where today's figure comes from: the Odoo connection in the agent.
class TodaySource {
 public:
  virtual ~TodaySource() = default;
  // The seconds the server deducted on its "today" in `zone` (or on its own
  // today when no zone is given).
  virtual qv_core::Task<qv_core::Result<std::uint64_t>> deducted_seconds_today(std::optional<std::string> zone) = 0;
};

// Any connection whose today(zone) answers a record with deducted_seconds
// (the Odoo transport), as a TodaySource.
template <class Transport>
class TransportTodaySource final : public TodaySource {
 public:
  explicit TransportTodaySource(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}
  qv_core::Task<qv_core::Result<std::uint64_t>> deducted_seconds_today(std::optional<std::string> zone) override {
    QV_CO_AWAIT_TRY(reply, transport_->today(std::move(zone)));
    co_return reply.deducted_seconds;
  }

 private:
  std::shared_ptr<Transport> transport_;
};

template <class Transport>
std::shared_ptr<TodaySource> today_source(std::shared_ptr<Transport> transport) {
  return std::make_shared<TransportTodaySource<Transport>>(std::move(transport));
}

struct RunOptions {
  // The clock that picks the local day a figure belongs to; empty: the system clock.
  std::shared_ptr<const qv_core::ports::Clock> clock;
  std::chrono::milliseconds period = kRefreshPeriod;
  // Woken by whoever reads the figure (the dashboard). When set, a refresh
  // after the first waits until the figure was read since the previous one:
  // nobody reading, no request and no wake-up.
  std::shared_ptr<qv_core::OneSlotNotification> wanted;
};

// The local day the server's "today" means at `instant`: the local date in
// `zone`, or the UTC date when no zone is known (the server then answers for
// its own idea of today, which no local day matches better).
std::int64_t local_day_of(const std::optional<std::string>& zone, qv_core::Timestamp instant);

// One refresh: asks the server (with "tz" = zone when known) and, on a valid
// answer, stores its "deducted_seconds" for the local day of the moment the
// request was sent. On failure the cell keeps its value and the error comes
// back; nothing is logged here.
qv_core::Task<qv_core::Status> refresh_once(TodaySource& source,
                                            DeductionsCell& cell, const std::optional<std::string>& zone,
                                            const qv_core::ports::Clock& clock);

// The task body: refreshes at once, then every period counted from the
// previous tick (a late tick moves the schedule, without catch-up bursts),
// with `wanted` only once the figure was read again; one request at a time. A failed refresh logs one DEBUG line and keeps the
// last figure. Runs until its cancellation slot fires or its executor stops.
qv_core::Task<void> run(std::shared_ptr<TodaySource> source,
                        std::shared_ptr<DeductionsCell> cell, std::optional<std::string> zone,
                        RunOptions options = {});

}  // namespace qv_app::day_deductions
