/*
 * Checks at compile time that secrets have no text output or implicit string conversion. At run
 * time it checks that reveal, copy and move keep the value, while clear and move wipe the bytes
 * left behind. The wipe checks read through pointers taken before the clear or move, into buffers
 * the objects still own.
 */
#include "qv_core/secret.hpp"

#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qv_core {
namespace {

// True when a value can be written to an ostream; used to prove that neither secret type can.
template <typename T>
concept Streamable = requires(std::ostream& os, const T& v) { os << v; };

// Secrets have no printing of any kind, and no implicit way out as text.
static_assert(!fmt::is_formattable<SecretString>::value);
static_assert(!fmt::is_formattable<SecretBytes>::value);
static_assert(!Streamable<SecretString>);
static_assert(!Streamable<SecretBytes>);
// The explicit constructors and the lack of conversion operators keep secrets from turning into,
// or silently being made from, plain strings.
static_assert(!std::is_convertible_v<SecretString, std::string>);
static_assert(!std::is_convertible_v<SecretString, std::string_view>);
static_assert(!std::is_convertible_v<std::string, SecretString>);

TEST(Secret, RevealCopyAndMove) {
  SecretString a(std::string("hunter2-long-enough-to-live-on-the-heap"));
  EXPECT_EQ(a.reveal(), "hunter2-long-enough-to-live-on-the-heap");
  SecretString copy = a;
  EXPECT_EQ(copy, a);
  SecretString moved = std::move(a);
  EXPECT_EQ(moved.reveal(), "hunter2-long-enough-to-live-on-the-heap");
  // The move constructor calls clear on its source, so the source is empty rather than in
  // std::string's unspecified moved-from state.
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the source is left empty
  SecretString small(std::string_view("pin"));
  SecretString target;
  target = std::move(small);
  EXPECT_EQ(target.reveal(), "pin");
  EXPECT_TRUE(small.empty());  // NOLINT(bugprone-use-after-move)
  target = copy;
  EXPECT_EQ(target, copy);
  target.clear();
  EXPECT_TRUE(target.empty());

  SecretBytes key(std::vector<std::uint8_t>(32, 0xAB));
  EXPECT_EQ(key.size(), 32u);
  SecretBytes key_moved = std::move(key);
  EXPECT_TRUE(key.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(key_moved.reveal(), std::vector<std::uint8_t>(32, 0xAB));
  const std::uint8_t raw[3] = {1, 2, 3};
  EXPECT_EQ(SecretBytes(raw, 3).reveal(), std::vector<std::uint8_t>({1, 2, 3}));
}

TEST(Secret, ClearAndMoveWipeTheBytesLeftBehind) {
  std::string probe(64, 's');
  wipe(probe.data(), probe.size());
  EXPECT_EQ(probe, std::string(64, '\0'));
  wipe(nullptr, 10);  // harmless

  const auto all_zero = [](const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      if (p[i] != '\0') return false;
    return true;
  };
  // clear() keeps the buffer but zeroes all of it.
  SecretString heap(std::string(100, 'k'));
  const char* heap_bytes = heap.reveal().data();
  heap.clear();
  // std::string::clear keeps the allocation, so the pointer taken before clear still points at the
  // owned buffer, whose 100 bytes must now be zero.
  EXPECT_EQ(heap.reveal().data(), heap_bytes) << "the buffer is kept, so this reads live memory";
  EXPECT_TRUE(all_zero(heap_bytes, 100));

  // A short secret lives inside the object; moving it out must not leave a copy behind.
  SecretString small(std::string_view("pin-1234"));
  const char* inline_bytes = small.reveal().data();
  SecretString taken = std::move(small);
  EXPECT_EQ(taken.reveal(), "pin-1234");
  // Moving a short std::string copies its inline bytes and may leave them in the source; the wipe
  // in the move constructor is what zeroes them.
  EXPECT_TRUE(all_zero(inline_bytes, 8));
  SecretString assigned;
  SecretString other(std::string_view("otp-999"));
  const char* other_bytes = other.reveal().data();
  assigned = std::move(other);
  EXPECT_TRUE(all_zero(other_bytes, 7));

  SecretBytes key(std::vector<std::uint8_t>(32, 0xAB));
  const std::uint8_t* key_bytes = key.data();
  key.clear();
  // The vector keeps its storage after clear, so all 32 bytes can be checked.
  EXPECT_TRUE(all_zero(reinterpret_cast<const char*>(key_bytes), 32));
}

}  // namespace
}  // namespace qv_core
