#pragma once

// The screenshot collector: one frame of the primary display, downscaled,
// blurred when the fidelity asks for it, as a Base64 JPEG observation. The
// capture and the image work run on the probe executor; the collection only
// awaits them. The frame goes through the pipeline a strip at a time as the
// screen is read, so no full-size copy of it is ever made.
//
// A stop ends the collection at once while the capture, cut short at its next
// round trip to the display, still runs on the probe thread; the agent may
// release the collector meanwhile. So the capture owns what it works with
// (the probe, the pipeline) jointly with the collector, never borrows it.

#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "qv_collectors/probe_work.hpp"
#include "qv_collectors/screenshot_fidelity.hpp"
#include "qv_collectors/stoppable.hpp"
#include "qv_core/ports.hpp"
#include "qv_imaging/pipeline.hpp"
#include "qv_platform/probes.hpp"

namespace qv_collectors::screenshot {

// The long edge, filter, blur and JPEG quality of a fidelity.
qv_imaging::PipelineSettings pipeline_settings(ScreenshotFidelity fidelity);

class ScreenshotCollector final : public qv_core::ports::Collector, public qv_collectors::Stoppable {
 public:
  ScreenshotCollector(std::shared_ptr<qv_platform::ScreenCaptureProbe> probe,
                      std::shared_ptr<const qv_core::ports::Clock> clock, qv_core::DeviceId device_id,
                      ScreenshotFidelity fidelity, ProbeWork work);

  const qv_core::ports::collector::CollectorManifest& manifest() const override { return manifest_; }
  // One screenshot observation, or the capture's error; nothing after a stop.
  qv_core::Task<qv_core::Result<std::vector<qv_core::model::Observation>>> collect() override;
  // Cancels the probe work: a capture in progress (a display server or a
  // portal that does not answer) ends at once.
  void request_stop() noexcept override { work_.cancel->cancel(); }

  ScreenshotFidelity fidelity() const { return fidelity_; }

 private:
  // What a capture works with, shared by the collector and the capture in
  // progress.
  struct Capture {
    Capture(std::shared_ptr<qv_platform::ScreenCaptureProbe> p, qv_imaging::PipelineSettings s)
        : probe(std::move(p)), settings(s) {}
    // The whole capture, on the probe executor: the JPEG in Base64 and its size.
    qv_core::Result<qv_imaging::EncodedImage> encode();

    const std::shared_ptr<qv_platform::ScreenCaptureProbe> probe;
    const qv_imaging::PipelineSettings settings;
    // The pipeline's scratch memory is reused from one capture to the next;
    // captures never overlap (the job awaits each, and once stopped none
    // starts), the lock only makes that safe.
    std::mutex mu;
    qv_imaging::Pipeline pipeline;  // guarded by mu
  };

  qv_core::ports::collector::CollectorManifest manifest_;
  std::shared_ptr<const qv_core::ports::Clock> clock_;
  qv_core::DeviceId device_id_;
  ScreenshotFidelity fidelity_;
  ProbeWork work_;
  std::shared_ptr<Capture> capture_;
};

}  // namespace qv_collectors::screenshot
