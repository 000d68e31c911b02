#pragma once

// Screen capture on X11 through xcb: the monitors from RandR (1.5 and later),
// the primary one (else the first) read from the root window, through MIT-SHM
// where the server offers it and with a plain GetImage otherwise.

#include <tl/expected.hpp>

#include "qv_platform/probes.hpp"

namespace qv_platform::x11 {

// The primary monitor of the display named by DISPLAY; "no display available
// to capture" when no connection can be made.
tl::expected<CapturedFrame, CaptureError> capture_primary_monitor();

}  // namespace qv_platform::x11
