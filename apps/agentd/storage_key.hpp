#pragma once

// The local storage key: 32 bytes in the OS secret store under
// "local-storage-key", made on the first start and never replaced. It seals
// observations at rest, so losing or overwriting it would make every sealed
// row unreadable; an entry of the wrong length therefore stops start-up
// rather than being "repaired".

#include <cstddef>
#include <string>
#include <string_view>

#include "qv_core/error.hpp"
#include "qv_core/ports.hpp"
#include "qv_security/crypto.hpp"

namespace qv_agentd::storage_key {

inline constexpr std::string_view kLogTarget = "qv_agentd::storage_key";
inline constexpr const char* kEntryName = "local-storage-key";

// The reason of the DependencyUnavailable ("storage encryption") error for an
// entry of `found` bytes.
std::string wrong_length_reason(std::size_t found);

// The stored key (DEBUG "local storage key loaded from the OS credential
// store"), or, when there is no entry, a new random key stored first (INFO
// "generated a new local storage encryption key and stored it in the OS
// credential store"). Fails with the store's error when it cannot be read or
// written (a new key is then dropped and wiped), and with DependencyUnavailable
// when the entry has another length than 32 bytes; that entry is left as it is.
//
// sealed_rows_exist: whether the database already holds rows sealed with a
// key. Then a missing entry is not a first start but a lost key: a new one
// could open none of those rows, so none is made, the store and the file are
// left as they are, and it fails with DependencyUnavailable ("storage
// encryption", missing_key_reason()).
qv_core::Task<qv_core::Result<qv_security::SharedKey>> load_or_create(qv_core::ports::SecretStore& secrets,
                                                                      bool sealed_rows_exist = false);

// Why start-up stops when the key is gone but sealed rows are not.
std::string missing_key_reason();

}  // namespace qv_agentd::storage_key
