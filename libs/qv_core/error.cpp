/*
 * Formats CoreError two ways: display gives the fixed text for each kind, and debug a structured
 * form whose name and text are quoted by debug_quoted. context_trail joins the context notes,
 * which neither display nor debug reads. debug_quoted first replaces invalid UTF-8, then escapes
 * byte by byte.
 */
#include "qv_core/error.hpp"

#include "qv_core/json.hpp"

namespace qv_core {

std::string debug_quoted(std::string_view raw) {
  const std::string s = json::sanitize_utf8(raw);
  std::string out = "\"";
  // The switch tests char c, so no case matches a byte of 0x80 or more; such bytes reach the
  // default branch where u is at least 0x80, and are copied unchanged, keeping multi-byte UTF-8
  // whole.
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\0': out += "\\0"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(u));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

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
  // Each listed kind returns inside the switch; this return and those after the other switches
  // only cover a value outside the enumerators.
  return "?";
}

std::string CoreError::display() const {
  switch (kind_) {
    case Kind::NotAuthenticated: return fmt::format("no active session for device {}", id_);
    case Kind::SessionInvalid: return fmt::format("session {} is no longer valid", id_);
    // name_ is the entity and text_ its id: entity "device" with id "42" gives "device 42 was not
    // found".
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
    // The three identifier kinds wrap the uuid text in the name of the id type; the other kinds
    // quote their fields.
    case Kind::NotAuthenticated: return "NotAuthenticated(DeviceId(" + id_.to_string() + "))";
    case Kind::SessionInvalid: return "SessionInvalid(SessionId(" + id_.to_string() + "))";
    case Kind::UnknownUser: return "UnknownUser(UserId(" + id_.to_string() + "))";
    case Kind::NotFound:
      return "NotFound { entity: " + debug_quoted(name_) + ", id: " + debug_quoted(text_) + " }";
    case Kind::InvalidState:
      return "InvalidState { entity: " + debug_quoted(name_) + ", reason: " + debug_quoted(text_) + " }";
    case Kind::Validation:
      return "Validation { field: " + debug_quoted(name_) + ", reason: " + debug_quoted(text_) + " }";
    case Kind::DependencyUnavailable:
      return "DependencyUnavailable { dependency: " + debug_quoted(name_) + ", reason: " +
             debug_quoted(text_) + " }";
    case Kind::PermissionDenied: return "PermissionDenied(" + debug_quoted(text_) + ")";
    case Kind::Serialization: return "Serialization(" + debug_quoted(text_) + ")";
  }
  return {};
}

std::string CoreError::context_trail() const {
  std::string out;
  for (const auto& what : context_) {
    // The separator goes only between entries: ["while A", "while B"] gives "while A; while B",
    // and no context gives "".
    if (!out.empty()) out += "; ";
    out += what;
  }
  return out;
}

}  // namespace qv_core
