#include "qv_core/error.hpp"

namespace qv_core {
namespace {

// Debug quoting of a text: quotes, backslashes and control characters escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string_view kind_name(CoreError::Kind kind) {
  switch (kind) {
    case CoreError::Kind::NotAuthenticated: return "NotAuthenticated";
    case CoreError::Kind::SessionInvalid: return "SessionInvalid";
    case CoreError::Kind::NotFound: return "NotFound";
    case CoreError::Kind::InvalidState: return "InvalidState";
    case CoreError::Kind::Validation: return "Validation";
    case CoreError::Kind::PermissionDenied: return "PermissionDenied";
    case CoreError::Kind::DependencyUnavailable: return "DependencyUnavailable";
    case CoreError::Kind::Serialization: return "Serialization";
    case CoreError::Kind::UnknownUser: return "UnknownUser";
  }
  return "?";
}

std::string CoreError::display() const {
  switch (kind_) {
    case Kind::NotAuthenticated: return fmt::format("no active session for device {}", id_);
    case Kind::SessionInvalid: return fmt::format("session {} is no longer valid", id_);
    case Kind::NotFound: return fmt::format("{} {} was not found", name_.view(), text_);
    case Kind::InvalidState:
      return fmt::format("invalid state transition for {}: {}", name_.view(), text_);
    case Kind::Validation: return fmt::format("validation failed for {}: {}", name_.view(), text_);
    case Kind::PermissionDenied: return fmt::format("permission denied: {}", text_);
    case Kind::DependencyUnavailable:
      return fmt::format("dependency '{}' unavailable: {}", name_.view(), text_);
    case Kind::Serialization: return fmt::format("serialization error: {}", text_);
    case Kind::UnknownUser: return fmt::format("unknown user {}", id_);
  }
  return {};
}

std::string CoreError::debug() const {
  switch (kind_) {
    case Kind::NotAuthenticated: return "NotAuthenticated(DeviceId(" + id_.to_string() + "))";
    case Kind::SessionInvalid: return "SessionInvalid(SessionId(" + id_.to_string() + "))";
    case Kind::UnknownUser: return "UnknownUser(UserId(" + id_.to_string() + "))";
    case Kind::NotFound:
      return "NotFound { entity: " + quoted(name_) + ", id: " + quoted(text_) + " }";
    case Kind::InvalidState:
      return "InvalidState { entity: " + quoted(name_) + ", reason: " + quoted(text_) + " }";
    case Kind::Validation:
      return "Validation { field: " + quoted(name_) + ", reason: " + quoted(text_) + " }";
    case Kind::DependencyUnavailable:
      return "DependencyUnavailable { dependency: " + quoted(name_) + ", reason: " +
             quoted(text_) + " }";
    case Kind::PermissionDenied: return "PermissionDenied(" + quoted(text_) + ")";
    case Kind::Serialization: return "Serialization(" + quoted(text_) + ")";
  }
  return {};
}

}  // namespace qv_core
