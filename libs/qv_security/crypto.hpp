#pragma once

// The local storage key and the sealed-blob form: ChaCha20-Poly1305 (RFC 8439,
// AEAD_CHACHA20_POLY1305) with a fresh random 12-byte nonce per blob and no
// associated data. A blob is nonce || ciphertext || 16-byte tag, so it is 28
// bytes longer than its plaintext.
//
// Nothing here logs, keeps state or does I/O beyond reading the kernel's
// random source, and every function may run on any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "qv_core/error.hpp"

namespace qv_security::crypto {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kSealOverhead = kNonceBytes + kTagBytes;
// RFC 8439's limit on one message: 2^38 - 64 bytes.
inline constexpr std::uint64_t kMaxMessageBytes = (std::uint64_t{1} << 38) - 64;

// A 32-byte ChaCha20 key. Its bytes are wiped when it is destroyed; holders
// share one key through SharedKey, so the wipe happens when the last one lets
// go. It cannot be copied or printed.
class EncryptionKey {
 public:
  explicit EncryptionKey(std::span<const std::uint8_t, kKeyBytes> bytes) noexcept;
  ~EncryptionKey();
  EncryptionKey(const EncryptionKey&) = delete;
  EncryptionKey& operator=(const EncryptionKey&) = delete;

  std::span<const std::uint8_t, kKeyBytes> bytes() const noexcept { return bytes_; }

 private:
  std::array<std::uint8_t, kKeyBytes> bytes_;
};

using SharedKey = std::shared_ptr<const EncryptionKey>;

// A key from exactly 32 bytes (for instance read back from the secret store);
// nullopt for any other length.
std::optional<SharedKey> key_from_bytes(std::span<const std::uint8_t> bytes);

// A new key of 32 bytes from the kernel's random source. An unreadable source
// is DependencyUnavailable "storage encryption", never an abort.
qv_core::Result<SharedKey> generate_key();

// seal and open fail without saying why; the caller names the failure
// ("encrypt failed", "decrypt failed").
struct CryptoFailure {
  friend bool operator==(CryptoFailure, CryptoFailure) = default;
};

template <typename T>
using CryptoResult = tl::expected<T, CryptoFailure>;

// nonce || ciphertext || tag under a fresh random nonce.
CryptoResult<std::vector<std::uint8_t>> seal(const EncryptionKey& key, std::span<const std::uint8_t> plaintext);
// The plaintext of a sealed blob. The tag is checked (in constant time)
// before anything is decrypted; a short, altered or foreign blob gives no
// partial plaintext.
CryptoResult<std::vector<std::uint8_t>> open(const EncryptionKey& key, std::span<const std::uint8_t> blob);

// The RFC 8439 AEAD itself, with a caller-chosen nonce and associated data:
// ciphertext || tag, and its inverse. seal and open are built on these; they
// exist on their own so the construction can be checked against the RFC's
// test vectors.
CryptoResult<std::vector<std::uint8_t>> aead_encrypt(const EncryptionKey& key,
                                                     std::span<const std::uint8_t, kNonceBytes> nonce,
                                                     std::span<const std::uint8_t> aad,
                                                     std::span<const std::uint8_t> plaintext);
CryptoResult<std::vector<std::uint8_t>> aead_decrypt(const EncryptionKey& key,
                                                     std::span<const std::uint8_t, kNonceBytes> nonce,
                                                     std::span<const std::uint8_t> aad,
                                                     std::span<const std::uint8_t> ciphertext_and_tag);

}  // namespace qv_security::crypto

namespace qv_security {
using crypto::EncryptionKey;
using crypto::SharedKey;
}  // namespace qv_security
