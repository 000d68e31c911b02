/*
 * Checks the kernel-backed fill and the bounded draw: two 4 KiB fills must differ, an empty span
 * still succeeds, and every draw stays within its inclusive bound.
 */
#include "qv_core/random.hpp"

#include <array>
#include <limits>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace qv_core {
namespace {

TEST(Random, FillAndBoundedDraws) {
  std::array<std::uint8_t, 4096> a{}, b{};
  ASSERT_TRUE(fill_random(a));
  ASSERT_TRUE(fill_random(b));
  EXPECT_NE(a, b);
  EXPECT_TRUE(fill_random(std::span<std::uint8_t>()));

  std::uint64_t v = 99;
  ASSERT_TRUE(random_up_to(0, v));
  EXPECT_EQ(v, 0u);
  std::set<std::uint64_t> seen;
  // With bound 4, each draw misses a given value with chance 0.8, so 2000 draws leave some value
  // unseen with chance near 5·0.8^2000, which is negligible.
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(random_up_to(4, v));
    ASSERT_LE(v, 4u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 5u) << "every value of a small range turns up";
  ASSERT_TRUE(random_up_to(std::numeric_limits<std::uint64_t>::max(), v));
  ASSERT_TRUE(random_up_to(std::numeric_limits<std::uint64_t>::max() - 1, v));
  EXPECT_LT(v, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace qv_core
