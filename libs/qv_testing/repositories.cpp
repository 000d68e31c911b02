#include "qv_testing/repositories.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

namespace qv_testing {

using qv_core::CoreError;
using qv_core::Result;
using qv_core::Status;
using qv_core::Task;
using qv_core::model::Session;
using qv_core::model::TimeEntry;
using qv_core::model::User;

// State 2 fails every call and state 0 none; state 1 fails one call, because compare_exchange
// moves 1 to 0 and, when two threads race, only one of them sees true.
bool FailSwitch::trip() {
  int s = state_.load();
  if (s == 2) return true;
  if (s == 1) return state_.compare_exchange_strong(s, 0);
  return false;
}

CoreError simulated_storage_failure() { return CoreError::dependency_unavailable("storage", "simulated failure"); }

// ---- time entries ----

Task<Status> InMemoryTimeEntryRepository::insert(TimeEntry entry) {
  // The switch is checked before the lock and before the duplicate test, so a simulated failure
  // leaves both entries_ and writes_ untouched.
  if (fail_insert.trip()) co_return qv_core::fail(simulated_storage_failure());
  std::lock_guard lock(mu_);
  // A duplicate id fails the way the database's unique constraint does, instead of overwriting the
  // stored entry.
  if (entries_.count(entry.id))
    co_return qv_core::fail(CoreError::dependency_unavailable("storage", "UNIQUE constraint failed: time_entries.id"));
  entries_.emplace(entry.id, std::move(entry));
  ++writes_;
  co_return Status{};
}

Task<Status> InMemoryTimeEntryRepository::update(TimeEntry entry) {
  if (fail_update.trip()) co_return qv_core::fail(simulated_storage_failure());
  std::lock_guard lock(mu_);
  auto it = entries_.find(entry.id);
  if (it == entries_.end()) co_return qv_core::fail(CoreError::not_found("time entry", entry.id.to_string()));
  // Only these three fields are copied; the stored start, user and other fields are kept.
  it->second.ended_at = entry.ended_at;
  it->second.duration = entry.duration;
  it->second.note = std::move(entry.note);
  ++writes_;
  co_return Status{};
}

Task<Result<std::optional<TimeEntry>>> InMemoryTimeEntryRepository::get(qv_core::TimeEntryId id) {
  if (fail_get.trip()) co_return qv_core::fail(simulated_storage_failure());
  // find takes the lock itself, so it is not taken here.
  co_return find(id);
}

Task<Result<std::optional<TimeEntry>>> InMemoryTimeEntryRepository::open_for_user(qv_core::UserId user) {
  if (fail_open_for_user.trip()) co_return qv_core::fail(simulated_storage_failure());
  std::lock_guard lock(mu_);
  std::optional<TimeEntry> newest;
  for (const auto& [id, e] : entries_)
    if (e.user_id == user && !e.ended_at && (!newest || e.started_at > newest->started_at)) newest = e;
  co_return newest;
}

Task<Result<qv_core::WallDuration>> InMemoryTimeEntryRepository::total_closed_duration(qv_core::UserId user,
                                                                                      qv_core::Timestamp from,
                                                                                      qv_core::Timestamp to) {
  // Has no fail switch. Sums closed entries whose start lies in [from, to), so an entry that
  // starts before `from` is not counted even if it ends inside the range; saturating_add caps the
  // sum instead of overflowing.
  std::lock_guard lock(mu_);
  qv_core::WallDuration sum;
  for (const auto& [id, e] : entries_)
    if (e.user_id == user && e.ended_at && e.started_at >= from && e.started_at < to)
      sum = sum.saturating_add(e.duration);
  co_return sum;
}

std::vector<TimeEntry> InMemoryTimeEntryRepository::all() const {
  std::lock_guard lock(mu_);
  std::vector<TimeEntry> out;
  for (const auto& [id, e] : entries_) out.push_back(e);
  return out;
}

std::optional<TimeEntry> InMemoryTimeEntryRepository::find(qv_core::TimeEntryId id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// put and erase bypass the fail switches and do not count writes, for arranging a test's starting
// state.
void InMemoryTimeEntryRepository::put(TimeEntry entry) {
  std::lock_guard lock(mu_);
  entries_[entry.id] = std::move(entry);
}

void InMemoryTimeEntryRepository::erase(qv_core::TimeEntryId id) {
  std::lock_guard lock(mu_);
  entries_.erase(id);
}

// ---- users ----

Task<Status> InMemoryUserRepository::upsert(User user) {
  if (fail_upsert.trip()) co_return qv_core::fail(simulated_storage_failure());
  std::lock_guard lock(mu_);
  // Replaces the whole stored user, or adds one that is missing.
  users_[user.id] = std::move(user);
  co_return Status{};
}

Task<Result<std::optional<User>>> InMemoryUserRepository::get(qv_core::UserId id) {
  if (fail_get.trip()) co_return qv_core::fail(simulated_storage_failure());
  std::lock_guard lock(mu_);
  auto it = users_.find(id);
  if (it == users_.end()) co_return std::optional<User>();
  co_return std::optional<User>(it->second);
}

std::vector<User> InMemoryUserRepository::all() const {
  std::lock_guard lock(mu_);
  std::vector<User> out;
  for (const auto& [id, u] : users_) out.push_back(u);
  return out;
}

// ---- sessions ----

Task<Status> InMemorySessionRepository::insert(Session session) {
  if (fail_insert.trip()) co_return qv_core::fail(simulated_storage_failure());
  std::lock_guard lock(mu_);
  if (sessions_.count(session.id))
    co_return qv_core::fail(CoreError::dependency_unavailable("storage", "UNIQUE constraint failed: sessions.id"));
  // The insertion order is kept separately because the map is ordered by id, and
  // latest_inserted_for_device walks this order back from the newest.
  inserted_.push_back(session.id);
  sessions_.emplace(session.id, std::move(session));
  co_return Status{};
}

Task<Result<std::optional<Session>>> InMemorySessionRepository::get(qv_core::SessionId id) {
  if (fail_get.trip()) co_return qv_core::fail(simulated_storage_failure());
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) co_return std::optional<Session>();
  co_return std::optional<Session>(it->second);
}

Task<Result<std::optional<Session>>> InMemorySessionRepository::latest_inserted_for_device(qv_core::DeviceId device) {
  if (fail_latest.trip()) co_return qv_core::fail(simulated_storage_failure());
  std::lock_guard lock(mu_);
  for (auto it = inserted_.rbegin(); it != inserted_.rend(); ++it) {
    // at() relies on inserted_ and sessions_ holding the same ids, which erase keeps true by
    // removing the id from both.
    const Session& s = sessions_.at(*it);
    if (s.device_id == device) co_return std::optional<Session>(s);
  }
  co_return std::optional<Session>();
}

Task<Status> InMemorySessionRepository::revoke(qv_core::SessionId id) {
  if (fail_revoke.trip()) co_return qv_core::fail(simulated_storage_failure());
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it != sessions_.end()) it->second.revoked = true;
  co_return Status{};
}

