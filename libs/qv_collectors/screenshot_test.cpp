#include "qv_collectors/screenshot.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "qv_imaging/base64.hpp"
#include "qv_testing/jpeg_inspect.hpp"
#include "qv_testing/runner.hpp"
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

// Reads a large screen strip by strip and holds still halfway down until it
// is let go, as a capture is under way when the agent is told to stop. The
// rest of the rows then go to the sink like any others.
class HalfwayHeldProbe final : public qv_platform::ScreenCaptureProbe {
 public:
  static constexpr std::uint32_t kWidth = 3840;
  static constexpr std::uint32_t kHeight = 2160;
  static constexpr std::uint32_t kStripRows = 60;

  tl::expected<CapturedFrame, CaptureError> capture_primary() override {
    return tl::unexpected(CaptureError{"read in strips only"});
  }
  tl::expected<void, CaptureError> capture_primary_into(qv_platform::FrameSink& sink) override {
    const std::vector<std::uint8_t> strip(std::size_t{kWidth} * 4 * kStripRows, 0x80);
    if (auto begun = sink.begin(kWidth, kHeight); !begun) return tl::unexpected(CaptureError{begun.error()});
    for (std::uint32_t y = 0; y < kHeight; y += kStripRows) {
      if (y == kHeight / 2) hold();
      const qv_platform::FrameStrip part{strip.data(), std::size_t{kWidth} * 4, kStripRows, {2, 1, 0}};
      if (auto taken = sink.rows(part); !taken) return tl::unexpected(CaptureError{taken.error()});
    }
    finish();
    return {};
  }

  bool wait_until_halfway(std::chrono::seconds limit) { return wait_for([&] { return halfway_; }, limit); }
  bool wait_until_finished(std::chrono::seconds limit) { return wait_for([&] { return finished_; }, limit); }
  void let_go() {
    std::lock_guard lock(mu_);
    let_go_ = true;
    cv_.notify_all();
  }

 private:
  void hold() {
    std::unique_lock lock(mu_);
    halfway_ = true;
    cv_.notify_all();
    // Bounded, so a broken test ends instead of hanging; the test lets go
    // well before this.
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return let_go_; });
  }
  void finish() {
    std::lock_guard lock(mu_);
    finished_ = true;
    cv_.notify_all();
  }
  template <typename Pred>
  bool wait_for(Pred pred, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, pred);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool halfway_ = false;
  bool let_go_ = false;
  bool finished_ = false;
};

// A stop while the screen is being read ends the collection at once, and the
// agent then lets the collector go. The capture itself runs on by itself to
// its end on the probe thread, writing into the image pipeline: that pipeline
// must still be there after the collector is gone.
TEST(ScreenshotCollector, ACaptureCutShortByAStopOutlivesItsCollector) {
  for (auto fidelity : {ScreenshotFidelity::Full, ScreenshotFidelity::Blurred}) {
    SCOPED_TRACE(fidelity_text(fidelity));
    qv_testing::Runner runner{1};
    boost::asio::thread_pool probe_thread{1};
    auto probe = std::make_shared<HalfwayHeldProbe>();
    auto collector = std::make_shared<ScreenshotCollector>(probe, std::make_shared<qv_testing::FakeClock>(),
                                                           qv_core::DeviceId::new_v7(), fidelity,
                                                           probe_thread.get_executor());
    auto collected = runner.start(collector->collect());
    ASSERT_TRUE(probe->wait_until_halfway(std::chrono::seconds(30)));

    collector->request_stop();
    ASSERT_EQ(collected.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the stop was not heard";
    auto out = collected.get();
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_TRUE(out->empty()) << "a capture cut short is no screenshot";

    collector.reset();  // the stopped job lets its collector go
    probe->let_go();
    EXPECT_TRUE(probe->wait_until_finished(std::chrono::seconds(30))) << "the capture did not run to its end";
    probe_thread.join();
  }
}

}  // namespace
}  // namespace qv_collectors::screenshot
