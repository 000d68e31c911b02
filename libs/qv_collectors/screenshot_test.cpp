#include "qv_collectors/screenshot.hpp"

#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "qv_imaging/base64.hpp"
#include "qv_testing/jpeg_inspect.hpp"
#include "qv_testing/testing.hpp"

namespace qv_collectors::screenshot {
namespace {

using qv_core::CoreError;
using qv_platform::CaptureError;
using qv_platform::CapturedFrame;

// Answers with a given frame (or error), notes the thread it ran on and moves
// the clock on, so the observation's time shows when it was read.
class FakeCaptureProbe final : public qv_platform::ScreenCaptureProbe {
 public:
  explicit FakeCaptureProbe(std::shared_ptr<qv_testing::FakeClock> clock) : clock_(std::move(clock)) {}
  tl::expected<CapturedFrame, CaptureError> capture_primary() override {
    thread = std::this_thread::get_id();
    clock_->advance_secs(5);
    return answer;
  }
  tl::expected<CapturedFrame, CaptureError> answer;
  std::thread::id thread;

 private:
  std::shared_ptr<qv_testing::FakeClock> clock_;
};

CapturedFrame solid_frame(std::uint32_t w, std::uint32_t h) {
  CapturedFrame f{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 0)};
  for (std::size_t i = 0; i < f.rgba.size(); i += 4) {
    f.rgba[i] = 250;
    f.rgba[i + 3] = 255;
  }
  return f;
}

struct Fixture {
  std::shared_ptr<qv_testing::FakeClock> clock = std::make_shared<qv_testing::FakeClock>();
  std::shared_ptr<FakeCaptureProbe> probe = std::make_shared<FakeCaptureProbe>(clock);
  boost::asio::thread_pool blocking{1};
  qv_core::DeviceId device = qv_core::DeviceId::new_v7();

  ScreenshotCollector make(ScreenshotFidelity f) {
    return ScreenshotCollector(probe, clock, device, f, blocking.get_executor());
  }
};

TEST(ScreenshotCollector, ManifestFollowsTheFidelity) {
  Fixture fx;
  auto full = fx.make(ScreenshotFidelity::Full);
  auto blurred = fx.make(ScreenshotFidelity::Blurred);
  EXPECT_EQ(full.manifest().name, "Screenshots");
  EXPECT_EQ(full.manifest().description,
            "Periodically captures the primary display, downscaled and full detail before it leaves the device.");
  EXPECT_EQ(blurred.manifest().description,
            "Periodically captures the primary display, downscaled and blurred before it leaves the device.");
  EXPECT_EQ(full.manifest().version.to_string(), "0.2.0");
  EXPECT_EQ(full.manifest().capabilities,
            std::vector{qv_core::ports::collector::Capability::ScreenCapture});
  EXPECT_NE(full.manifest().id, blurred.manifest().id);
}

TEST(ScreenshotCollector, FourKFrameBecomesOneObservationPerFidelity) {
  struct Case {
    ScreenshotFidelity fidelity;
    std::uint32_t width, height;
    int quality;
    bool blurred;
  };
  for (const auto& c : {Case{ScreenshotFidelity::Full, 1600, 900, 78, false},
                        Case{ScreenshotFidelity::Blurred, 960, 540, 55, true}}) {
    Fixture fx;
    fx.probe->answer = solid_frame(3840, 2160);
    auto collector = fx.make(c.fidelity);
    auto out = qv_testing::run_sync(collector.collect());
    ASSERT_TRUE(out) << out.error().display();
    ASSERT_EQ(out->size(), 1u);
    const auto& o = out->front();
    EXPECT_EQ(o.collector_id, collector.manifest().id);
    EXPECT_EQ(o.device_id, fx.device);
    EXPECT_EQ(o.occurred_at, fx.clock->now());  // read after the capture moved it
    const auto& shot = std::get<qv_core::model::Screenshot>(o.payload);
    EXPECT_EQ(shot.width, c.width);
    EXPECT_EQ(shot.height, c.height);
    EXPECT_EQ(shot.blurred, c.blurred);
    auto jpeg = qv_imaging::base64_decode(shot.image_base64);
    ASSERT_TRUE(jpeg);
    auto info = qv_testing::jpeg::inspect(*jpeg);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->baseline);
    EXPECT_EQ(info->width, c.width);
    EXPECT_EQ(info->height, c.height);
    EXPECT_EQ(info->tables[0], qv_testing::jpeg::scaled(qv_testing::jpeg::kStandardLuminance, c.quality));
    // The capture ran on the blocking pool, not on the thread running the coroutine.
    EXPECT_NE(fx.probe->thread, std::this_thread::get_id());
    EXPECT_NE(fx.probe->thread, std::thread::id{});
  }
}

TEST(ScreenshotCollector, FailuresBecomeTheirErrors) {
  struct Case {
    const char* what;
    tl::expected<CapturedFrame, CaptureError> answer;
    std::string display;
  };
  CapturedFrame short_frame = solid_frame(64, 48);
  short_frame.rgba.pop_back();
  const Case cases[] = {
      {"no display", tl::unexpected(CaptureError{"no display available to capture"}),
       "dependency 'screen capture' unavailable: no display available to capture"},
      {"short buffer", short_frame,
       "serialization error: captured frame dimensions did not match its pixel buffer"},
      {"zero width", CapturedFrame{0, 1080, {}}, "serialization error: failed to JPEG-encode screenshot: "},
      {"zero height", CapturedFrame{1920, 0, {}}, "serialization error: failed to JPEG-encode screenshot: "},
  };
  for (const auto& c : cases) {
    for (auto fidelity : {ScreenshotFidelity::Full, ScreenshotFidelity::Blurred}) {
      Fixture fx;
      fx.probe->answer = c.answer;
      auto collector = fx.make(fidelity);
      auto out = qv_testing::run_sync(collector.collect());
      ASSERT_FALSE(out) << c.what;
      EXPECT_EQ(out.error().display().substr(0, c.display.size()), c.display) << c.what;
    }
  }
  Fixture fx;
  fx.probe->answer = tl::unexpected(CaptureError{"x"});
  auto out = qv_testing::run_sync(fx.make(ScreenshotFidelity::Full).collect());
  EXPECT_EQ(out.error().kind(), CoreError::Kind::DependencyUnavailable);
  EXPECT_EQ(out.error().name(), "screen capture");
}

}  // namespace
}  // namespace qv_collectors::screenshot
