#include "qv_collectors/screenshot.hpp"

#include <utility>


namespace qv_collectors::screenshot {

using qv_core::CoreError;
using qv_core::Result;
using qv_core::model::Observation;

qv_imaging::PipelineSettings pipeline_settings(ScreenshotFidelity fidelity) {
  if (fidelity == ScreenshotFidelity::Blurred) {
    return {960, qv_imaging::Filter::Triangle, 6.0, 55};
  }
  return {1600, qv_imaging::Filter::Lanczos3, std::nullopt, 78};
}

ScreenshotCollector::ScreenshotCollector(std::shared_ptr<qv_platform::ScreenCaptureProbe> probe,
                                         std::shared_ptr<const qv_core::ports::Clock> clock,
                                         qv_core::DeviceId device_id, ScreenshotFidelity fidelity, ProbeWork work)
    : clock_(std::move(clock)),
      device_id_(device_id),
      fidelity_(fidelity),
      work_(std::move(work)),
      capture_(std::make_shared<Capture>(std::move(probe), pipeline_settings(fidelity))) {
  manifest_.id = qv_core::Uuid::new_v7();
  manifest_.name = "Screenshots";
  manifest_.description = "Periodically captures the primary display, downscaled and " +
                          std::string(fidelity_text(fidelity)) + " before it leaves the device.";
  manifest_.version = {0, 2, 0, {}, {}};
  manifest_.capabilities = {qv_core::ports::collector::Capability::ScreenCapture};
}

qv_core::Task<Result<std::vector<Observation>>> ScreenshotCollector::collect() {
  // The capture holds its own share: it may outlive this collection, and
  // this collector. Named before the co_await: g++ 12 mishandles a
  // temporary with non-trivial members inside a co_await expression.
  auto capture = [capture = capture_] { return capture->encode(); };
  auto encoded = co_await run_probe(work_, std::move(capture));
  std::vector<Observation> out;
  if (!encoded) co_return out;  // stopped: a capture cut short is no screenshot
  if (!*encoded) co_return qv_core::fail(std::move(encoded->error()));
  auto& image = **encoded;
  Observation o;
  o.id = qv_core::Uuid::new_v7();
  o.collector_id = manifest_.id;
  o.device_id = device_id_;
  o.occurred_at = clock_->now();  // after encoding
  // The Base64 text is moved, never copied.
  o.payload = qv_core::model::Screenshot{std::move(image.base64), image.size.width, image.size.height,
                                         fidelity_ == ScreenshotFidelity::Blurred};
  out.push_back(std::move(o));
  co_return out;
}

namespace {

// Feeds the strips of the screen into the pipeline as they are read.
class EncodingSink final : public qv_platform::FrameSink {
 public:
  EncodingSink(qv_imaging::Pipeline& pipeline, qv_imaging::PipelineSettings settings)
      : pipeline_(pipeline), settings_(settings) {}

  tl::expected<void, std::string> begin(std::uint32_t width, std::uint32_t height) override {
    auto started = pipeline_.start({width, height}, settings_);
    if (started) return {};
    failure = std::move(started.error());
    return tl::unexpected(failure->text);
  }
  tl::expected<void, std::string> rows(const qv_platform::FrameStrip& strip) override {
    const qv_imaging::ChannelOrder order{strip.order.r, strip.order.g, strip.order.b,
                                         qv_imaging::ChannelOrder::kOpaque};
    pipeline_.add_rows(strip.pixels, strip.stride, strip.rows, order);
    return {};
  }

  std::optional<qv_imaging::PipelineError> failure;

 private:
  qv_imaging::Pipeline& pipeline_;
  qv_imaging::PipelineSettings settings_;
};

CoreError pipeline_error(qv_imaging::PipelineError error) {
  if (error.kind == qv_imaging::PipelineError::Kind::BufferTooShort) {
    return CoreError::serialization("captured frame dimensions did not match its pixel buffer");
  }
  return CoreError::serialization("failed to JPEG-encode screenshot: " + error.text);
}

}  // namespace

Result<qv_imaging::EncodedImage> ScreenshotCollector::Capture::encode() {
  std::lock_guard lock(mu);
  EncodingSink sink(pipeline, settings);
  auto captured = probe->capture_primary_into(sink);
  if (sink.failure) return qv_core::fail(pipeline_error(std::move(*sink.failure)));
  if (!captured) {
    return qv_core::fail(CoreError::dependency_unavailable("screen capture", std::move(captured.error().message)));
  }
  auto encoded = pipeline.finish();
  if (!encoded) return qv_core::fail(pipeline_error(std::move(encoded.error())));
  return std::move(*encoded);
}

}  // namespace qv_collectors::screenshot
