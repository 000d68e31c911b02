#include "qv_platform/capture_frame.hpp"

#include <gtest/gtest.h>

namespace qv_platform::capture {
namespace {

TEST(ChooseMonitor, PrimaryElseFirstElseNone) {
  const Monitor a{{0, 0, 10, 10}, false}, b{{10, 0, 20, 10}, true}, c{{30, 0, 5, 5}, true};
  EXPECT_EQ(choose_monitor(std::vector{a, b, c}), b.area);
  EXPECT_EQ(choose_monitor(std::vector{a, Monitor{c.area, false}}), a.area);
  EXPECT_EQ(choose_monitor(std::vector<Monitor>{}), std::nullopt);
}

TEST(Clip, KeepsTheOverlapOnly) {
  EXPECT_EQ(clip({-5, -5, 20, 20}, 10, 10), (Rect{0, 0, 10, 10}));
  EXPECT_EQ(clip({5, 2, 20, 3}, 10, 10), (Rect{5, 2, 5, 3}));
  EXPECT_EQ(clip({10, 0, 5, 5}, 10, 10), std::nullopt);
  EXPECT_EQ(clip({0, 0, 0, 5}, 10, 10), std::nullopt);
  EXPECT_EQ(clip({2147483647, 0, 4294967295u, 1}, 10, 10), std::nullopt);  // no wrap-around
}

TEST(PackRgba, ChannelOrderStrideFlipAndOpaqueAlpha) {
  // 2x2 pixels stored B,G,R,X with 4 bytes of padding per row.
  const std::vector<std::uint8_t> in = {
      1, 2, 3, 0, 4, 5, 6, 0, 9, 9, 9, 9,  //
      7, 8, 9, 0, 10, 11, 12, 0, 9, 9, 9, 9,
  };
  auto top_down = pack_rgba(in.data(), in.size(), 2, 2, 12, PixelLayout{2, 1, 0}, false);
  ASSERT_TRUE(top_down);
  EXPECT_EQ(top_down->rgba, (std::vector<std::uint8_t>{3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255, 12, 11, 10, 255}));
  auto flipped = pack_rgba(in.data(), in.size(), 2, 2, 12, PixelLayout{2, 1, 0}, true);
  ASSERT_TRUE(flipped);
  EXPECT_EQ(flipped->rgba, (std::vector<std::uint8_t>{9, 8, 7, 255, 12, 11, 10, 255, 3, 2, 1, 255, 6, 5, 4, 255}));
  // The last row needs only its pixels, not its padding.
  EXPECT_TRUE(pack_rgba(in.data(), in.size() - 4, 2, 2, 12, PixelLayout{}, false));
}

TEST(PackRgba, ShortOrNonsenseBuffersAreErrors) {
  std::vector<std::uint8_t> in(16);
  EXPECT_FALSE(pack_rgba(in.data(), in.size() - 1, 2, 2, 8, PixelLayout{}, false));
  EXPECT_FALSE(pack_rgba(in.data(), in.size(), 2, 2, 4, PixelLayout{}, false));  // stride below a row
  EXPECT_FALSE(pack_rgba(in.data(), in.size(), 0, 2, 8, PixelLayout{}, false));
  EXPECT_FALSE(pack_rgba(in.data(), in.size(), 1, 4294967295u, SIZE_MAX / 2, PixelLayout{}, false));
}

TEST(Crop, CutsInPlaceAndLeavesNonOverlapsAlone) {
  CapturedFrame f{4, 2, {}};
  for (std::uint8_t i = 0; i < 32; ++i) f.rgba.push_back(i);
  auto cut = crop(f, {1, 1, 2, 5});
  EXPECT_EQ(cut.width, 2u);
  EXPECT_EQ(cut.height, 1u);
  EXPECT_EQ(cut.rgba, (std::vector<std::uint8_t>{20, 21, 22, 23, 24, 25, 26, 27}));
  auto same = crop(f, {10, 10, 5, 5});
  EXPECT_EQ(same.rgba, f.rgba);
}

}  // namespace
}  // namespace qv_platform::capture
