#include "qv_security/secret_store.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "qv_core/async/blocking.hpp"
#include "qv_core/json.hpp"
#include "qv_core/try.hpp"
#include "qv_security/base64.hpp"

namespace qv_security::secret_store {

namespace {

using qv_core::CoreError;
using qv_core::Result;
using qv_core::SecretBytes;
using qv_core::Status;

CoreError store_error(std::string reason) {
  return CoreError::dependency_unavailable("os secret store", std::move(reason));
}

// The message of a GError without GDBus's "GDBus.Error:<name>: " prefix.
std::string message_of(GError* error) {
  if (error == nullptr) return "unknown Secret Service failure";
  g_dbus_error_strip_remote_error(error);
  std::string text = qv_core::json::sanitize_utf8(error->message != nullptr ? error->message : "");
  g_error_free(error);
  return text;
}

struct GObjectUnref {
  void operator()(gpointer p) const noexcept {
    if (p != nullptr) g_object_unref(p);
  }
};
struct HashTableUnref {
  void operator()(GHashTable* t) const noexcept {
    if (t != nullptr) g_hash_table_unref(t);
  }
};
struct ValueUnref {
  void operator()(SecretValue* v) const noexcept {
    if (v != nullptr) secret_value_unref(v);
  }
};
struct ItemList {
  GList* list = nullptr;
  ~ItemList() { g_list_free_full(list, g_object_unref); }
};

using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

// The two lookup attributes of an entry; the strings are owned by the caller.
Attributes attributes_for(const std::string& service, const std::string& name) {
  Attributes attrs(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attrs.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(attrs.get(), const_cast<char*>("username"), const_cast<char*>(name.c_str()));
  return attrs;
}

// The process-wide Secret Service connection and the lock that lets one
// operation use it at a time.
struct Connection {
  std::mutex mu;
  std::once_flag once;
  GDBusConnection* bus = nullptr;    // kept until the process ends
  SecretService* service = nullptr;  // likewise
};

Connection& connection() {
  static Connection* c = new Connection();  // never destroyed: other threads may still use it at exit
  return *c;
}

// Must be called with the connection's lock held.
SecretService* service_or_null() {
  Connection& c = connection();
  std::call_once(c.once, [&c] {
    GError* error = nullptr;
    // The process's session-bus connection, which libsecret shares. The
    // agent's life follows its signals, not the bus: a bus that goes away
    // must fail the store's calls, not raise SIGTERM in the process (GDBus's
    // default for this connection).
    c.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (c.bus == nullptr) {
      g_error_free(error);
      return;
    }
    g_dbus_connection_set_exit_on_close(c.bus, FALSE);
    // OPEN_SESSION negotiates the encrypted transfer session when the provider
    // offers it, and fails when no Secret Service answers on the bus.
    c.service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (error != nullptr) g_error_free(error);
  });
  return c.service;
}

Result<std::optional<SecretBytes>> get_blocking(const std::string& service_id, const std::string& name) {
  std::lock_guard lock(connection().mu);
  SecretService* service = service_or_null();
  if (service == nullptr) return qv_core::fail(store_error(kNoStoreReason));

  Attributes attrs = attributes_for(service_id, name);
  GError* error = nullptr;
  // The search API (not the convenience lookup) also returns locked items,
  // so a locked entry is told apart from a missing one.
  ItemList found{secret_service_search_sync(service, nullptr, attrs.get(), SECRET_SEARCH_ALL, nullptr, &error)};
  if (error != nullptr) return qv_core::fail(store_error(message_of(error)));
  if (found.list == nullptr) return std::optional<SecretBytes>();

  SecretItem* item = nullptr;
  for (GList* l = found.list; l != nullptr; l = l->next) {
    if (!secret_item_get_locked(SECRET_ITEM(l->data))) {
      item = SECRET_ITEM(l->data);
      break;
    }
  }
  if (item == nullptr) {
    // Every match is locked: ask the provider to unlock one (a desktop may
    // prompt the user; without a prompter this returns at once).
    item = SECRET_ITEM(found.list->data);
    GList one{item, nullptr, nullptr};
    GList* unlocked = nullptr;
    const gint count = secret_service_unlock_sync(service, &one, nullptr, &unlocked, &error);
    g_list_free_full(unlocked, g_object_unref);
    if (error != nullptr) return qv_core::fail(store_error(message_of(error)));
    if (count <= 0) return qv_core::fail(store_error(fmt::format("the secret store item '{}' is locked", name)));
  }

  if (!secret_item_load_secret_sync(item, nullptr, &error)) return qv_core::fail(store_error(message_of(error)));
  std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
  if (!value) return qv_core::fail(store_error(fmt::format("the secret store item '{}' is locked", name)));

  gsize length = 0;
  const gchar* text = secret_value_get(value.get(), &length);
  const std::string_view view(text != nullptr ? text : "", text != nullptr ? length : 0);
  if (!qv_core::json::is_valid_utf8(view)) return qv_core::fail(store_error("Password data is not valid UTF-8"));
  // The text lives in libsecret's wiped memory; decoding reads it in place.
  QV_TRY(decoded, qv_core::error_route::routed(base64::decode(view), "corrupt secret store entry"));
  return std::optional<SecretBytes>(std::move(decoded));
}

Status set_blocking(const std::string& service_id, const std::string& name, const qv_core::SecretString& text) {
  std::lock_guard lock(connection().mu);
  SecretService* service = service_or_null();
  if (service == nullptr) return qv_core::fail(store_error(kNoStoreReason));

  // No schema: the item carries exactly the two attributes, so storing again
  // replaces it instead of adding a second item beside it.
  Attributes attrs = attributes_for(service_id, name);
  std::unique_ptr<SecretValue, ValueUnref> value(
      secret_value_new(text.reveal().data(), static_cast<gssize>(text.size()), "text/plain"));
  const std::string label = fmt::format("{} ({})", name, service_id);
  GError* error = nullptr;
  if (!secret_service_store_sync(service, nullptr, attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                                 nullptr, &error))
    return qv_core::fail(store_error(message_of(error)));
  return {};
}

Status remove_blocking(const std::string& service_id, const std::string& name) {
  std::lock_guard lock(connection().mu);
  SecretService* service = service_or_null();
  if (service == nullptr) return qv_core::fail(store_error(kNoStoreReason));

  Attributes attrs = attributes_for(service_id, name);
  GError* error = nullptr;
  // Returns false without an error when nothing matched: a missing entry is success.
  secret_service_clear_sync(service, nullptr, attrs.get(), nullptr, &error);
  if (error != nullptr) return qv_core::fail(store_error(message_of(error)));
  return {};
}

template <typename R>
R task_failed(const std::exception& e) {
  return qv_core::fail(store_error(fmt::format("secret store task failed: {}", e.what())));
}

}  // namespace

OsSecretStore::OsSecretStore(boost::asio::thread_pool& blocking_pool, std::string service)
    : pool_(blocking_pool), service_(std::move(service)) {}

// The blocking parts run on the pool; each task is a named value rather than
// a temporary inside the co_await, which g++ 12 may destroy twice.
qv_core::Task<Status> OsSecretStore::set(std::string name, SecretBytes value) {
  // Encoded before the hop; the text is wiped when the task is done with it.
  auto text = std::make_shared<qv_core::SecretString>(base64::encode(value.reveal()));
  value.clear();
  auto task = [service = service_, name = std::move(name), text = std::move(text)] {
    return set_blocking(service, name, *text);
  };
  try {
    co_return co_await qv_core::run_blocking(pool_.get_executor(), std::move(task));
  } catch (const std::exception& e) {
    co_return task_failed<Status>(e);
  }
}

qv_core::Task<Result<std::optional<SecretBytes>>> OsSecretStore::get(std::string name) {
  auto task = [service = service_, name = std::move(name)] { return get_blocking(service, name); };
  try {
    co_return co_await qv_core::run_blocking(pool_.get_executor(), std::move(task));
  } catch (const std::exception& e) {
    co_return task_failed<Result<std::optional<SecretBytes>>>(e);
  }
}

qv_core::Task<Status> OsSecretStore::remove(std::string name) {
  auto task = [service = service_, name = std::move(name)] { return remove_blocking(service, name); };
  try {
    co_return co_await qv_core::run_blocking(pool_.get_executor(), std::move(task));
  } catch (const std::exception& e) {
    co_return task_failed<Status>(e);
  }
}

}  // namespace qv_security::secret_store
