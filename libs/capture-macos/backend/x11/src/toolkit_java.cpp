/*
 * Works round the Java ATK wrapper: a window is placed by its first showing child with area, a
 * child by its in-parent bounds moved onto its parent, and a label under a list becomes a list
 * item.
 */
#include "toolkit_java.hpp"

#include <atspi/atspi-constants.h>

#include <vector>

namespace capture_macos::x11::java {

std::optional<Rect> window_extents(Atspi& atspi, const AtspiRef& window, Deadline deadline) {
  constexpr std::uint64_t kShowing = std::uint64_t{1} << ATSPI_STATE_SHOWING;
  for (const auto& kid : atspi.children(window, deadline).value_or(std::vector<AtspiRef>{})) {
    const auto states = atspi.states(kid, deadline);
    // A child whose states cannot be read counts as not showing.
    if (!states || (*states & kShowing) == 0) continue;
    const auto r = atspi.extents(kid, deadline);
    if (r && r->width > 0 && r->height > 0) return r;
  }
  return std::nullopt;
}

std::optional<Rect> child_extents(Atspi& atspi, const AtspiRef& child, const Rect& parent, Deadline deadline) {
  // A parent without area, such as a frame's -1,-1 -1x-1, gives no anchor.
  if (parent.width <= 0 || parent.height <= 0) return atspi.extents(child, deadline);
  const auto r = atspi.extents_in_parent(child, deadline);
  if (!r || r->width <= 0 || r->height <= 0) return r;
  // For example, a parent at 100,50 and in-parent bounds 10,20 30x40 give 110,70 30x40.
  return Rect{parent.x + r->x, parent.y + r->y, r->width, r->height};
}

std::uint32_t role(Atspi& atspi, const AtspiRef& ref, std::uint32_t reported, Deadline deadline) {
  if (reported != ATSPI_ROLE_LABEL) return reported;
  const auto parent = atspi.parent(ref, deadline);
  // If the parent cannot be read, the label stays a label.
  if (parent && atspi.role(*parent, deadline) == ATSPI_ROLE_LIST) return ATSPI_ROLE_LIST_ITEM;
  return reported;
}

}  // namespace capture_macos::x11::java
