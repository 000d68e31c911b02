#pragma once

// Decoding of stored observation rows (the repository operations themselves
// are members of Storage).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "qv_core/error.hpp"
#include "qv_core/observation.hpp"
#include "qv_security/crypto.hpp"

namespace qv_storage::observations {

// One row of `observations` as read under the connection's turn, before
// decoding (which happens after the turn, in the calling task).
struct StoredObservation {
  std::string id;
  std::string collector_id;
  std::string device_id;
  std::int64_t occurred_at_ms = 0;
  std::vector<std::uint8_t> payload;
  bool encrypted = false;  // any non-zero flag
};

// The stored payload (sealed when encrypted is set) to its value. A sealed
// payload without a key, or one that does not open, is DependencyUnavailable
// "storage encryption"; JSON that is not a payload is Serialization.
qv_core::Result<qv_core::model::ObservationPayload> decode_payload(std::span<const std::uint8_t> stored, bool encrypted,
                                                                   const qv_security::EncryptionKey* key);

// The whole row: the payload first, then the three identifiers ("corrupt
// observation id", "corrupt collector id", "corrupt device id").
qv_core::Result<qv_core::model::Observation> decode_row(const StoredObservation& row,
                                                        const qv_security::EncryptionKey* key);

}  // namespace qv_storage::observations
