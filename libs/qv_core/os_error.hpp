#pragma once

#include <string>

namespace qv_core {

// An operating-system error as this system writes it inside messages: the
// system's description, a blank and "(os error N)", for example
// "Connection refused (os error 111)". Both programs use this one form; the
// front-end's error texts rely on it.
std::string os_error_text(int errnum);

}  // namespace qv_core
