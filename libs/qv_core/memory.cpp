#include "qv_core/memory.hpp"

#include <malloc.h>

namespace qv_core::memory {

void give_back() { (void)::malloc_trim(0); }

}  // namespace qv_core::memory
