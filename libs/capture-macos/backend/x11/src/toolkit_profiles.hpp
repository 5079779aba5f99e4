#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace capture_macos::x11 {

// How one toolkit reports through AT-SPI where it differs from what the general lookup
// expects: one small profile per toolkit, chosen once per application from its toolkit's
// name and version. A toolkit not listed gets the careful default, which trusts nothing the
// lookup can check for itself. Adding a toolkit is adding an entry in toolkit_profiles.cpp.
struct ToolkitProfile {
  // What its extents are measured from: the screen, or its own window's origin; or the screen
  // for all but its windows, which have none: their content is placed on their X window, whose
  // place alone tells where they are.
  enum class Frame : std::uint8_t { Screen, Window, Content };
  // Where the menus a menu bar opens are kept: found by a search of the showing menus below
  // the window, or hung below the bar's item at the place of the popup window.
  enum class MenuPopups : std::uint8_t { ShowingMenus, BelowBarItem };

  const char* name = "default";
  Frame frame = Frame::Screen;
  // The state (an AtspiStateType) that marks what shows; its windows always mark SHOWING.
  std::uint32_t showing_state = 0;
  // Whether it serves the Collection interface, so that one search finds what is focused or
  // showing; otherwise the lookup walks the tree itself.
  bool searchable = false;
  // Whether its hit test may answer a container whose children hold the point: the lookup
  // then looks at those children itself.
  bool hit_test_stops_short = true;
  // Whether the control pressed may lie above the path the hit test took (it answers with the
  // text leaf inside the control): the lookup then climbs by the element's own parent.
  bool pressed_above_path = true;
  // Whether the items of its closed popups keep showing at popup-relative places: below an
  // element without a place of its own only what lies within the nearest placed ancestor is on
  // the screen.
  bool closed_popups_show = true;
  // Whether a notebook's page tab holds its page though the tab's extents are its label's
  // alone: the lookup passes through the tab of the page that shows.
  bool tabs_hold_pages = false;
  MenuPopups menu_popups = MenuPopups::BelowBarItem;
  // Whether the screen extents of what the lookup searches itself may lie elsewhere, though
  // they are right within the parent: each child is placed within the element it was listed
  // under.
  bool placed_in_parent = false;
  // Whether a menu lists its popup's items over its own title (while they show in the popup,
  // found in its own right): nothing below a menu is searched from it.
  bool menus_hold_items = false;
  // Whether the rows of its lists come as labels: a label below a list is a list item.
  bool list_rows_are_labels = false;
  // How many children of one element the lookup searches itself where the hit test stops short.
  std::size_t children_searched = 32;
};

const ToolkitProfile& profile_for(std::string_view toolkit, std::string_view version);

// Before its toolkit has answered (or when it never does).
const ToolkitProfile& default_profile();

}  // namespace capture_macos::x11
