/*
 * Tests of sync encoding. Every sample event goes through encode_envelope and back through
 * decompression to its compact JSON. A frame is checked to be a single streamed frame with no
 * content size, checksum or dictionary. Large incompressible text is shown to span many output
 * chunks. Sealing is shown to add a fixed overhead and use a fresh nonce each time. A kept
 * Compressor is shown to write exactly what a fresh context writes. Two helpers supply inflation
 * to text and random base64-like input.
 */
#include "qv_sync/encoding.hpp"

#include <string>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <gtest/gtest.h>
#include <zstd.h>

#include "qv_core/random.hpp"
#include "qv_sync/test_support.hpp"
#include "qv_testing/samples.hpp"

namespace qv_sync::encoding {
namespace {

namespace ev = qv_core::event;
namespace samples = qv_testing::samples;
using qv_core::model::Screenshot;

// On failure this records a non-fatal test failure and returns an empty string, so the test goes
// on and its later comparison fails too.
std::string decompress(const std::vector<std::uint8_t>& frame) {
  auto text = test::inflate(frame);
  EXPECT_TRUE(text) << text.error();
  return text ? *text : std::string();
}

// Base64-looking text of n bytes that zstd cannot shrink much, like a JPEG
// screenshot in an observation.
std::string noisy_base64(std::size_t n) {
  // raw[i] % 64 maps each random byte evenly onto the 64 characters, because 256 is a multiple of
  // 64. The result has about 6 bits of entropy per character, so zstd finds little to remove. n =
  // 0 gives an empty string.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> raw(n);
  EXPECT_TRUE(qv_core::fill_random(raw));
  std::string out(n, 'A');
  for (std::size_t i = 0; i < n; ++i) out[i] = kAlphabet[raw[i] % 64];
  return out;
}

// Runs every sample event through the whole path. It checks the payload fields, the exact compact
// JSON, that the JSON opens with the event_id key, and that the JSON parses back into an equal
// envelope.
TEST(SyncEncoding, EveryKindDecompressesToItsCompactEnvelopeText) {
  for (const auto& event : samples::events()) {
    const auto envelope = samples::envelope(event);
    auto payload = encode_envelope(envelope, 7, samples::kDevice, nullptr);
    ASSERT_TRUE(payload) << payload.error().display();
    EXPECT_EQ(payload->content_type, "application/zstd");
    EXPECT_EQ(payload->device_id, samples::kDevice);
    EXPECT_EQ(payload->sequence, 7u);
    const std::string text = decompress(payload->bytes);
    EXPECT_EQ(text, ev::to_json(envelope));
    EXPECT_TRUE(text.starts_with(R"({"event_id":")")) << text;
    auto back = ev::envelope_from_json(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, envelope);
  }
}

TEST(SyncEncoding, FrameIsOneStreamedFrameWithoutSizeOrChecksum) {
  const auto envelope = samples::envelope(ev::SyncRequested{"manual"});
  auto payload = encode_envelope(envelope, 0, samples::kDevice, nullptr);
  ASSERT_TRUE(payload);
  const auto& bytes = payload->bytes;
  ZSTD_frameHeader header{};
  // ZSTD_getFrameHeader returns 0 only when it has read a complete header from the bytes given.
  ASSERT_EQ(ZSTD_getFrameHeader(&header, bytes.data(), bytes.size()), 0u);
  EXPECT_EQ(header.frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN);
  EXPECT_EQ(header.checksumFlag, 0u);
  EXPECT_EQ(header.dictID, 0u);
  // Exactly one frame, nothing after it.
  EXPECT_EQ(ZSTD_findFrameCompressedSize(bytes.data(), bytes.size()), bytes.size());
}

TEST(SyncEncoding, ScreenshotSizedEnvelopeCrossesManyOutputChunks) {
  // The 400 KiB of base64 text carries about 300 KiB of entropy at 6 bits per character. That is
  // well past 8 × 32 KiB = 256 KiB, so the frame has to cross many output chunks.
  auto observation = samples::observation(Screenshot{noisy_base64(400 * 1024), 1920, 1080, false});
  const auto envelope = samples::envelope(ev::ObservationRecorded{observation});
  auto payload = encode_envelope(envelope, 1, samples::kDevice, nullptr);
  ASSERT_TRUE(payload) << payload.error().display();
  // Far more than one 32 KiB chunk of output.
  EXPECT_GT(payload->bytes.size(), 8 * kOutputChunk);
  EXPECT_EQ(decompress(payload->bytes), ev::to_json(envelope));
}

// The sequence lives only in the payload field, not in the compressed bytes. Two encodings of one
// envelope therefore share bytes, type and device.
TEST(SyncEncoding, TwoEncodingsDifferOnlyInSequence) {
  const auto envelope = samples::envelope(samples::events()[2]);
  auto a = encode_envelope(envelope, 3, samples::kDevice, nullptr);
  auto b = encode_envelope(envelope, 4, samples::kDevice, nullptr);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->bytes, b->bytes);
  EXPECT_EQ(a->content_type, b->content_type);
  EXPECT_EQ(a->device_id, b->device_id);
  EXPECT_NE(a->sequence, b->sequence);
}

TEST(SyncEncoding, PayloadCarriesTheEnginesDeviceNotTheEnvelopes) {
  const auto other = qv_core::DeviceId::new_v7();
  auto payload = encode_envelope(samples::envelope(ev::TrackingStarted{}), 0, other, nullptr);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->device_id, other);
}

// The two sealed payloads of the same envelope must differ, while opening one must give back
// exactly the unsealed frame.
TEST(SyncEncoding, WithAKeyTheFrameIsSealed) {
  auto key = qv_security::crypto::generate_key();
  ASSERT_TRUE(key);
  const auto envelope = samples::envelope(ev::TimerResumed{samples::kEntry});
  auto sealed_a = encode_envelope(envelope, 9, samples::kDevice, key->get());
  auto sealed_b = encode_envelope(envelope, 9, samples::kDevice, key->get());
  auto plain = encode_envelope(envelope, 9, samples::kDevice, nullptr);
  ASSERT_TRUE(sealed_a && sealed_b && plain);
  EXPECT_EQ(sealed_a->content_type, "application/zstd+chacha20poly1305");
  // The sealed payload is exactly the plain frame plus qv_security::crypto::kSealOverhead.
  EXPECT_EQ(sealed_a->bytes.size(), plain->bytes.size() + qv_security::crypto::kSealOverhead);
  // A fresh nonce each time.
  EXPECT_NE(sealed_a->bytes, sealed_b->bytes);
  auto opened = qv_security::crypto::open(**key, sealed_a->bytes);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plain->bytes);
  EXPECT_EQ(decompress(*opened), ev::to_json(envelope));
}

