#pragma once

// libcurl, loaded when the agent first talks to a server rather than when
// the agent starts. Linked at start, libcurl and the libraries it brings
// (two TLS stacks, Kerberos, LDAP, SSH, RTMP and theirs: 27 of the agent's
// 64) cost half the time from exec to the first line of main, which the
// first Pong waits for, and their constructors ran whether or not a server
// was configured. The headers are still libcurl's own: only the calls go
// through here.

#include <string>

#include <curl/curl.h>
#include <tl/expected.hpp>

namespace qv_sync::curl_library {

// The libcurl functions this library calls.
struct Functions {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_free) free;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_assign) multi_assign;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_socket_action) multi_socket_action;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
};

// The file the dynamic loader knows libcurl by (its soname).
inline constexpr const char* kLibraryFile = "libcurl.so.4";

// libcurl loaded and globally initialised, once per process; the same table
// on every later call, from any thread. An error names the file and why it
// could not be loaded (the first failure is kept: nothing retries).
tl::expected<const Functions*, std::string> functions();

// The table from `file`, loaded now (and kept loaded), without global
// initialisation; for a library file other than the agent's.
tl::expected<Functions, std::string> load(const char* file);

// The table, when libcurl must have been loaded already: a caller that got
// here holds an object that could only be made through functions().
const Functions& loaded();

}  // namespace qv_sync::curl_library
