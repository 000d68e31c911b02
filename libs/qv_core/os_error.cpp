#include "qv_core/os_error.hpp"

#include <locale.h>
#include <string.h>

#include <fmt/format.h>

namespace qv_core {
namespace {

// strerror and std::error_code::message() answer in the language of the
// process's LC_MESSAGES, which GTK sets from the user's environment. A locale
// object of our own keeps the descriptions in the C locale without touching
// the process's locale. Made once and never freed.
locale_t c_locale() {
  static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
  return locale;
}

}  // namespace

std::string os_error_description(int errnum) {
  if (const locale_t c = c_locale(); c != locale_t{}) {
    // glibc's strerror_l gives a static text, or "Unknown error N" in a
    // buffer of the calling thread: safe from any thread.
    return ::strerror_l(errnum, c);
  }
  char buf[256];
  return ::strerror_r(errnum, buf, sizeof buf);  // GNU: the text, possibly not in buf
}

std::string os_error_text(int errnum) { return fmt::format("{} (os error {})", os_error_description(errnum), errnum); }

}  // namespace qv_core
