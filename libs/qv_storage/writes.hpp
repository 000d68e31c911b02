#pragma once

// The single-row writes of the repositories, on a connection the caller
// already holds: each repository call runs one of them alone, and
// Storage::commit runs several inside one transaction.

#include <cstdint>
#include <vector>

#include "qv_core/error.hpp"
#include "qv_core/event.hpp"
#include "qv_core/model.hpp"
#include "qv_core/observation.hpp"
#include "qv_security/crypto.hpp"
#include "qv_storage/rows.hpp"
#include "qv_storage/sqlite.hpp"

namespace qv_storage::writes {

qv_core::Status insert_time_entry(sqlite::Connection& conn, const qv_core::model::TimeEntry& entry);
// NotFound "time entry" when no row has the entry's id.
qv_core::Status update_time_entry(sqlite::Connection& conn, const qv_core::model::TimeEntry& entry);
qv_core::Status upsert_user(sqlite::Connection& conn, const qv_core::model::User& user);
qv_core::Status insert_session(sqlite::Connection& conn, const qv_core::model::Session& session);
qv_core::Status revoke_session(sqlite::Connection& conn, qv_core::SessionId id);

// An outbox row as it is bound, made before the connection is touched.
struct OutboxRow {
  rows::IdText event_id;
  rows::IdText device_id;
  std::int64_t occurred_at_ms = 0;
  std::vector<std::uint8_t> envelope;
};
// The envelope-to-row encoding (see outbox.hpp: compact JSON, or sealed with
// `key` when there is one). Inserted, the row is due at once: no attempt of
// it has failed, so no backoff holds it back.
qv_core::Result<OutboxRow> outbox_row(const qv_core::event::EventEnvelope& envelope,
                                      const qv_security::EncryptionKey* key);
qv_core::Status insert_outbox_row(sqlite::Connection& conn, const OutboxRow& row);

// An observation row as it is bound; the payload already sealed when a key
// is given.
struct ObservationRow {
  rows::IdText id;
  rows::IdText collector_id;
  rows::IdText device_id;
  std::int64_t occurred_at_ms = 0;
  std::vector<std::uint8_t> payload;
  bool encrypted = false;
};
qv_core::Result<ObservationRow> observation_row(const qv_core::model::Observation& observation,
                                                const qv_security::EncryptionKey* key);
qv_core::Status insert_observation_row(sqlite::Connection& conn, const ObservationRow& row);

}  // namespace qv_storage::writes
