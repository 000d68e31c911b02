/*
 * Turns a seam's kind and text into a CoreError: Decode becomes Serialization, prefixed "what: "
 * unless `what` is empty; Storage and Transport become DependencyUnavailable named by `what`.
 */
#include "qv_core/error_route.hpp"

#include <ostream>

#include <fmt/format.h>

namespace qv_core::error_route {

std::ostream& operator<<(std::ostream& out, const DecodeFailure& e) { return out << e.reason; }

CoreError route(Seam seam, StaticText what, std::string text) {
  switch (seam) {
    case Seam::Decode:
      if (what.view().empty()) return CoreError::serialization(std::move(text));
      return CoreError::serialization(fmt::format("{}: {}", what.view(), text));
    case Seam::Storage:
    case Seam::Transport: return CoreError::dependency_unavailable(what, std::move(text));
  }
  // Reached only by a Seam value outside its three enumerators.
  return CoreError::serialization(std::move(text));
}

}  // namespace qv_core::error_route
