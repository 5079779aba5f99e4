#pragma once

#include <cstdint>
#include <optional>

#include "atspi.hpp"

// Java applications, read through the Java ATK wrapper (its toolkit name "J2SE-access-bridge";
// its profile is in toolkit_profiles.cpp). The wrapper gives an element's extents as its bounds
// within its AWT parent added to the place of its accessible parent, where the two are not
// always one component:
// - a frame or dialog has no accessible parent: its extents are -1,-1 -1x-1, while its root
//   pane, the first child, is where its X window is;
// - a heavyweight popup's accessible parent is its owner window, whose place is added twice;
// - a menu's items (parented by its popup) and a combo box's popup (parented by its window)
//   are placed from the menu or the combo box.
// Relative to the element's AWT parent the bounds are right. Its hit test answers a point with
// the asked container itself (a root pane, a panel) and with a fresh object for each row of a
// list.
namespace capture_macos::x11::java {

// Where a window of the wrapper's lies on the screen as the wrapper takes it: the extents of
// its first child that shows (its root pane), or nothing.
std::optional<Rect> window_extents(Atspi& atspi, const AtspiRef& window, Deadline deadline);

// The screen extents of `child`, listed below an element whose screen extents are `parent`:
// its bounds within its parent moved there; as the wrapper gives them when they have no area.
std::optional<Rect> child_extents(Atspi& atspi, const AtspiRef& child, const Rect& parent, Deadline deadline);

// The role of an element of the wrapper's: the rows of a list (a combo box's among them) come
// as labels.
std::uint32_t role(Atspi& atspi, const AtspiRef& ref, std::uint32_t reported, Deadline deadline);

}  // namespace capture_macos::x11::java
