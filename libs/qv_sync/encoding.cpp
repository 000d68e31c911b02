/*
 * Turns an event envelope into a sync payload. The envelope becomes compact JSON, then one zstd
 * frame written through the streaming API, then, if a key is given, that frame sealed; the content
 * type tells which. Compressor keeps a single ZSTD context and a kOutputChunk output buffer in a
 * heap-allocated State. Its mutex makes concurrent frame() calls take turns on that context.
 * compress_frame builds a throwaway Compressor for one frame. encode_envelope uses the caller's
 * Compressor when one is passed, or compress_frame otherwise.
 */
#include "qv_sync/encoding.hpp"

#include <exception>
#include <memory>
#include <string>

#include <zstd.h>

#include "qv_core/try.hpp"

namespace qv_sync::encoding {

using qv_core::CoreError;
using qv_core::Result;
using qv_core::ports::sync::SyncPayload;

namespace {

CoreError compress_error(std::string_view text) {
  return CoreError::serialization("failed to compress sync payload: " + std::string(text));
}

}  // namespace

// ctx is null if ZSTD_createCCtx fails. frame() reports that, so constructing a Compressor does
// not fail for this reason.
struct Compressor::State {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> ctx{ZSTD_createCCtx(), &ZSTD_freeCCtx};
  std::unique_ptr<std::uint8_t[]> chunk{new std::uint8_t[kOutputChunk]};
  bool configured = false;
};

Compressor::Compressor() : state_(std::make_unique<State>()) {}
Compressor::~Compressor() = default;

Result<std::vector<std::uint8_t>> Compressor::frame(std::string_view text) {
  // The lock is held for the whole frame because the context and the output chunk are shared by
  // every call.
  std::lock_guard lock(mu_);
  try {
    ZSTD_CCtx* ctx = state_->ctx.get();
    if (ctx == nullptr) return qv_core::fail(compress_error("could not create a compression context"));
    // A session reset drops whatever a failed frame left behind and keeps
    // the parameters, so every frame starts as a fresh context's would.
    if (const std::size_t r = ZSTD_CCtx_reset(ctx, ZSTD_reset_session_only); ZSTD_isError(r))
      return qv_core::fail(compress_error(ZSTD_getErrorName(r)));
    // A session-only reset keeps parameters, so the level is set once per context. Level 0 asks
    // zstd for its default level.
    if (!state_->configured) {
      if (const std::size_t r = ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, 0); ZSTD_isError(r))
        return qv_core::fail(compress_error(ZSTD_getErrorName(r)));
      state_->configured = true;
    }

    std::vector<std::uint8_t> frame;
    // The reserve uses zstd's worst-case output size, so the inserts below do not reallocate the
    // vector.
    frame.reserve(ZSTD_compressBound(text.size()));
    std::uint8_t* chunk = state_->chunk.get();
    ZSTD_inBuffer in{text.data(), text.size(), 0};

    // Written as a stream and then finished, so the frame header announces no
    // content size, as a stream writer's frame does.
    while (in.pos < in.size) {
      // Each call consumes some input and flushes what it can into the chunk, and the chunk is
      // appended to the frame. For example, 3 × 32768 + 17 bytes of noisy text take several rounds
      // of this loop.
      ZSTD_outBuffer out{chunk, kOutputChunk, 0};
      const std::size_t r = ZSTD_compressStream2(ctx, &out, &in, ZSTD_e_continue);
      if (ZSTD_isError(r)) return qv_core::fail(compress_error(ZSTD_getErrorName(r)));
      frame.insert(frame.end(), chunk, chunk + out.pos);
    }
    // ZSTD_e_end returns how many bytes are still waiting to be flushed, so the loop repeats until
    // that count is 0. Empty text skips the loop above and still gets a complete frame from this
    // one.
    for (;;) {
      ZSTD_outBuffer out{chunk, kOutputChunk, 0};
      const std::size_t remaining = ZSTD_compressStream2(ctx, &out, &in, ZSTD_e_end);
      if (ZSTD_isError(remaining)) return qv_core::fail(compress_error(ZSTD_getErrorName(remaining)));
      frame.insert(frame.end(), chunk, chunk + out.pos);
      if (remaining == 0) break;
    }
    return frame;
  } catch (const std::exception& e) {
    return qv_core::fail(compress_error(e.what()));
  }
}

Result<std::vector<std::uint8_t>> compress_frame(std::string_view text) {
  // Covers exceptions from constructing the Compressor (its State and buffers), which frame()'s
  // own catch cannot reach.
  try {
    Compressor compressor;
    return compressor.frame(text);
  } catch (const std::exception& e) {
    return qv_core::fail(compress_error(e.what()));
  }
}

Result<SyncPayload> encode_envelope(const qv_core::event::EventEnvelope& envelope, std::uint64_t sequence,
                                    const qv_core::DeviceId& device_id, const qv_security::EncryptionKey* key,
                                    Compressor* compressor) {
  std::string json;
  try {
    qv_core::event::write_json(json, envelope);
  } catch (const std::exception& e) {
    // The writer itself never fails; only memory can run out.
    return qv_core::fail(CoreError::serialization(std::string("failed to encode sync envelope: ") + e.what()));
  }
  // On a compression error this returns it at once; no payload is built.
  QV_TRY(frame, compressor != nullptr ? compressor->frame(json) : compress_frame(json));

  SyncPayload payload;
  payload.device_id = device_id;
  payload.sequence = sequence;
  if (key == nullptr) {
    payload.content_type = kZstdContentType;
    payload.bytes = std::move(frame);
    return payload;
  }
  // The compressed frame is what gets sealed. The sealed bytes are therefore the plain frame's
  // length plus the seal overhead, as the tests check.
  auto sealed = qv_security::crypto::seal(*key, frame);
  if (!sealed) return qv_core::fail(CoreError::dependency_unavailable("sync encryption", "encrypt failed"));
  payload.content_type = kSealedContentType;
  payload.bytes = std::move(*sealed);
  return payload;
}

}  // namespace qv_sync::encoding