std::vector<Session> InMemorySessionRepository::all() const {
  std::lock_guard lock(mu_);
  std::vector<Session> out;
  for (const auto& [id, s] : sessions_) out.push_back(s);
  return out;
}

void InMemorySessionRepository::erase(qv_core::SessionId id) {
  std::lock_guard lock(mu_);
  sessions_.erase(id);
  // std::erase removes every occurrence of the id from the insertion order.
  std::erase(inserted_, id);
}

}  // namespace qv_testing

namespace qv_testing {

qv_core::Task<qv_core::Status> InMemoryJournal::commit(qv_core::ports::Change& change) {
  // An empty change succeeds without consulting fail_commit and is not counted in commits_.
  if (change.empty()) co_return qv_core::Status{};
  if (fail_commit.trip()) co_return qv_core::fail(simulated_storage_failure());
  // Applied in this order: upserted users, inserted sessions, revoked sessions, then time entries.
  // Writes aimed at a repository that was not given are skipped, and writes made before a failure
  // stay applied.
  for (auto& user : change.upserted_users) {
    if (!users_) continue;
    auto done = co_await users_->upsert(std::move(user));
    if (!done) co_return done;
  }
  for (auto& session : change.inserted_sessions) {
    if (!sessions_) continue;
    auto done = co_await sessions_->insert(std::move(session));
    if (!done) co_return done;
  }
  for (const auto& id : change.revoked_sessions) {
    if (!sessions_) continue;
    auto done = co_await sessions_->revoke(id);
    if (!done) co_return done;
  }
  for (auto& write : change.time_entries) {
    if (!entries_) continue;
    qv_core::Status done;
    if (write.op == qv_core::ports::TimeEntryWrite::Op::Insert) {
      // insert and update take the entry by value, so write.entry stays in the change, while users
      // and sessions above are moved out of it.
      done = co_await entries_->insert(write.entry);
    } else {
      done = co_await entries_->update(write.entry);
    }
    if (!done) co_return done;
  }
  {
    std::lock_guard lock(mu_);
    // Copied: the envelopes stay in the change for whoever announces them.
    committed_.insert(committed_.end(), change.events.begin(), change.events.end());
  }
  // Counts only commits that reached this point, after every write and the event copy.
  ++commits_;
  co_return qv_core::Status{};
}

qv_core::Task<qv_core::Status> HeldJournal::commit(qv_core::ports::Change& change) {
  // The gate's notification is created on this coroutine's executor so that wake() resumes the
  // commit there.
  const auto executor = co_await boost::asio::this_coro::executor;
  std::shared_ptr<qv_core::OneSlotNotification> gate;
  Hold hold = Hold::None;
  {
    std::lock_guard lock(mu_);
    if (armed_ != Hold::None) {
      // std::exchange disarms the hold, so only the first commit after hold_next or
      // hold_next_written is held; commits arriving during the hold pass straight through.
      hold = std::exchange(armed_, Hold::None);
      gate = std::make_shared<qv_core::OneSlotNotification>(executor);
    }
  }
  qv_core::Status written;
  // With Written, the inner commit runs before the pause and its result is returned after release;
  // with BeforeWriting, the inner commit runs only after release.
  if (hold == Hold::Written) written = co_await inner_->commit(change);
  if (gate) {
    {
      std::lock_guard lock(mu_);
      // gate_ is published (and waiters notified) only now, so wait_until_holding returns once the
      // commit is actually paused, and for Written only after its write.
      gate_ = gate;
    }
    changed_.notify_all();
    const bool released = co_await gate->wait();
    // A cancelled wait is treated like a release: the commit goes on.
    qv_core::ignore_status(released, "a cancelled hold lets the commit go on");
  }
  if (hold == Hold::Written) co_return written;
  co_return co_await inner_->commit(change);
}

void HeldJournal::hold_next() {
  std::lock_guard lock(mu_);
  armed_ = Hold::BeforeWriting;
}

void HeldJournal::hold_next_written() {
  std::lock_guard lock(mu_);
  armed_ = Hold::Written;
}

bool HeldJournal::holding() const {
  std::lock_guard lock(mu_);
  return gate_ != nullptr;
}

bool HeldJournal::wait_until_holding(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The predicate guards against spurious wakeups; the call returns false if no commit was paused
  // within limit.
  return changed_.wait_for(lock, limit, [this] { return gate_ != nullptr; });
}

void HeldJournal::release() {
  std::shared_ptr<qv_core::OneSlotNotification> gate;
  {
    std::lock_guard lock(mu_);
    armed_ = Hold::None;
    // Swapping empties gate_, so holding() turns false and a second release does nothing; clearing
    // armed_ means a release before any commit cancels the armed hold. The wake happens outside
    // the lock.
    gate.swap(gate_);
  }
  if (gate) gate->wake();
}

std::vector<qv_core::event::EventEnvelope> InMemoryJournal::envelopes() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so the caller can read it while later commits append.
  return committed_;
}

std::vector<qv_core::event::EventKind> InMemoryJournal::kinds() const {
  std::lock_guard lock(mu_);
  std::vector<qv_core::event::EventKind> out;
  for (const auto& e : committed_) out.push_back(e.kind());
  return out;
}

}  // namespace qv_testing
