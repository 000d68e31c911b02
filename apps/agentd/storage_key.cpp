/*
 * Loads the storage key from the secret store, or makes and stores one on the first start.
 * load_or_create reads the entry once. A present entry must convert to a key, or the call fails
 * with wrong_length_reason. A missing entry fails with missing_key_reason when sealed rows exist;
 * otherwise a new key is generated and written before it is returned.
 */
#include "storage_key.hpp"

#include <fmt/format.h>

#include "qv_core/log.hpp"
#include "qv_core/secret.hpp"

namespace qv_agentd::storage_key {

using qv_core::CoreError;
using qv_core::Result;
using qv_core::Task;
using qv_security::SharedKey;

std::string wrong_length_reason(std::size_t found) {
  return fmt::format(
      "the OS credential store holds {} bytes under '{}', but a key is {}. Refusing to continue: something else "
      "wrote that entry, and overwriting it would make every already-encrypted row unreadable.",
      found, kEntryName, qv_security::crypto::kKeyBytes);
}

std::string missing_key_reason() {
  return fmt::format(
      "the storage key is missing from the keyring, but the database holds sealed data that only that key can "
      "open. Refusing to make a new key: restore the '{}' entry of the keyring, or move quelvara.db aside to start "
      "afresh without that data.",
      kEntryName);
}

Task<Result<SharedKey>> load_or_create(qv_core::ports::SecretStore& secrets, bool sealed_rows_exist) {
  std::string name(kEntryName);
  auto stored = co_await secrets.get(std::move(name));
  // Only a read error ends here; a missing entry is an empty optional, not an error.
  if (!stored) co_return qv_core::fail(std::move(stored).error());

  if (*stored) {
    // The first dereference reaches the optional inside the Result, the second the stored bytes.
    const qv_core::SecretBytes& bytes = **stored;
    auto key = qv_security::crypto::key_from_bytes(bytes.reveal());
    // The failure reports the entry's actual size, for example "holds 16 bytes" when a key is
    // kKeyBytes.
    if (!key) {
      co_return qv_core::fail(CoreError::dependency_unavailable("storage encryption", wrong_length_reason(bytes.size())));
    }
    qv_core::log::debug(kLogTarget, "local storage key loaded from the OS credential store");
    co_return std::move(*key);
  }

  if (sealed_rows_exist)
    co_return qv_core::fail(CoreError::dependency_unavailable("storage encryption", missing_key_reason()));

  auto generated = qv_security::crypto::generate_key();
  if (!generated) co_return qv_core::fail(std::move(generated).error());
  SharedKey key = std::move(*generated);
  const auto bytes = key->bytes();
  qv_core::SecretBytes value(bytes.data(), bytes.size());
  std::string entry(kEntryName);
  auto saved = co_await secrets.set(std::move(entry), std::move(value));
  // A key that could not be stored is never used: rows sealed with it could
  // not be opened after a restart.
  if (!saved) co_return qv_core::fail(std::move(saved).error());
  qv_core::log::info(kLogTarget, "generated a new local storage encryption key and stored it in the OS credential store");
  co_return key;
}

}  // namespace qv_agentd::storage_key
