#pragma once

#include <string>

namespace qv_core {

// An operating-system error as this system writes it inside messages: the
// system's description, a blank and "(os error N)", for example
// "Connection refused (os error 111)". Both programs use this one form; the
// front-end's error texts rely on it.
//
// The description is always the C locale's, whatever the user's language: the
// front-end recognises errors by these English words, and a log read by
// support should not change language with the machine.
std::string os_error_text(int errnum);

// The C locale's description alone ("Connection refused"), for messages that
// give no number.
std::string os_error_description(int errnum);

}  // namespace qv_core
