/*
 * Holds the storage key and drives libsodium's IETF ChaCha20-Poly1305 in detached form. Keys come
 * from exact-length caller bytes or the OS random source, and their bytes are wiped in the
 * destructor. seal draws a random nonce, writes it ahead of the ciphertext and tag, and encrypts
 * with empty associated data. open splits the nonce off and hands the rest to aead_decrypt. Each
 * operation rejects an overlong message before allocating, and every operation path checks a
 * once-only libsodium initialisation.
 */
#include "qv_security/crypto.hpp"

#include <sodium.h>

#include <algorithm>

#include "qv_core/random.hpp"

namespace qv_security::crypto {

namespace {

// Fails the build if the header's sizes ever differ from libsodium's for this construction,
// because every buffer below is sized from the header constants.
static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == kKeyBytes);
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == kNonceBytes);
static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == kTagBytes);

// libsodium picks its implementations once per process; sodium_init is safe
// to call from several threads and more than once.
bool sodium_ready() {
  // A function-local static is initialised exactly once, even when threads race. If sodium_init
  // fails, the false result is cached, and every later operation returns CryptoFailure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

EncryptionKey::EncryptionKey(std::span<const std::uint8_t, kKeyBytes> bytes) noexcept {
  // The fixed 32-byte extent of the span makes a length check unnecessary here; key_from_bytes
  // does it first.
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

EncryptionKey::~EncryptionKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

std::optional<SharedKey> key_from_bytes(std::span<const std::uint8_t> bytes) {
  // Only the length is checked; any 32 bytes, including all zeros, are accepted.
  if (bytes.size() != kKeyBytes) return std::nullopt;
  // first<kKeyBytes>() gives the fixed-extent span the constructor needs, and it is valid only
  // after the size test.
  return std::make_shared<const EncryptionKey>(bytes.first<kKeyBytes>());
}

qv_core::Result<SharedKey> generate_key() {
  std::array<std::uint8_t, kKeyBytes> raw;
  const bool ok = qv_core::fill_random(raw);
  SharedKey key;
  // On failure, key stays empty and raw is never used.
  if (ok) key = std::make_shared<const EncryptionKey>(std::span<const std::uint8_t, kKeyBytes>(raw));
  // Runs on both paths, before any return, because the key object now holds its own copy of the
  // random bytes.
  sodium_memzero(raw.data(), raw.size());
  if (!ok)
    return qv_core::fail(qv_core::CoreError::dependency_unavailable(
        "storage encryption", "operating system random number generator is unavailable"));
  return key;
}

CryptoResult<std::vector<std::uint8_t>> aead_encrypt(const EncryptionKey& key,
                                                     std::span<const std::uint8_t, kNonceBytes> nonce,
                                                     std::span<const std::uint8_t> aad,
                                                     std::span<const std::uint8_t> plaintext) {
  // Checking ">=" also refuses a message of exactly the limit. The check comes before the
  // allocation, so an oversized length never allocates memory.
  if (!sodium_ready() || plaintext.size() >= kMaxMessageBytes) return tl::unexpected(CryptoFailure{});
  // The ciphertext has the same length as the plaintext, and the tag is written right after it;
  // for example, 114 bytes of plaintext give 130 bytes.
  std::vector<std::uint8_t> out(plaintext.size() + kTagBytes);
  unsigned long long tag_len = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt_detached(out.data(), out.data() + plaintext.size(), &tag_len,
                                                         plaintext.data(), plaintext.size(), aad.data(), aad.size(),
                                                         nullptr, nonce.data(), key.bytes().data()) != 0 ||
      tag_len != kTagBytes)
    return tl::unexpected(CryptoFailure{});
  return out;
}

CryptoResult<std::vector<std::uint8_t>> aead_decrypt(const EncryptionKey& key,
                                                     std::span<const std::uint8_t, kNonceBytes> nonce,
                                                     std::span<const std::uint8_t> aad,
                                                     std::span<const std::uint8_t> ciphertext_and_tag) {
  // Fewer than 16 bytes cannot even hold a tag, and this test also keeps the subtraction below
  // from wrapping.
  if (!sodium_ready() || ciphertext_and_tag.size() < kTagBytes) return tl::unexpected(CryptoFailure{});
  // The last 16 bytes are the tag; for example, 130 bytes of input leave 114 bytes of ciphertext.
  const std::size_t n = ciphertext_and_tag.size() - kTagBytes;
  if (n >= kMaxMessageBytes) return tl::unexpected(CryptoFailure{});
  std::vector<std::uint8_t> out(n);
  // The detached form verifies the tag in constant time and writes nothing
  // unless it matches.
  if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, ciphertext_and_tag.data(), n,
                                                         ciphertext_and_tag.data() + n, aad.data(), aad.size(),
                                                         nonce.data(), key.bytes().data()) != 0)
    return tl::unexpected(CryptoFailure{});
  return out;
}

CryptoResult<std::vector<std::uint8_t>> seal(const EncryptionKey& key, std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() >= kMaxMessageBytes || !sodium_ready()) return tl::unexpected(CryptoFailure{});
  std::array<std::uint8_t, kNonceBytes> nonce;
  if (!qv_core::fill_random(nonce)) return tl::unexpected(CryptoFailure{});
  // For example, a 14-byte plaintext gives a 12 + 14 + 16 = 42-byte blob.
  std::vector<std::uint8_t> blob(kNonceBytes + plaintext.size() + kTagBytes);
  std::copy(nonce.begin(), nonce.end(), blob.begin());
  std::uint8_t* ciphertext = blob.data() + kNonceBytes;
  unsigned long long tag_len = 0;
  // A null pointer with length 0 means empty associated data, which matches the {} that open
  // passes.
  if (crypto_aead_chacha20poly1305_ietf_encrypt_detached(ciphertext, ciphertext + plaintext.size(), &tag_len,
                                                         plaintext.data(), plaintext.size(), nullptr, 0, nullptr,
                                                         nonce.data(), key.bytes().data()) != 0 ||
      tag_len != kTagBytes)
    return tl::unexpected(CryptoFailure{});
  return blob;
}

CryptoResult<std::vector<std::uint8_t>> open(const EncryptionKey& key, std::span<const std::uint8_t> blob) {
  // A blob of exactly 28 bytes is allowed and holds an empty plaintext. Anything shorter is
  // refused before first<kNonceBytes>() could read past the end.
  if (blob.size() < kSealOverhead) return tl::unexpected(CryptoFailure{});
  return aead_decrypt(key, blob.first<kNonceBytes>(), {}, blob.subspan(kNonceBytes));
}

}  // namespace qv_security::crypto
