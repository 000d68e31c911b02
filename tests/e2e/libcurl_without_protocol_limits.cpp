// Preloaded into the agent (LD_PRELOAD), this plays a libcurl that cannot
// limit the protocols of a handle: it refuses the options that would keep
// requests to http and https, as a libcurl built without them does, and
// hands every other option to the real curl_easy_setopt.

#define CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_DEPRECATION
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

extern "C" CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  using Real = CURLcode (*)(CURL*, CURLoption, ...);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "curl_easy_setopt"));
  if (option == CURLOPT_PROTOCOLS_STR || option == CURLOPT_REDIR_PROTOCOLS_STR || option == CURLOPT_PROTOCOLS ||
      option == CURLOPT_REDIR_PROTOCOLS) {
    return CURLE_UNKNOWN_OPTION;
  }
  if (real == nullptr) return CURLE_FAILED_INIT;
  // Every option takes one argument, whose kind its number gives: a long, an
  // object or function pointer, or a curl_off_t.
  va_list args;
  va_start(args, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = real(handle, option, va_arg(args, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    result = real(handle, option, va_arg(args, curl_off_t));
  } else {
    result = real(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return result;
}
