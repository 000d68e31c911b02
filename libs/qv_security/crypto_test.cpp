/*
 * Tests the crypto layer against the RFC 8439 AEAD vector and against OpenSSL's ChaCha20-Poly1305
 * with random keys and lengths, in both directions. It also covers the blob layout, nonce
 * freshness, refusal of tampered, short and wrong-key blobs, the length limit, key construction
 * and the wipe on destruction. Seeded mt19937_64 generators make the random inputs repeat from run
 * to run. OpenSSL serves as an independent implementation of the same construction.
 */
#include "qv_security/crypto.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <new>
#include <random>

#include <gtest/gtest.h>

namespace qv_security::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Keeps only the hex digits, so spaces and line breaks in a literal are ignored, then reads them
// in pairs; an odd trailing digit is dropped.
Bytes hex(std::string_view h) {
  Bytes out;
  std::string digits;
  for (char c : h)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Dereferences the optional without a check, so callers must pass exactly 32 bytes.
SharedKey key_of(const Bytes& b) { return *key_from_bytes(b); }

Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
  Bytes out(n);
  // Each 64-bit draw is truncated to its low 8 bits.
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// OpenSSL's ChaCha20-Poly1305 with empty associated data: ciphertext || tag.
Bytes openssl_seal(const Bytes& key, const Bytes& nonce, const Bytes& plaintext) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // One spare byte is allocated; the final resize trims the vector to the ciphertext plus the
  // 16-byte tag.
  Bytes out(plaintext.size() + 16 + 1);
  int len = 0, total = 0;
  // The cipher is selected first so that the IV length can be set to 12 before the key and nonce
  // are supplied.
  EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr), 1);
  EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()), 1);
  // An empty plaintext skips Update and goes straight to Final, so the tag covers an empty
  // message.
  if (!plaintext.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())), 1);
    total = len;
  }
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len), 1);
  total += len;
  // The tag is written right after the ciphertext, giving the same ciphertext || tag layout as
  // aead_encrypt.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, out.data() + total), 1);
  out.resize(static_cast<std::size_t>(total) + 16);
  return out;
}

TEST(CryptoTest, Rfc8439AeadTestVector) {
  // RFC 8439 section 2.8.2.
  const Bytes key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const Bytes nonce = hex("070000004041424344454647");
  const Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
  const Bytes plaintext = bytes_of(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.");
  const Bytes expected =
      hex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
          "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
          "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
          "3ff4def08e4b7a9de576d26586cec64b6116"
          "1ae10b594f09e26a7e902ecbd0600691");
  const auto k = key_of(key);
  // Builds the fixed-extent span that aead_encrypt's nonce parameter requires.
  const std::span<const std::uint8_t, 12> n(nonce.data(), 12);
  auto sealed = aead_encrypt(*k, n, aad, plaintext);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*sealed, expected);
  auto opened = aead_decrypt(*k, n, aad, expected);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plaintext);
  // The associated data is part of what the tag covers.
  EXPECT_FALSE(aead_decrypt(*k, n, {}, expected));
}

TEST(CryptoTest, SealedBlobIsNonceThenRfcAeadOutputWithEmptyAssociatedData) {
  std::mt19937_64 rng(8439);
  const auto k = key_of(random_bytes(rng, 32));
  const Bytes plaintext = bytes_of(R"({"type":"idle_status","is_idle":true})");
  const auto blob = seal(*k, plaintext);
  ASSERT_TRUE(blob);
  // The 37-byte JSON plaintext should give a 65-byte blob.
  ASSERT_EQ(blob->size(), plaintext.size() + kSealOverhead);
  const std::span<const std::uint8_t, 12> nonce(blob->data(), 12);
  const auto expected = aead_encrypt(*k, nonce, {}, plaintext);
  ASSERT_TRUE(expected);
  // Reuses the blob's own nonce, so the only difference left to check is the layout: nonce
  // followed by the AEAD output.
  EXPECT_EQ(Bytes(blob->begin() + 12, blob->end()), *expected);
}

