#include "log_error.hpp"

#include <exception>
#include <string>

#include "qv_core/log.hpp"

namespace qv_agentd {

void log_error(std::string_view message, const qv_core::CoreError& error) noexcept {
  try {
    const std::string text = error.display();
    if (error.context().empty()) {
      qv_core::log::error(kLogTarget, message, {{"error", text}});
    } else {
      const std::string trail = error.context_trail();
      qv_core::log::error(kLogTarget, message, {{"error", text}, {"context", trail}});
    }
  } catch (const std::exception&) {
    // Out of memory while formatting: the event is lost, the caller goes on.
  }
}

}  // namespace qv_agentd
