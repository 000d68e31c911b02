#include "qv_core/memory.hpp"

#include <malloc.h>

#include "qv_core/error.hpp"

namespace qv_core::memory {

void give_back() { qv_core::ignore_status(::malloc_trim(0), "whether anything was returned changes nothing"); }

}  // namespace qv_core::memory
