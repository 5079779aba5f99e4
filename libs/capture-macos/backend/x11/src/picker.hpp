#pragma once

#include "capture_display.hpp"
#include "capture_macos/backend.hpp"

namespace capture_macos::x11 {

// One crosshair pick on a connection of its own, holding the pointer and the keyboard: a
// left click picks the window under the pointer (or, for a display, the monitor), Escape
// cancels, clicks on this process's own windows or on the bare desktop are passed over.
// Ends with PickerCancelled as soon as `cancel_fd` turns readable.
PickerOutcome run_picker(CaptureDisplay& display, PickerMode mode, int cancel_fd);

}  // namespace capture_macos::x11
