#pragma once

// The one route from the errors of library seams to CoreError.
//
// A library reports failures at its seam in a small error type of its own,
// kept in its own header; the code that carries the failure on into the
// services turns it into a CoreError here, and nowhere else is a CoreError
// built from a seam's text by hand. Each seam error names its kind
// (`static constexpr error_route::Seam kSeam`) and its text (`seam_text()`).
//
//   seam error                        kind    CoreError
//   qv_core::json::Error              Decode  Serialization("<what>: <message> at line N column M")
//     (JSON and record readers: message and position)
//   qv_core::error_route::DecodeFailure  Decode  Serialization("<what>: <reason>")
//     (readers without positions, e.g. Base64)
//   qv_storage::sqlite::Error         Storage DependencyUnavailable(<what>, <SQLite's message>)
//   qv_sync::http_client::TransportError  Transport  DependencyUnavailable(<what>, <text>)
//     (connect, timeout, TLS, broken body, status, contract: the kind stays on the seam error)
//
// Why these kinds: bytes that are not what their format says will not read
// better on a retry, so they are Serialization, which the sync engine and the
// IPC replies treat as final. A failing database may answer on the next try,
// so it is DependencyUnavailable, which they retry and report as an outage;
// so is a backend that cannot be reached or answers with a failure, whatever
// the kind: the engine retries them all alike and says why in the text.
// `what` is the fixed text that the error's display starts with (Decode) or
// the dependency's name (Storage); existing display texts stay as they were.

#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "qv_core/error.hpp"
#include "qv_core/static_text.hpp"

namespace qv_core::error_route {

enum class Seam : std::uint8_t { Decode, Storage, Transport };

template <typename E>
concept SeamError = requires(const E& e) {
  { E::kSeam } -> std::convertible_to<Seam>;
  { e.seam_text() } -> std::convertible_to<std::string>;
};

// A reader's failure where no position is known: only the reason.
struct DecodeFailure {
  static constexpr Seam kSeam = Seam::Decode;
  std::string reason;
  const std::string& seam_text() const { return reason; }
  friend bool operator==(const DecodeFailure&, const DecodeFailure&) = default;
};
// The reason, for test output.
std::ostream& operator<<(std::ostream& out, const DecodeFailure& e);

// The table above, in code.
CoreError route(Seam seam, StaticText what, std::string text);

template <SeamError E>
CoreError to_core_error(const E& error, StaticText what) {
  return route(E::kSeam, what, std::string(error.seam_text()));
}

// A seam's result carried across the route.
template <typename T, SeamError E>
Result<T> routed(tl::expected<T, E> result, StaticText what) {
  if (!result) return fail(to_core_error(result.error(), what));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace qv_core::error_route
