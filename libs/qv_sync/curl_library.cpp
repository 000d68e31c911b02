/*
 * Loads libcurl at run time with dlopen and fills a table of function pointers by looking each
 * symbol up by name. load() does this for any file and returns the table or an error naming the
 * file and the first symbol it lacks. functions() runs load() on kLibraryFile once per process,
 * calls curl_global_init on the result, and caches the table or the error in a function-local
 * static. Every later call to functions() returns that same pointer or that same error. loaded()
 * reads the same cache and aborts if it holds an error.
 */
#include "qv_sync/curl_library.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace qv_sync::curl_library {
namespace {

// Leaves out untouched when the symbol is absent. It records a name only while missing is still
// empty, so after a run of lookups the message names the first absent symbol in lookup order.
template <typename Function>
bool find(void* library, const char* name, Function& out, std::string& missing) {
  // POSIX guarantees a data pointer from dlsym converts to a function pointer.
  void* symbol = ::dlsym(library, name);
  if (symbol == nullptr) {
    if (missing.empty()) missing = name;
    return false;
  }
  out = reinterpret_cast<Function>(symbol);
  return true;
}

// table stays unset until the call_once body has run. It is read only after call_once returns, so
// readers always see it set.
struct Loaded {
  std::optional<tl::expected<Functions, std::string>> table;
  std::once_flag once;
};

// A function-local static: construction is thread-safe and happens on first use, not when the
// program starts.
Loaded& process_wide() {
  static Loaded loaded;
  return loaded;
}

}  // namespace

tl::expected<Functions, std::string> load(const char* file) {
  // RTLD_LOCAL: libcurl's symbols stay out of the global scope, where
  // nothing else should bind to them by accident.
  void* library = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    return tl::unexpected(fmt::format("libcurl could not be loaded from {}: {}", file,
                                      why != nullptr ? why : "unknown error"));
  }
  Functions f{};
  std::string missing;
  // Each `ok &=` line makes a call, so every lookup runs even after one fails. Only the first
  // absent name is kept: libz.so.1 lacks curl_global_init, which is looked up first, so the error
  // names that symbol.
  bool ok = true;
  ok &= find(library, "curl_global_init", f.global_init, missing);
  ok &= find(library, "curl_free", f.free, missing);
  ok &= find(library, "curl_easy_init", f.easy_init, missing);
  ok &= find(library, "curl_easy_cleanup", f.easy_cleanup, missing);
  ok &= find(library, "curl_easy_setopt", f.easy_setopt, missing);
  ok &= find(library, "curl_easy_getinfo", f.easy_getinfo, missing);
  ok &= find(library, "curl_easy_strerror", f.easy_strerror, missing);
  ok &= find(library, "curl_slist_append", f.slist_append, missing);
  ok &= find(library, "curl_slist_free_all", f.slist_free_all, missing);
  ok &= find(library, "curl_multi_init", f.multi_init, missing);
  ok &= find(library, "curl_multi_cleanup", f.multi_cleanup, missing);
  ok &= find(library, "curl_multi_setopt", f.multi_setopt, missing);
  ok &= find(library, "curl_multi_assign", f.multi_assign, missing);
  ok &= find(library, "curl_multi_add_handle", f.multi_add_handle, missing);
  ok &= find(library, "curl_multi_remove_handle", f.multi_remove_handle, missing);
  ok &= find(library, "curl_multi_socket_action", f.multi_socket_action, missing);
  ok &= find(library, "curl_multi_info_read", f.multi_info_read, missing);
  ok &= find(library, "curl_url", f.url, missing);
  ok &= find(library, "curl_url_cleanup", f.url_cleanup, missing);
  ok &= find(library, "curl_url_set", f.url_set, missing);
  ok &= find(library, "curl_url_get", f.url_get, missing);
  // No pointer from this library leaves the function on this path, so the handle can be closed.
  if (!ok) {
    ::dlclose(library);
    return tl::unexpected(fmt::format("libcurl from {} lacks {}: it is older than this program needs", file, missing));
  }
  // Kept loaded for good: handles made through it may live to the very end.
  return f;
}

tl::expected<const Functions*, std::string> functions() {
  Loaded& loaded = process_wide();
  std::call_once(loaded.once, [&loaded] {
    auto table = load(kLibraryFile);
    // A library that loads but fails global init is cached as an error. It stays loaded, because
    // the handle is not closed here.
    if (table && table->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      table = tl::unexpected(std::string("libcurl could not be initialised"));
    loaded.table = std::move(table);
  });
  // The cached error is returned again on every call, because call_once never runs its body a
  // second time.
  if (!*loaded.table) return tl::unexpected(loaded.table->error());
  return &**loaded.table;
}

const Functions& loaded() {
  auto table = functions();
  if (!table) std::abort();  // unreachable: the caller's object was made through functions()
  return **table;
}

}  // namespace qv_sync::curl_library
