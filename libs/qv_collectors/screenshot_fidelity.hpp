#pragma once

// How much of the screen leaves the device: the whole picture downscaled, or
// downscaled and blurred. Read once at start-up from "screenshots.fidelity".

namespace qv_collectors {

enum class ScreenshotFidelity { Full, Blurred };

}  // namespace qv_collectors
