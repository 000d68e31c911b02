#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "qv_core/identity.hpp"
#include "qv_core/static_text.hpp"

namespace qv_core {

// The one error type that crosses the agent's subsystems. Nine variants, each
// with a fixed display text; see display().
class CoreError {
 public:
  enum class Kind {
    NotAuthenticated,
    SessionInvalid,
    NotFound,
    InvalidState,
    Validation,
    PermissionDenied,
    DependencyUnavailable,
    Serialization,
    UnknownUser,
  };

  static CoreError not_authenticated(DeviceId device) {
    return CoreError(Kind::NotAuthenticated, device.uuid(), "", {});
  }
  static CoreError session_invalid(SessionId session) {
    return CoreError(Kind::SessionInvalid, session.uuid(), "", {});
  }
  static CoreError not_found(StaticText entity, std::string id) {
    return CoreError(Kind::NotFound, {}, entity, std::move(id));
  }
  static CoreError invalid_state(StaticText entity, std::string reason) {
    return CoreError(Kind::InvalidState, {}, entity, std::move(reason));
  }
  static CoreError validation(StaticText field, std::string reason) {
    return CoreError(Kind::Validation, {}, field, std::move(reason));
  }
  static CoreError permission_denied(std::string text) {
    return CoreError(Kind::PermissionDenied, {}, "", std::move(text));
  }
  static CoreError dependency_unavailable(StaticText dependency, std::string reason) {
    return CoreError(Kind::DependencyUnavailable, {}, dependency, std::move(reason));
  }
  static CoreError serialization(std::string text) {
    return CoreError(Kind::Serialization, {}, "", std::move(text));
  }
  static CoreError unknown_user(UserId user) {
    return CoreError(Kind::UnknownUser, user.uuid(), "", {});
  }

  Kind kind() const { return kind_; }
  // entity, field or dependency, depending on the variant ("" where none).
  std::string_view name() const { return name_; }
  // The owned text: id, reason or message, depending on the variant.
  const std::string& text() const { return text_; }
  // The identifier of NotAuthenticated, SessionInvalid and UnknownUser.
  const Uuid& id() const { return id_; }

  std::string display() const;
  std::string debug() const;

  // What the code was doing when the error passed by, innermost first, added
  // on the way up by the propagation macros (try.hpp). Display and debug
  // texts never show it: peers and tests compare those. It is for developer
  // logs only, and never holds a secret or outside text.
  CoreError& add_context(std::string what) {
    context_.push_back(std::move(what));
    return *this;
  }
  std::span<const std::string> context() const { return context_; }
  // "while A; while B", innermost first; empty without context.
  std::string context_trail() const;

  // Equal errors say the same thing; the context is how they got here.
  friend bool operator==(const CoreError& a, const CoreError& b) {
    return a.kind_ == b.kind_ && a.id_ == b.id_ && a.name_ == b.name_ && a.text_ == b.text_;
  }

 private:
  CoreError(Kind kind, Uuid id, StaticText name, std::string text)
      : kind_(kind), id_(id), name_(name), text_(std::move(text)) {}

  Kind kind_;
  Uuid id_;
  StaticText name_;
  std::string text_;
  std::vector<std::string> context_;
};

std::string_view kind_name(CoreError::Kind kind);

// A text in the debug forms: in double quotes, with quotes, backslashes and
// control characters escaped (\0 \t \n \r, others as \u{hex}); invalid UTF-8
// shows as U+FFFD.
std::string debug_quoted(std::string_view text);

template <typename T>
using Result = tl::expected<T, CoreError>;
using Status = tl::expected<void, CoreError>;

inline tl::unexpected<CoreError> fail(CoreError e) { return tl::unexpected<CoreError>(std::move(e)); }

// Drops a result on purpose: a Result or Status, an Asio wait's error code,
// a system call's return value. `why` is for the reader: every status the
// code lets go says why it may (best effort, already reported, nothing to
// undo). The one form for it across the code.
template <typename R>
constexpr void ignore_status(const R& /*result*/, std::string_view /*why*/) noexcept {}

}  // namespace qv_core

template <>
struct fmt::formatter<qv_core::CoreError> : fmt::formatter<std::string> {
  template <typename Ctx>
  auto format(const qv_core::CoreError& e, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(e.display(), ctx);
  }
};
