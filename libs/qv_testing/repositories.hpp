#pragma once

// In-memory repositories for the user, session and time-entry ports, with
// the storage's observable behaviour (upsert by id, an update of a missing
// entry is NotFound, the newest open entry of a user, ...). Each can be told
// to fail a given operation ("simulated failure", DependencyUnavailable
// "storage"), and counts the writes it applied.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "qv_core/async/one_slot_notification.hpp"
#include "qv_core/ports.hpp"

namespace qv_testing {

// Makes the named operation fail while the flag is set; `once` clears it
// after the first failure.
class FailSwitch {
 public:
  void always() { state_ = 2; }
  void once() { state_ = 1; }
  void off() { state_ = 0; }
  // True when this call is to fail.
  bool trip();

 private:
  std::atomic<int> state_{0};
};

qv_core::CoreError simulated_storage_failure();

class InMemoryTimeEntryRepository final : public qv_core::ports::TimeEntryRepository {
 public:
  qv_core::Task<qv_core::Status> insert(qv_core::model::TimeEntry entry) override;
  // Rewrites the end, the duration and the note, like the database's update.
  qv_core::Task<qv_core::Status> update(qv_core::model::TimeEntry entry) override;
  qv_core::Task<qv_core::Result<std::optional<qv_core::model::TimeEntry>>> get(qv_core::TimeEntryId id) override;
  qv_core::Task<qv_core::Result<std::optional<qv_core::model::TimeEntry>>> open_for_user(
      qv_core::UserId user) override;
  qv_core::Task<qv_core::Result<qv_core::WallDuration>> total_closed_duration(qv_core::UserId user,
                                                                              qv_core::Timestamp from,
                                                                              qv_core::Timestamp to) override;

  FailSwitch fail_insert, fail_update, fail_get, fail_open_for_user;

  // Every entry, ordered by id.
  std::vector<qv_core::model::TimeEntry> all() const;
  std::optional<qv_core::model::TimeEntry> find(qv_core::TimeEntryId id) const;
  void put(qv_core::model::TimeEntry entry);
  void erase(qv_core::TimeEntryId id);
  // Successful inserts and updates so far.
  std::uint64_t writes() const { return writes_; }

 private:
  mutable std::mutex mu_;
  std::map<qv_core::TimeEntryId, qv_core::model::TimeEntry> entries_;
  std::atomic<std::uint64_t> writes_{0};
};

class InMemoryUserRepository final : public qv_core::ports::UserRepository {
 public:
  qv_core::Task<qv_core::Status> upsert(qv_core::model::User user) override;
  qv_core::Task<qv_core::Result<std::optional<qv_core::model::User>>> get(qv_core::UserId id) override;

  FailSwitch fail_upsert, fail_get;

  std::vector<qv_core::model::User> all() const;

 private:
  mutable std::mutex mu_;
  std::map<qv_core::UserId, qv_core::model::User> users_;
};

class InMemorySessionRepository final : public qv_core::ports::SessionRepository {
 public:
  qv_core::Task<qv_core::Status> insert(qv_core::model::Session session) override;
  qv_core::Task<qv_core::Result<std::optional<qv_core::model::Session>>> get(qv_core::SessionId id) override;
  // The device's session inserted last, revoked or not.
  qv_core::Task<qv_core::Result<std::optional<qv_core::model::Session>>> latest_inserted_for_device(
      qv_core::DeviceId device) override;
  // Marks it revoked; a missing session is not an error.
  qv_core::Task<qv_core::Status> revoke(qv_core::SessionId id) override;

  FailSwitch fail_insert, fail_get, fail_latest, fail_revoke;

  std::vector<qv_core::model::Session> all() const;
  void erase(qv_core::SessionId id);

 private:
  mutable std::mutex mu_;
  std::map<qv_core::SessionId, qv_core::model::Session> sessions_;
  std::vector<qv_core::SessionId> inserted_;  // in the order of insertion
};

}  // namespace qv_testing

namespace qv_testing {

// A ChangeJournal over the in-memory repositories (each optional): a change's
// writes are applied in the storage's order, the first failing one ending the
// commit; the envelopes of every successful commit are kept, in order.
// fail_commit fails a commit before anything is applied.
class InMemoryJournal final : public qv_core::ports::ChangeJournal {
 public:
  InMemoryJournal(std::shared_ptr<qv_core::ports::TimeEntryRepository> entries = nullptr,
                  std::shared_ptr<qv_core::ports::UserRepository> users = nullptr,
                  std::shared_ptr<qv_core::ports::SessionRepository> sessions = nullptr)
      : entries_(std::move(entries)), users_(std::move(users)), sessions_(std::move(sessions)) {}

  qv_core::Task<qv_core::Status> commit(qv_core::ports::Change& change) override;

  FailSwitch fail_commit;

  std::vector<qv_core::event::EventEnvelope> envelopes() const;
  std::vector<qv_core::event::EventKind> kinds() const;
  // Successful commits that wrote something.
  std::uint64_t commits() const { return commits_; }

 private:
  std::shared_ptr<qv_core::ports::TimeEntryRepository> entries_;
  std::shared_ptr<qv_core::ports::UserRepository> users_;
  std::shared_ptr<qv_core::ports::SessionRepository> sessions_;
  mutable std::mutex mu_;
  std::vector<qv_core::event::EventEnvelope> committed_;
  std::atomic<std::uint64_t> commits_{0};
};

// Passes every commit on to another journal, except one it was told to hold:
// that one waits, with every lock its change took still held and nothing
// written (or, if asked, written but not yet returned), until released. A seam for putting a second request between a
// change's preparation and its commit.
class HeldJournal final : public qv_core::ports::ChangeJournal {
 public:
  explicit HeldJournal(std::shared_ptr<qv_core::ports::ChangeJournal> inner) : inner_(std::move(inner)) {}

  qv_core::Task<qv_core::Status> commit(qv_core::ports::Change& change) override;

  // The next commit waits until release().
  void hold_next();
  // The next commit is written, then waits until release() before it
  // returns: a change that is durable but not yet announced or applied.
  void hold_next_written();
  // Whether a commit is waiting now.
  bool holding() const;
  // True once a commit waits; false when none did within `limit`.
  bool wait_until_holding(std::chrono::milliseconds limit) const;
  // Lets the waiting commit go on; with none waiting, the next is not held.
  void release();

 private:
  std::shared_ptr<qv_core::ports::ChangeJournal> inner_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  enum class Hold { None, BeforeWriting, Written };
  Hold armed_ = Hold::None;                               // guarded by mu_
  std::shared_ptr<qv_core::OneSlotNotification> gate_;   // guarded by mu_; set while one waits
};

}  // namespace qv_testing
