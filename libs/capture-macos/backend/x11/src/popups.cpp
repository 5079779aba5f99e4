#include "popups.hpp"

#include <atspi/atspi-constants.h>

#include <deque>

namespace capture_macos::x11::popups {
namespace {

// How much of a window's tree the search for a popup's list reads: Qt 5 hangs a combo's list
// two levels below its window; a search without the toolkit's own help stays cheap.
constexpr std::size_t kMaxVisited = 512;
constexpr int kMaxDepth = 12;
// How far a list's edges may lie from its popup window's (Qt draws a 1-pixel frame).
constexpr double kEdge = 4;

bool has_area(const Rect& r) { return r.width > 0 && r.height > 0; }

bool contains(const Rect& r, int x, int y) { return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height; }

bool fills(const Rect& inner, const Rect& outer) {
  return inner.x >= outer.x - 1 && inner.y >= outer.y - 1 && inner.x + inner.width <= outer.x + outer.width + 1 &&
         inner.y + inner.height <= outer.y + outer.height + 1 && inner.x - outer.x <= kEdge &&
         inner.y - outer.y <= kEdge && (outer.x + outer.width) - (inner.x + inner.width) <= kEdge &&
         (outer.y + outer.height) - (inner.y + inner.height) <= kEdge;
}

}  // namespace

bool popup_role(std::uint32_t role) {
  switch (role) {
    case ATSPI_ROLE_MENU:
    case ATSPI_ROLE_POPUP_MENU:
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX: return true;
    default: return false;
  }
}

std::optional<AtspiRef> list_filling(Atspi& atspi, const std::vector<AccessibleWindow>& windows, const Rect& area,
                                     int x, int y, const std::function<bool(const AtspiRef&)>& shows,
                                     Deadline deadline) {
  if (!contains(area, x, y)) return std::nullopt;
  std::deque<std::pair<AtspiRef, int>> queue;
  for (const auto& w : windows) queue.emplace_back(w.ref, 0);
  for (std::size_t visited = 0; !queue.empty() && visited < kMaxVisited; ++visited) {
    auto [node, depth] = std::move(queue.front());
    queue.pop_front();
    if (depth > 0) {
      const auto role = atspi.role(node, deadline);
      if (!role) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        continue;
      }
      if (popup_role(*role)) {
        // A closed list keeps showing in some toolkits (Qt: at 0,0 without a size, or where
        // its popup last was): only one that fills the popup window on screen is open.
        const auto r = atspi.extents(node, deadline);
        if (r && has_area(*r) && contains(*r, x, y) && fills(*r, area) && shows(node)) return node;
        continue;  // a menu's or list's items hold no further popup
      }
      if (!shows(node)) continue;
    }
    if (depth >= kMaxDepth) continue;
    for (auto& kid : atspi.children(node, deadline).value_or(std::vector<AtspiRef>{})) {
      queue.emplace_back(std::move(kid), depth + 1);
    }
  }
  return std::nullopt;
}

void press_the_combo(Atspi& atspi, std::vector<AtspiRef>& path, Deadline deadline) {
  if (path.empty()) return;
  const auto role = atspi.role(path.back(), deadline);
  if (!role || !popup_role(*role)) return;
  // Firefox's hit test answers the list itself, past the combo and what holds it.
  const auto parent = atspi.parent(path.back(), deadline);
  if (!parent || atspi.role(*parent, deadline) != ATSPI_ROLE_COMBO_BOX) return;
  const AtspiRef combo = *parent;
  // An open combo's list lies in its popup, elsewhere; the closed one's lies on the combo.
  const auto states = atspi.states(combo, deadline);
  const bool expanded = states && (*states & (std::uint64_t{1} << ATSPI_STATE_EXPANDED)) != 0;
  const auto list = atspi.extents(path.back(), deadline);
  const auto own = atspi.extents(combo, deadline);
  if (expanded && !(list && own && same_place(*list, *own))) return;
  path.pop_back();
  if (path.empty() || path.back() != combo) path.push_back(combo);
}

}  // namespace capture_macos::x11::popups
