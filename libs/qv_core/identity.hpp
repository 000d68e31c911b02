#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qv_core {

// A 128-bit UUID. The agent mints only version 7 (time-ordered) identifiers;
// parse accepts the simple, hyphenated, braced and URN forms.
class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr Uuid() = default;  // the nil UUID
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // Mints a new version 7 UUID. Identifiers minted by this process sort, as
  // bytes and as text, in minting order, across threads and clock steps.
  static Uuid new_v7();
  static std::optional<Uuid> parse(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  bool is_nil() const;
  unsigned version() const { return bytes_[6] >> 4; }
  unsigned variant_bits() const { return bytes_[8] >> 6; }

  // The 36-character lower-case hyphenated form.
  std::string to_string() const;
  // Writes the 36 characters into out (no terminator).
  void write_to(char* out) const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
  friend bool operator==(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

// Distinct identifier types around one UUID, so one cannot be passed for another.
template <typename Tag>
class TypedId {
 public:
  constexpr TypedId() = default;
  constexpr explicit TypedId(Uuid uuid) : uuid_(uuid) {}

  static TypedId new_v7() { return TypedId(Uuid::new_v7()); }
  static std::optional<TypedId> parse(std::string_view text) {
    auto uuid = Uuid::parse(text);
    if (!uuid) return std::nullopt;
    return TypedId(*uuid);
  }

  const Uuid& uuid() const { return uuid_; }
  std::string to_string() const { return uuid_.to_string(); }
  // Debug form: UserId(0190a1b2-...)
  std::string debug() const { return std::string(Tag::name) + "(" + uuid_.to_string() + ")"; }

  friend auto operator<=>(const TypedId&, const TypedId&) = default;
  friend bool operator==(const TypedId&, const TypedId&) = default;

 private:
  Uuid uuid_;
};

struct UserIdTag { static constexpr const char* name = "UserId"; };
struct DeviceIdTag { static constexpr const char* name = "DeviceId"; };
struct SessionIdTag { static constexpr const char* name = "SessionId"; };
struct TimeEntryIdTag { static constexpr const char* name = "TimeEntryId"; };

using UserId = TypedId<UserIdTag>;
using DeviceId = TypedId<DeviceIdTag>;
using SessionId = TypedId<SessionIdTag>;
using TimeEntryId = TypedId<TimeEntryIdTag>;

// Seam for tests of the minting sequence: mints with a given clock reading
// (milliseconds since the epoch) instead of the system clock.
Uuid new_v7_at_millis(std::int64_t unix_millis);
// Seam for tests of the counter's overflow: puts the minting sequence at a
// given last millisecond and counter (the counter is taken modulo 2^42).
void set_v7_state_for_testing(std::int64_t last_millis, std::uint64_t counter);

}  // namespace qv_core

template <>
struct std::hash<qv_core::Uuid> {
  std::size_t operator()(const qv_core::Uuid& u) const noexcept {
    std::uint64_t a = 0, b = 0;
    for (int i = 0; i < 8; ++i) a = (a << 8) | u.bytes()[i];
    for (int i = 8; i < 16; ++i) b = (b << 8) | u.bytes()[i];
    return std::hash<std::uint64_t>{}(a ^ (b * 0x9E3779B97F4A7C15ULL));
  }
};

template <typename Tag>
struct std::hash<qv_core::TypedId<Tag>> {
  std::size_t operator()(const qv_core::TypedId<Tag>& id) const noexcept {
    return std::hash<qv_core::Uuid>{}(id.uuid());
  }
};

// The text form is always written at its full 36 characters; width, fill and
// alignment requests are ignored on purpose.
template <>
struct fmt::formatter<qv_core::Uuid> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <typename Ctx>
  auto format(const qv_core::Uuid& u, Ctx& ctx) const {
    char buf[36];
    u.write_to(buf);
    return std::copy(buf, buf + 36, ctx.out());
  }
};

template <typename Tag>
struct fmt::formatter<qv_core::TypedId<Tag>> : fmt::formatter<qv_core::Uuid> {
  template <typename Ctx>
  auto format(const qv_core::TypedId<Tag>& id, Ctx& ctx) const {
    return fmt::formatter<qv_core::Uuid>::format(id.uuid(), ctx);
  }
};
