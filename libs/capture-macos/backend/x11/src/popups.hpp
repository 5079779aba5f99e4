#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "atspi.hpp"
#include "window_map.hpp"

// Where the toolkits keep what an open popup shows, and which control a press on a closed one
// names. A popup is an override-redirect X window of the application; the accessible element
// that answers for it lives in a different place per toolkit:
// - GTK 3: a context menu is an accessible window of its own at the popup's place; a menu
//   bar's menu stays below the bar's item in its window's tree.
// - Firefox: a select's dropdown is a menu below a combo box without extents, a child of the
//   browser window, placed where the popup is.
// - Qt 5: a combo box's open list is the list below the combo, in the window's tree, placed
//   where the popup is; it has no search (no Collection interface).
// - LibreOffice (GTK 3 plugin): its menus are GTK 3's, below the bar.
namespace capture_macos::x11::popups {

// Whether an element of this role is what a popup shows: a menu or a list of choices.
bool popup_role(std::uint32_t role);

// The showing menu or list of these windows' trees that fills the popup window at `area`
// (toolkit units) and holds the point: what answers for a point of the popup before the
// window beneath it. `shows` says whether an element shows, in the toolkit's terms.
std::optional<AtspiRef> list_filling(Atspi& atspi, const std::vector<AccessibleWindow>& windows, const Rect& area,
                                     int x, int y, const std::function<bool(const AtspiRef&)>& shows,
                                     Deadline deadline);

// A closed combo box (Firefox's select) keeps its list below it at its own extents, so a hit
// test on the combo ends in that list: the control pressed is the combo. Trims such a list
// off the end of a hit path.
void press_the_combo(Atspi& atspi, std::vector<AtspiRef>& path, Deadline deadline);

}  // namespace capture_macos::x11::popups