TEST(SyncEncoding, CompressFrameHandlesEmptyAndLargeText) {
  // The sizes sit on both sides of the chunk boundary: 0, 1, 32767, 32768 and 98321 bytes.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, kOutputChunk - 1, kOutputChunk, 3 * kOutputChunk + 17}) {
    const std::string text = noisy_base64(n);
    auto frame = compress_frame(text);
    ASSERT_TRUE(frame) << frame.error().display();
    // The buffer has one byte of spare room. Output longer than the input would come back as got
    // == n + 1 and fail the comparison. The spare byte also gives n = 0 a non-empty buffer.
    std::string back(n + 1, '\0');
    const std::size_t got = ZSTD_decompress(back.data(), back.size(), frame->data(), frame->size());
    ASSERT_FALSE(ZSTD_isError(got)) << ZSTD_getErrorName(got);
    back.resize(got);
    EXPECT_EQ(back, text) << "n = " << n;
  }
}

// A kept context must write exactly what a fresh one writes, whatever came
// before it: a large frame, a small one, an empty one, the same text twice.
TEST(SyncEncoding, KeptCompressorWritesWhatAFreshContextWrites) {
  Compressor kept;
  const std::string large = noisy_base64(3 * kOutputChunk + 5);
  const std::string small = ev::to_json(samples::envelope(ev::TrackingStarted{}));
  // Alternating large and small texts puts each frame right after one of a different size, so
  // state left by the previous frame would show up as a byte difference.
  for (const std::string* text : {&large, &small, &small, &large, &small}) {
    auto reused = kept.frame(*text);
    auto fresh = compress_frame(*text);
    ASSERT_TRUE(reused && fresh);
    EXPECT_EQ(*reused, *fresh) << "text of " << text->size() << " bytes";
    EXPECT_EQ(ZSTD_getFrameContentSize(reused->data(), reused->size()), ZSTD_CONTENTSIZE_UNKNOWN);
  }
  // An empty frame written after the context has been used must also match a fresh one.
  auto empty = kept.frame("");
  auto fresh_empty = compress_frame("");
  ASSERT_TRUE(empty && fresh_empty);
  EXPECT_EQ(*empty, *fresh_empty);

  const auto envelope = samples::envelope(ev::TrackingStarted{});
  // The same check runs through encode_envelope's compressor argument.
  auto with_kept = encode_envelope(envelope, 5, samples::kDevice, nullptr, &kept);
  auto with_own = encode_envelope(envelope, 5, samples::kDevice, nullptr);
  ASSERT_TRUE(with_kept && with_own);
  EXPECT_EQ(with_kept->bytes, with_own->bytes);
}

}  // namespace
}  // namespace qv_sync::encoding
