#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "atspi.hpp"
#include "capture_display.hpp"
#include "toolkit_profiles.hpp"

namespace capture_macos::x11 {

// Within a pixel, as toolkits round.
bool same_place(const Rect& a, const Rect& b);
bool within(const Rect& inner, const Rect& outer);
Rect scaled(const Rect& r, double s);

// An accessible window of an application, as the one map to X windows reads it.
struct AccessibleWindow {
  AtspiRef ref;
  Rect extents;
  std::string name;
  bool active = false;
  const ToolkitProfile* profile = nullptr;
};

// How an accessible window lies on one X window: exactly on its place, or only within the
// manager's decorations around it; nearer is better.
struct Match {
  int rank = 0;  // 0 exact, 1 within the decorations
  double distance = 0;
  Placement placement;
};

std::optional<Match> match(const AccessibleWindow& a, const WindowAtPoint& x);

// For each accessible window the X window it is (an index into `xs`) and its placement.
using WindowMap = std::vector<std::optional<std::pair<std::size_t, Placement>>>;

WindowMap map_windows(const std::vector<AccessibleWindow>& as, const std::vector<WindowAtPoint>& xs, ::Window focused);

}  // namespace capture_macos::x11
