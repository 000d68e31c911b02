#pragma once

// The desktop secret store (freedesktop Secret Service over the D-Bus session
// bus) behind the SecretStore port. An entry is one item found by exactly two
// attributes, "service" (this store's service identifier) and "username" (the
// entry name); its secret is the value as padded standard Base64 text.
//
// The connection to the Secret Service is process-wide: set up by the first
// operation of any store (with an encrypted session when the provider offers
// one) and kept until the process ends. A set-up that fails is not retried:
// that operation and every later one fail with the same error. Every
// operation runs on the blocking pool, one at a time.

#include <string>

#include <boost/asio/thread_pool.hpp>

#include "qv_core/ports.hpp"

namespace qv_security::secret_store {

inline constexpr const char* kDefaultService = "com.quelvara.stintdesk";
// The reason of every failure once the Secret Service could not be reached.
inline constexpr const char* kNoStoreReason = "No default store has been set, so cannot search or create entries";

class OsSecretStore final : public qv_core::ports::SecretStore {
 public:
  // No I/O here; the pool must outlive the store.
  explicit OsSecretStore(boost::asio::thread_pool& blocking_pool, std::string service = kDefaultService);

  // Creates the entry or replaces the item that carries the same two attributes.
  qv_core::Task<qv_core::Status> set(std::string name, qv_core::SecretBytes value) override;
  // nullopt when no item carries the two attributes. An item that exists but
  // stays locked is a failure, never "missing".
  qv_core::Task<qv_core::Result<std::optional<qv_core::SecretBytes>>> get(std::string name) override;
  // A missing entry is success.
  qv_core::Task<qv_core::Status> remove(std::string name) override;

  const std::string& service() const { return service_; }

 private:
  boost::asio::thread_pool& pool_;
  std::string service_;
};

}  // namespace qv_security::secret_store

namespace qv_security {
using secret_store::OsSecretStore;
}  // namespace qv_security
