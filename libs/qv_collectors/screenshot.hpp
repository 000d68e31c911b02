#pragma once

// The screenshot collector: one frame of the primary display, downscaled,
// blurred when the fidelity asks for it, as a Base64 JPEG observation. The
// capture and the image work run on the executor for blocking work; the
// collection only awaits them.

#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "qv_collectors/screenshot_fidelity.hpp"
#include "qv_core/ports.hpp"
#include "qv_imaging/pipeline.hpp"
#include "qv_platform/probes.hpp"

namespace qv_collectors::collectors::screenshot {

// The long edge, filter, blur and JPEG quality of a fidelity.
qv_imaging::PipelineSettings pipeline_settings(ScreenshotFidelity fidelity);

class ScreenshotCollector final : public qv_core::ports::Collector {
 public:
  ScreenshotCollector(std::shared_ptr<qv_platform::ScreenCaptureProbe> probe,
                      std::shared_ptr<const qv_core::ports::Clock> clock, qv_core::DeviceId device_id,
                      ScreenshotFidelity fidelity, boost::asio::any_io_executor blocking);

  const qv_core::ports::collector::CollectorManifest& manifest() const override { return manifest_; }
  qv_core::Task<qv_core::Result<std::vector<qv_core::model::Observation>>> collect() override;

  ScreenshotFidelity fidelity() const { return fidelity_; }

 private:
  // The whole capture, on the blocking executor.
  qv_core::Result<qv_core::model::Observation> capture_and_encode();

  qv_core::ports::collector::CollectorManifest manifest_;
  std::shared_ptr<qv_platform::ScreenCaptureProbe> probe_;
  std::shared_ptr<const qv_core::ports::Clock> clock_;
  qv_core::DeviceId device_id_;
  ScreenshotFidelity fidelity_;
  boost::asio::any_io_executor blocking_;
  // The pipeline's scratch memory is reused from one capture to the next;
  // runs never overlap (the job awaits each), the lock only makes that safe.
  std::mutex pipeline_mu_;
  qv_imaging::Pipeline pipeline_;
};

}  // namespace qv_collectors::collectors::screenshot
