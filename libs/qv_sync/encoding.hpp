#pragma once

// The compressed form of one envelope, for a transport that carries bytes
// (the mock keeps it): the envelope's compact JSON text, one zstd frame of it
// at the library's default level, and, given a key, that frame sealed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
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

// Writes zstd frames with one streaming context kept from frame to frame:
// making a context costs far more than compressing a small envelope. Each
// frame starts from a reset session, so it is byte for byte what a fresh
// context writes and nothing of one payload reaches the next. Safe to share
// between threads (frames are written one at a time).
class Compressor {
 public:
  Compressor();
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // One frame of text at the default level, no dictionary, no checksum and
  // no announced content size.
  // Failure: Serialization "failed to compress sync payload: {}".
  qv_core::Result<std::vector<std::uint8_t>> frame(std::string_view text);

 private:
  struct State;
  std::mutex mu_;
  std::unique_ptr<State> state_;
};

// One frame from a context of its own (see Compressor::frame).
qv_core::Result<std::vector<std::uint8_t>> compress_frame(std::string_view text);

// The payload of one envelope. key null: "application/zstd" and the frame;
// otherwise "application/zstd+chacha20poly1305" and the sealed frame, a
// failed seal being DependencyUnavailable ("sync encryption", "encrypt failed").
// compressor: the caller's kept context; null makes one for this payload.
qv_core::Result<qv_core::ports::sync::SyncPayload> encode_envelope(const qv_core::event::EventEnvelope& envelope,
                                                                  std::uint64_t sequence,
                                                                  const qv_core::DeviceId& device_id,
                                                                  const qv_security::EncryptionKey* key,
                                                                  Compressor* compressor = nullptr);

}  // namespace qv_sync::encoding
