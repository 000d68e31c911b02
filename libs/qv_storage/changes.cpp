// ChangeJournal over the whole database: a state change, its rows and its
// queued envelopes in one transaction; and the orderly close.

#include <algorithm>
#include <utility>
#include <variant>

#include "qv_core/async/blocking.hpp"
#include "qv_core/try.hpp"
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

struct EncodedRows {
  std::vector<writes::ObservationRow> observations;
  std::vector<writes::OutboxRow> outbox;
};

qv_core::Result<EncodedRows> encode_rows(const std::vector<qv_core::event::EventEnvelope>& events,
                                         const qv_security::EncryptionKey* key) {
  EncodedRows out;
  out.outbox.reserve(events.size());
  for (const auto& envelope : events) {
    if (const auto* recorded = std::get_if<qv_core::event::ObservationRecorded>(&envelope.event)) {
      auto row = writes::observation_row(recorded->observation, key);
      if (!row) return qv_core::fail(std::move(row).error());
      out.observations.push_back(std::move(*row));
    }
    if (!qv_core::event::is_queued(envelope.kind())) continue;
    QV_TRY(row, writes::outbox_row(envelope, key));
    out.outbox.push_back(std::move(row));
  }
  return out;
}

bool carries_observation(const std::vector<qv_core::event::EventEnvelope>& events) {
  return std::any_of(events.begin(), events.end(), [](const auto& e) {
    return std::holds_alternative<qv_core::event::ObservationRecorded>(e.event);
  });
}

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
  // The envelopes' JSON and sealing happen before the connection's turn, so
  // it covers only SQL. An observation's (a screenshot's Base64 text is
  // hundreds of KiB) costs milliseconds: that is done on the database's
  // pool, never on the calling io thread. The envelopes travel there and
  // back by move, so the caller gets the very same ones back to announce.
  qv_core::Result<changes::EncodedRows> encoded;
  if (changes::carries_observation(change.events)) {
    auto encode = [events = std::move(change.events), key = key_]() mutable {
      auto rows = changes::encode_rows(events, key.get());
      return std::make_pair(std::move(events), std::move(rows));
    };
    auto done = co_await qv_core::run_blocking(strand_.get_inner_executor(), std::move(encode));
    change.events = std::move(done.first);
    encoded = std::move(done.second);
  } else {
    encoded = changes::encode_rows(change.events, key_.get());
  }
  if (!encoded) co_return qv_core::fail(std::move(encoded).error());

  // The write owns all it needs, so it outlives an awaiting task that is
  // torn down.
  changes::PreparedChange prepared;
  prepared.observations = std::move(encoded->observations);
  prepared.outbox = std::move(encoded->outbox);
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
