/*
 * Zeroes a buffer with explicit_bzero, skipping null or empty ranges.
 */
#include "qv_core/secret.hpp"

#include <string.h>

namespace qv_core {

void wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) ::explicit_bzero(data, size);
}

}  // namespace qv_core
