// ChangeJournal over the whole database: a state change, its rows and its
// queued envelopes in one transaction; and the orderly close.

#include <variant>

#include "qv_storage/rows.hpp"
#include "qv_storage/storage.hpp"
#include "qv_storage/writes.hpp"

namespace qv_storage {

using qv_core::Status;
using qv_core::ports::TimeEntryWrite;

namespace changes {

namespace {

// A change's rows, with its envelopes already encoded (and observations
// sealed), so the connection's turn covers only SQL. The envelopes
// themselves stay with the caller.
struct PreparedChange {
  std::vector<qv_core::model::User> upserted_users;
  std::vector<qv_core::model::Session> inserted_sessions;
  std::vector<qv_core::SessionId> revoked_sessions;
  std::vector<TimeEntryWrite> time_entries;
  std::vector<writes::ObservationRow> observations;
  std::vector<writes::OutboxRow> outbox;
};

Status write_all(sqlite::Connection& conn, const PreparedChange& p) {
  for (const auto& user : p.upserted_users)
    if (auto done = writes::upsert_user(conn, user); !done) return done;
  for (const auto& session : p.inserted_sessions)
    if (auto done = writes::insert_session(conn, session); !done) return done;
  for (const auto& id : p.revoked_sessions)
    if (auto done = writes::revoke_session(conn, id); !done) return done;
  for (const auto& write : p.time_entries) {
    auto done = write.op == TimeEntryWrite::Op::Insert ? writes::insert_time_entry(conn, write.entry)
                                                       : writes::update_time_entry(conn, write.entry);
    if (!done) return done;
  }
  for (const auto& row : p.observations)
    if (auto done = writes::insert_observation_row(conn, row); !done) return done;
  for (const auto& row : p.outbox)
    if (auto done = writes::insert_outbox_row(conn, row); !done) return done;
  return {};
}

}  // namespace

}  // namespace changes

qv_core::Task<Status> Storage::commit(qv_core::ports::Change& change) {
  if (change.empty()) co_return Status{};
  // The envelopes are only read, here, before the first suspension: they
  // stay in the change for the caller to announce. The write owns all it
  // needs, so it outlives an awaiting task that is torn down.
  changes::PreparedChange prepared;
  prepared.outbox.reserve(change.events.size());
  for (const auto& envelope : change.events) {
    if (const auto* recorded = std::get_if<qv_core::event::ObservationRecorded>(&envelope.event)) {
      auto row = writes::observation_row(recorded->observation, key_.get());
      if (!row) co_return qv_core::fail(std::move(row).error());
      prepared.observations.push_back(std::move(*row));
    }
    if (!qv_core::event::is_queued(envelope.kind())) continue;
    auto row = writes::outbox_row(envelope, key_.get());
    if (!row) co_return qv_core::fail(std::move(row).error());
    prepared.outbox.push_back(std::move(*row));
  }
  prepared.upserted_users = std::move(change.upserted_users);
  prepared.inserted_sessions = std::move(change.inserted_sessions);
  prepared.revoked_sessions = std::move(change.revoked_sessions);
  prepared.time_entries = std::move(change.time_entries);

  auto write = [prepared = std::move(prepared)](sqlite::Connection& conn) -> Status {
    return rows::transaction(conn, [&](sqlite::Connection& c) { return changes::write_all(c, prepared); });
  };
  co_return co_await with_connection(std::move(write));
}

qv_core::Task<Status> Storage::close() {
  auto self = shared_from_this();
  auto task = [self]() -> Status {
    std::lock_guard lock(self->mu_);
    if (!self->conn_) return {};
    // TRUNCATE leaves an empty log; closing the last connection then
    // removes the -wal and -shm files as well.
    auto checkpointed = self->conn_.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    self->conn_ = sqlite::Connection();
    if (!checkpointed) return qv_core::fail(map_sqlite_error(checkpointed.error()));
    return {};
  };
  co_return co_await qv_core::run_blocking(strand_, std::move(task));
}

}  // namespace qv_storage
