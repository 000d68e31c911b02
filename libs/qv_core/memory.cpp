/*
 * Tunes glibc's allocator and trims its free heap. Setting M_MMAP_THRESHOLD explicitly also stops
 * glibc from raising that bound on its own, and each call's status goes to ignore_status with a
 * reason.
 */
#include "qv_core/memory.hpp"

#include <malloc.h>

#include "qv_core/error.hpp"

namespace qv_core::memory {

void give_back() { qv_core::ignore_status(::malloc_trim(0), "whether anything was returned changes nothing"); }

void configure_allocator() {
  qv_core::ignore_status(::mallopt(M_ARENA_MAX, 2), "glibc's default arenas only cost memory");
  qv_core::ignore_status(::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlock)),
                         "glibc's default bound only costs memory");
}

}  // namespace qv_core::memory
