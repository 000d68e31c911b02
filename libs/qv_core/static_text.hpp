#pragma once

#include <cstddef>
#include <string_view>

namespace qv_core {

// A text fixed at compile time: component, entity and field names inside
// errors. It can only be made from a string literal, so it can never dangle.
class StaticText {
 public:
  template <std::size_t N>
  consteval StaticText(const char (&literal)[N])  // NOLINT(google-explicit-constructor)
      : text_(literal, N - 1) {}

  constexpr std::string_view view() const { return text_; }
  constexpr operator std::string_view() const { return text_; }  // NOLINT
  friend constexpr bool operator==(StaticText a, StaticText b) { return a.text_ == b.text_; }
  friend constexpr bool operator==(StaticText a, std::string_view b) { return a.text_ == b; }

 private:
  std::string_view text_;
};

}  // namespace qv_core
