#include "qv_collectors/screenshot.hpp"

#include <utility>

#include "qv_core/async/blocking.hpp"

namespace qv_collectors::collectors::screenshot {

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
                                         qv_core::DeviceId device_id, ScreenshotFidelity fidelity,
                                         boost::asio::any_io_executor blocking)
    : probe_(std::move(probe)),
      clock_(std::move(clock)),
      device_id_(device_id),
      fidelity_(fidelity),
      blocking_(std::move(blocking)) {
  manifest_.id = qv_core::Uuid::new_v7();
  manifest_.name = "Screenshots";
  manifest_.description = "Periodically captures the primary display, downscaled and " +
                          std::string(fidelity_text(fidelity)) + " before it leaves the device.";
  manifest_.version = {0, 2, 0, {}, {}};
  manifest_.capabilities = {qv_core::ports::collector::Capability::ScreenCapture};
}

qv_core::Task<Result<std::vector<Observation>>> ScreenshotCollector::collect() {
  auto observation = co_await qv_core::run_blocking(blocking_, [this] { return capture_and_encode(); });
  if (!observation) co_return qv_core::fail(std::move(observation.error()));
  std::vector<Observation> out;
  out.push_back(std::move(*observation));  // the Base64 text is moved, never copied
  co_return out;
}

Result<Observation> ScreenshotCollector::capture_and_encode() {
  auto frame = probe_->capture_primary();
  if (!frame) return qv_core::fail(CoreError::dependency_unavailable("screen capture", std::move(frame.error().message)));

  const qv_imaging::ImageView view{frame->rgba.data(), frame->rgba.size(), {frame->width, frame->height}};
  std::unique_lock lock(pipeline_mu_);
  auto encoded = pipeline_.run(view, pipeline_settings(fidelity_));
  lock.unlock();
  if (!encoded) {
    if (encoded.error().kind == qv_imaging::PipelineError::Kind::BufferTooShort) {
      return qv_core::fail(CoreError::serialization("captured frame dimensions did not match its pixel buffer"));
    }
    return qv_core::fail(CoreError::serialization("failed to JPEG-encode screenshot: " + encoded.error().text));
  }

  Observation o;
  o.id = qv_core::Uuid::new_v7();
  o.collector_id = manifest_.id;
  o.device_id = device_id_;
  o.occurred_at = clock_->now();  // after encoding
  o.payload = qv_core::model::Screenshot{std::move(encoded->base64), encoded->size.width, encoded->size.height,
                                         fidelity_ == ScreenshotFidelity::Blurred};
  return o;
}

}  // namespace qv_collectors::collectors::screenshot