TEST(CryptoTest, AgreesWithOpenSslForRandomInputs) {
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 300; ++i) {
    // The first 130 iterations cover every length from 0 to 129, including the edges of ChaCha20's
    // 64-byte blocks; the rest take random lengths below 70,000.
    const std::size_t n = i < 130 ? static_cast<std::size_t>(i) : static_cast<std::size_t>(rng() % 70'000);
    const Bytes key = random_bytes(rng, 32);
    const Bytes plaintext = random_bytes(rng, n);
    const auto k = key_of(key);

    // Ours, checked by OpenSSL with the blob's own nonce.
    const auto blob = seal(*k, plaintext);
    ASSERT_TRUE(blob) << n;
    const Bytes nonce(blob->begin(), blob->begin() + 12);
    // openssl_seal returns no nonce, so only the part of the blob after the first 12 bytes is
    // compared.
    ASSERT_EQ(Bytes(blob->begin() + 12, blob->end()), openssl_seal(key, nonce, plaintext)) << n;

    // OpenSSL's, opened by ours.
    const Bytes other_nonce = random_bytes(rng, 12);
    // Prepending the nonce turns OpenSSL's output into the blob layout that open expects.
    Bytes theirs = other_nonce;
    const Bytes body = openssl_seal(key, other_nonce, plaintext);
    theirs.insert(theirs.end(), body.begin(), body.end());
    const auto opened = open(*k, theirs);
    ASSERT_TRUE(opened) << n;
    ASSERT_EQ(*opened, plaintext) << n;
  }
}

TEST(CryptoTest, EmptyPlaintextAndFreshNonces) {
  const auto k = *generate_key();
  const auto empty = seal(*k, {});
  ASSERT_TRUE(empty);
  // 12 nonce bytes plus 0 ciphertext bytes plus 16 tag bytes.
  EXPECT_EQ(empty->size(), 28u);
  EXPECT_EQ(open(*k, *empty)->size(), 0u);

  const Bytes plaintext = bytes_of("same plaintext");
  const auto a = seal(*k, plaintext), b = seal(*k, plaintext);
  ASSERT_TRUE(a && b);
  // With the same key and plaintext, the blobs can only be equal if the random nonces are equal.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*open(*k, *a), plaintext);
  EXPECT_EQ(*open(*k, *b), plaintext);
}

TEST(CryptoTest, OpenRefusesShortAlteredAndForeignBlobs) {
  const auto k = *generate_key();
  // 27 bytes fail open's own size check; 28 zero bytes pass it but fail the tag check.
  EXPECT_FALSE(open(*k, Bytes(27, 0)));
  EXPECT_FALSE(open(*k, Bytes(28, 0)));
  EXPECT_FALSE(open(*k, {}));

  const Bytes plaintext = bytes_of("flip every bit");
  const auto blob = *seal(*k, plaintext);
  // 14 bytes of plaintext make a 42-byte blob, so each of its 336 bits, across nonce, ciphertext
  // and tag, is flipped once.
  for (std::size_t bit = 0; bit < blob.size() * 8; ++bit) {
    Bytes altered = blob;
    altered[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    ASSERT_FALSE(open(*k, altered)) << "bit " << bit;
  }
  EXPECT_FALSE(open(**generate_key(), blob));
  EXPECT_EQ(*open(*k, blob), plaintext);
}

TEST(CryptoTest, OverlongPlaintextIsRefusedBeforeAnyWork) {
  const auto k = *generate_key();
  std::uint8_t one = 0;
  // Never read: the length alone is refused.
  const std::span<const std::uint8_t> huge(&one, static_cast<std::size_t>(kMaxMessageBytes));
  EXPECT_FALSE(seal(*k, huge));
}

TEST(CryptoTest, GeneratedKeysAreThirtyTwoFreshBytes) {
  const auto a = generate_key(), b = generate_key();
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->bytes().size(), 32u);
  // Compares the first key's 32 bytes with the second key's bytes at the same positions.
  EXPECT_FALSE(std::equal((*a)->bytes().begin(), (*a)->bytes().end(), (*b)->bytes().begin()));
}

TEST(CryptoTest, KeyFromBytesNeedsExactlyThirtyTwo) {
  EXPECT_FALSE(key_from_bytes(Bytes(31, 1)));
  EXPECT_FALSE(key_from_bytes(Bytes(33, 1)));
  EXPECT_FALSE(key_from_bytes({}));
  auto k = key_from_bytes(Bytes(32, 7));
  ASSERT_TRUE(k);
  EXPECT_EQ((*k)->bytes()[31], 7);
}

TEST(CryptoTest, DestroyedKeyLeavesZeroesBehind) {
  // Placement storage lets the test read the object's memory after the destructor has run, since
  // nothing is freed.
  alignas(EncryptionKey) std::uint8_t storage[sizeof(EncryptionKey)];
  std::array<std::uint8_t, 32> material;
  material.fill(0xA5);
  auto* key = new (storage) EncryptionKey(material);
  ASSERT_EQ(std::memcmp(key->bytes().data(), material.data(), 32), 0);
  // Finds the offset of the key bytes inside the object from the object itself, so the test does
  // not depend on its layout.
  const std::size_t offset = static_cast<std::size_t>(key->bytes().data() - storage);
  key->~EncryptionKey();
  // Each of the 32 bytes was 0xA5 before destruction and must be zero after it.
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(storage[offset + i], 0) << i;
}

}  // namespace
}  // namespace qv_security::crypto
