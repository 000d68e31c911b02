#pragma once

// The wire form of one outbox entry: the envelope's compact JSON text, one
// zstd frame of it at the library's default level, and, only for an engine
// given a key, that frame sealed. The Odoo transport reverses exactly this.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "qv_core/error.hpp"
#include "qv_core/event.hpp"
#include "qv_core/identity.hpp"
#include "qv_core/ports.hpp"
#include "qv_security/crypto.hpp"

namespace qv_sync::encoding {

inline constexpr std::string_view kZstdContentType = "application/zstd";
inline constexpr std::string_view kSealedContentType = "application/zstd+chacha20poly1305";
// The stream writer's output buffer.
inline constexpr std::size_t kOutputChunk = 32 * 1024;

// One zstd frame of text from a fresh streaming context at the default
// level, no dictionary, no checksum and no announced content size.
// Failure: Serialization "failed to compress sync payload: {}".
qv_core::Result<std::vector<std::uint8_t>> compress_frame(std::string_view text);

// The payload of one envelope. key null: "application/zstd" and the frame;
// otherwise "application/zstd+chacha20poly1305" and the sealed frame, a
// failed seal being DependencyUnavailable ("sync encryption", "encrypt failed").
qv_core::Result<qv_core::ports::sync::SyncPayload> encode_envelope(const qv_core::event::EventEnvelope& envelope,
                                                                  std::uint64_t sequence,
                                                                  const qv_core::DeviceId& device_id,
                                                                  const qv_security::EncryptionKey* key);

}  // namespace qv_sync::encoding
