#pragma once

#include <optional>

#include "base/guarded.hpp"
#include "smart_capture/snapshot.hpp"

namespace velotra_desktop_lib::device_capture {

inline constexpr std::string_view kDeviceManagerLock = "device manager lock";

// The device engine's one session slot, registered empty at start-up. Device sessions are
// opened by the device commands; until one is held every snapshot is none.
class DeviceCaptureManager {
 public:
  std::optional<smart_capture::SmartCaptureSnapshot> snapshot() { return held_.lock()->snapshot; }

 private:
  struct Slot {
    std::optional<smart_capture::SmartCaptureSnapshot> snapshot;
  };
  base::Guarded<Slot> held_{kDeviceManagerLock};
};

}  // namespace velotra_desktop_lib::device_capture
