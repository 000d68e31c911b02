#pragma once

// The stored form of one outbox envelope (the `envelope` column). Without a
// storage key it is the envelope's compact JSON. With a key it is one byte
// 0x00, which no JSON text starts with, followed by the sealed JSON (nonce,
// ciphertext, tag), so window titles and screenshots waiting for delivery are
// not kept in the clear beside their sealed observation rows. Rows of either
// form read back, whatever the storage holds now: an outbox written before
// envelopes were sealed still drains.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "qv_core/error.hpp"
#include "qv_core/event.hpp"
#include "qv_security/crypto.hpp"

namespace qv_storage::outbox {

inline constexpr char kSealedMark = '\0';

// Stored envelope bytes one `due` reads at most: a backlog of screenshots is
// handed out a bounded slice at a time. A single larger envelope still comes
// alone, so no entry is ever stuck behind the bound.
inline constexpr std::size_t kDueByteLimit = std::size_t{16} * 1024 * 1024;

// Stored envelope bytes `due` reads in one turn of the connection. A batch of
// large rows (a backlog of screenshots) is read over several turns, each
// going on after the last row read, so a statement asked for meanwhile (a
// timer start) waits for one turn rather than for the whole batch. A row is
// never split: a turn ends after the row that reaches the bound.
inline constexpr std::size_t kDueTurnBytes = std::size_t{256} * 1024;

// The column's bytes. A sealing failure is DependencyUnavailable
// "storage encryption", "encrypt failed".
qv_core::Result<std::string> encode_row(const qv_core::event::EventEnvelope& envelope,
                                        const qv_security::EncryptionKey* key);

// Either form back to its envelope; the error says why it cannot be read.
using qv_core::error_route::DecodeFailure;
tl::expected<qv_core::event::EventEnvelope, DecodeFailure> decode_row(std::string_view stored,
                                                                      const qv_security::EncryptionKey* key);

}  // namespace qv_storage::outbox
