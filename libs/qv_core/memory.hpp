#pragma once

// Giving memory back to the system after a large input: glibc keeps freed
// heap pages for reuse, so one 16 MiB request would otherwise stay in the
// agent's resident size for the rest of its life.

#include <cstddef>

namespace qv_core::memory {

// Inputs from this size on are followed by give_back().
inline constexpr std::size_t kLargeInput = 1024 * 1024;

// Returns free heap pages to the system (malloc_trim). Takes a little time;
// call it only after large inputs.
void give_back();

// give_back() when `bytes` is kLargeInput or more.
inline void give_back_after(std::size_t bytes) {
  if (bytes >= kLargeInput) give_back();
}

// The allocator as the agent runs with it, set once at its start (and by the
// benchmarks that measure the agent's own work): two arenas, since its
// threads allocate little; and blocks from kMappedBlock up mapped on their
// own. glibc otherwise raises that bound to the largest block freed so far,
// and the screenshots' and sync batches' transient buffers (hundreds of KB
// each: Base64 text, sealed rows, request bodies) then stay in the heap for
// good after the first backlog is drained.
inline constexpr std::size_t kMappedBlock = 128 * 1024;
void configure_allocator();

}  // namespace qv_core::memory
