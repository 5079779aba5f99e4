#pragma once

#include <chrono>

#include "capture_macos/backend/deadline.hpp"

// How long the layer lets the backend take. The engine holds its session lock across frame
// capture and masking, and its manager lock across starting and stopping the input tap, so
// none of these may wait without end.
namespace capture_macos::timeouts {

using std::chrono::milliseconds;

inline constexpr milliseconds kShareableContent{2000};
inline constexpr milliseconds kScreenshot{2000};
// One element lookup: trust check, element, and the reading of its attributes.
inline constexpr milliseconds kAccessibilityLookup{1000};
// One whole walk of the recorded application for sensitive elements. A walk that runs out
// of time keeps what it found, as one that reaches its element limit does.
inline constexpr milliseconds kSensitiveWalk{3000};
inline constexpr milliseconds kPermissionCheck{1000};

// The input tap's readiness report, its event-loop slice, and how long starting or stopping
// waits for a tap thread to end before it lets the thread finish on its own.
inline constexpr milliseconds kTapReadiness{2000};
inline constexpr milliseconds kTapSlice{50};
// A tap that can be woken to stop waits this long for input: a still session wakes it seldom.
inline constexpr milliseconds kTapIdleSlice{5000};
inline constexpr milliseconds kTapThreadEnd{1000};

inline Deadline deadline_in(milliseconds budget) { return std::chrono::steady_clock::now() + budget; }

}  // namespace capture_macos::timeouts
