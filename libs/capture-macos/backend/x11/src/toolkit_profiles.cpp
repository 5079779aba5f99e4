#include "toolkit_profiles.hpp"

#include <atspi/atspi-constants.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <string>

namespace capture_macos::x11 {
namespace {

// The careful default: a hit test that may stop short, a control pressed that may lie above
// the hit test's path, closed popups that may show, no search of its own, menus found below
// the bar's item. Every toolkit's answer at a point is checked against the point: an answer
// that does not hold it gives way to its nearest ancestor that does.
constexpr ToolkitProfile kDefault{.name = "default", .showing_state = ATSPI_STATE_SHOWING};

// GTK 3 knows where its windows are (a window's frame with the manager's decorations). Its
// notebook answers a point only with its tabs, which have no place while hidden, so its hit
// test stops short, and with its tabs showing each tab holds its page below it, outside the
// tab's own extents (its label's); a menu bar's open menus stay below the bar in the window's tree and its
// search lists them, submenus after the menus that hold them.
constexpr ToolkitProfile kGtk3{.name = "GTK 3",
                               .showing_state = ATSPI_STATE_SHOWING,
                               .searchable = true,
                               .pressed_above_path = false,
                               .closed_popups_show = false,
                               .tabs_hold_pages = true,
                               .menu_popups = ToolkitProfile::MenuPopups::ShowingMenus};

// GTK 4 on X11 cannot know where its window is: it reports extents relative to the window
// (at 0,0, inside the margins it may draw around it) and marks its widgets VISIBLE, leaving
// SHOWING to its windows. Its hit test answers a button's label at once, past the button, so
// the control pressed lies above the path.
constexpr ToolkitProfile kGtk4{.name = "GTK 4",
                               .frame = ToolkitProfile::Frame::Window,
                               .showing_state = ATSPI_STATE_VISIBLE,
                               .searchable = true,
                               .closed_popups_show = false,
                               .menu_popups = ToolkitProfile::MenuPopups::ShowingMenus};

// Qt serves no Collection interface; it keeps the items of its closed popups showing at
// popup-relative places, and hangs a menu bar's popup menu below the bar's item, placed where
// its popup window is (once it has placed it: the popup window shows first). Its hit test
// answers the deepest element at once, past the levels between (its editor's viewport, not the
// editor), so the control pressed lies above the path.
constexpr ToolkitProfile kQt{.name = "Qt", .showing_state = ATSPI_STATE_SHOWING};

// Chromium answers a point with the text leaf inside a control, and from a hit-test cache that
// lags a scroll.
constexpr ToolkitProfile kChromium{.name = "Chromium",
                                   .showing_state = ATSPI_STATE_SHOWING,
                                   .searchable = true,
                                   .closed_popups_show = false,
                                   .menu_popups = ToolkitProfile::MenuPopups::ShowingMenus};

// Firefox answers a point with the text leaf inside a control, as Chromium does.
constexpr ToolkitProfile kGecko{.name = "Gecko",
                                .showing_state = ATSPI_STATE_SHOWING,
                                .searchable = true,
                                .closed_popups_show = false,
                                .menu_popups = ToolkitProfile::MenuPopups::ShowingMenus};

// Java, read through its ATK wrapper, which gives an element's extents as its bounds within its
// AWT parent added to the place of its accessible parent, where the two are not always one
// component: a frame has no accessible parent and reports -1,-1 -1x-1, while its root pane (its
// first child) lies on its X window; a heavyweight popup gets its owner's place twice; a menu's
// items are placed from the menu, over its title. Within the parent the bounds are right. Its
// hit test answers a point with the asked container itself (a root pane, a panel, a combo box),
// so a form's panel is searched whole, every label and field of it.
constexpr ToolkitProfile kJava{.name = "Java",
                               .frame = ToolkitProfile::Frame::Content,
                               .showing_state = ATSPI_STATE_SHOWING,
                               .searchable = true,
                               .placed_in_parent = true,
                               .menus_hold_items = true,
                               .list_rows_are_labels = true,
                               .children_searched = 512};

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

struct Entry {
  const char* toolkit;  // ToolkitName, lowered
  long from_major;      // the first major version it covers
  const ToolkitProfile* profile;
};

// Later entries of one toolkit cover newer versions.
constexpr std::array kEntries{
    Entry{"gtk", 0, &kGtk3},          Entry{"gtk", 4, &kGtk4},    Entry{"qt", 0, &kQt},
    Entry{"chromium", 0, &kChromium}, Entry{"gecko", 0, &kGecko}, Entry{"j2se-access-bridge", 0, &kJava},
};

}  // namespace

const ToolkitProfile& default_profile() { return kDefault; }

const ToolkitProfile& profile_for(std::string_view toolkit, std::string_view version) {
  const std::string name = lowered(toolkit);
  const long major = std::strtol(std::string(version).c_str(), nullptr, 10);
  const ToolkitProfile* found = &kDefault;
  for (const auto& e : kEntries) {
    if (name == e.toolkit && major >= e.from_major) found = e.profile;
  }
  return *found;
}

}  // namespace capture_macos::x11
