#include "qv_core/os_error.hpp"

#include <string.h>

#include <fmt/format.h>

namespace qv_core {

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* text = ::strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, errnum);
}

}  // namespace qv_core
