#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "toolkit_profiles.hpp"

// Last: X11's macros (None, Status) would rewrite the test framework's names.
#include "window_map.hpp"

namespace capture_macos::x11 {
namespace {

struct Accessible {
  const char* name;
  Rect extents;
  bool active = false;
};

struct XWindow {
  const char* title;
  Rect frame;
  Rect outer;
};

struct MapCase {
  const char* name;
  bool window_relative;
  std::vector<Accessible> accessible;
  std::vector<XWindow> xs;
  int focused;                    // index into xs, or -1
  std::vector<int> expected;      // for each accessible window its X window's index, or -1
  std::vector<Point> origins{};   // for each matched one of a window-relative toolkit, its screen origin
  const char* toolkit = nullptr;  // ToolkitName, when neither GTK 3 nor GTK 4
};

void PrintTo(const MapCase& c, std::ostream* out) { *out << c.name; }

class X11WindowMap : public ::testing::TestWithParam<MapCase> {};

// Each accessible window is the X window it lies on, whatever order either list comes in.
TEST_P(X11WindowMap, MatchesEachAccessibleWindowToItsXWindowInAnyOrder) {
  const MapCase& c = GetParam();
  const ToolkitProfile& profile = c.toolkit != nullptr ? profile_for(c.toolkit, "1.0")
                                  : c.window_relative  ? profile_for("GTK", "4.8.3")
                                                       : profile_for("GTK", "3.24.38");
  ASSERT_EQ(profile.frame == ToolkitProfile::Frame::Window, c.window_relative);
  for (const bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "both lists reversed" : "as listed");
    std::vector<std::size_t> a_order(c.accessible.size());
    std::vector<std::size_t> x_order(c.xs.size());
    for (std::size_t i = 0; i < a_order.size(); ++i) a_order[i] = i;
    for (std::size_t i = 0; i < x_order.size(); ++i) x_order[i] = i;
    if (reversed) {
      std::reverse(a_order.begin(), a_order.end());
      std::reverse(x_order.begin(), x_order.end());
    }
    std::vector<AccessibleWindow> as;
    for (const auto i : a_order) {
      const auto& a = c.accessible[i];
      as.push_back(
          AccessibleWindow{AtspiRef{":1.1", std::string("/w/") + a.name}, a.extents, a.name, a.active, &profile});
    }
    std::vector<WindowAtPoint> xs;
    for (const auto j : x_order) {
      const auto& x = c.xs[j];
      xs.push_back(WindowAtPoint{static_cast<::Window>(100 + j), x.frame, 42, x.outer, false, x.title});
    }
    const ::Window focused = c.focused < 0 ? ::Window{0} : static_cast<::Window>(100 + c.focused);
    const auto mapped = map_windows(as, xs, focused);
    ASSERT_EQ(mapped.size(), as.size());
    for (std::size_t k = 0; k < as.size(); ++k) {
      const std::size_t i = a_order[k];
      const int got = mapped[k] ? static_cast<int>(x_order[mapped[k]->first]) : -1;
      EXPECT_EQ(got, c.expected[i]) << c.accessible[i].name;
      if (mapped[k] && i < c.origins.size()) {
        EXPECT_EQ(mapped[k]->second.origin, c.origins[i]) << c.accessible[i].name;
      }
    }
  }
}

// kwin puts a 41-pixel title bar above each client, and GTK 3 counts it in the window's frame.
const Rect kMainClient{0, 41, 2560, 1399};
const Rect kMainOuter{0, 0, 2560, 1440};
const Rect kDialogClient{286, 242, 827, 622};
const Rect kDialogOuter{286, 201, 827, 663};

INSTANTIATE_TEST_SUITE_P(
    Windows, X11WindowMap,
    ::testing::Values(MapCase{"KwinDialogOverItsMainWindow",
                              false,
                              {{"Writer", kMainOuter}, {"Paragraph", kDialogOuter, true}},
                              {{"Writer", kMainClient, kMainOuter}, {"Paragraph", kDialogClient, kDialogOuter}},
                              1,
                              {0, 1}},
                      // No title to go by: the place alone tells them apart.
                      MapCase{"KwinDialogUntitled",
                              false,
                              {{"", kMainOuter}, {"", kDialogOuter}},
                              {{"", kMainClient, kMainOuter}, {"", kDialogClient, kDialogOuter}},
                              -1,
                              {0, 1}},
                      // An exact place wins over a frame that merely lies within another window's decorations.
                      MapCase{"ExactBeforeWithinTheDecorations",
                              false,
                              {{"", Rect{100, 100, 400, 341}}},
                              {{"Framed", Rect{100, 141, 400, 300}, Rect{100, 100, 400, 341}},
                               {"Bare", Rect{100, 100, 400, 341}, Rect{100, 100, 400, 341}}},
                              -1,
                              {1}},
                      MapCase{"ScaledUnderAManager",
                              false,
                              {{"Scaled", Rect{100, 50, 400, 350}}},
                              {{"Scaled", Rect{200, 137, 800, 700}, Rect{200, 100, 800, 737}}},
                              -1,
                              {0}},
                      MapCase{"AWindowThatLiesNowhereIsNoWindow",
                              false,
                              {{"Elsewhere", Rect{1500, 900, 300, 200}}},
                              {{"Writer", kMainClient, kMainOuter}},
                              -1,
                              {-1}},
                      // GTK 4 reports every window at 0,0: one size, told apart by title.
                      MapCase{"Gtk4SameSizeByTitle",
                              true,
                              {{"First", Rect{0, 0, 320, 240}}, {"Second", Rect{0, 0, 320, 240}}},
                              {{"First", Rect{200, 150, 320, 240}, Rect{200, 150, 320, 240}},
                               {"Second", Rect{900, 500, 320, 240}, Rect{900, 500, 320, 240}}},
                              -1,
                              {0, 1},
                              {Point{200, 150}, Point{900, 500}}},
                      MapCase{"Gtk4SameTitleByActive",
                              true,
                              {{"Same", Rect{0, 0, 320, 240}}, {"Same", Rect{0, 0, 320, 240}, true}},
                              {{"Same", Rect{200, 150, 320, 240}, Rect{200, 150, 320, 240}},
                               {"Same", Rect{900, 500, 320, 240}, Rect{900, 500, 320, 240}}},
                              1,
                              {0, 1},
                              {Point{200, 150}, Point{900, 500}}},
                      // Nothing tells them apart: neither gets a place, rather than the other's.
                      MapCase{"Gtk4IndistinguishableWindowsGetNoPlace",
                              true,
                              {{"Same", Rect{0, 0, 320, 240}}, {"Same", Rect{0, 0, 320, 240}}},
                              {{"Same", Rect{200, 150, 320, 240}, Rect{200, 150, 320, 240}},
                               {"Same", Rect{900, 500, 320, 240}, Rect{900, 500, 320, 240}}},
                              -1,
                              {-1, -1}},
                      // Java's windows give their root pane's extents, which the wrapper may still
                      // have at 0,0: the X window of its size tells where it is, not a popup's.
                      MapCase{"JavaContentAtAStalePlace",
                              false,
                              {{"Form", Rect{0, 0, 300, 200}}},
                              {{"", Rect{120, 40, 90, 60}, Rect{120, 40, 90, 60}},
                               {"Form", Rect{300, 200, 300, 200}, Rect{299, 170, 302, 231}}},
                              -1,
                              {1},
                              {Point{300, 200}},
                              "J2SE-access-bridge"},
                      // Where the wrapper has it right the origin stays; scaled, the X window is
                      // the content's size twice over.
                      MapCase{"JavaContentInPlaceAndScaled",
                              false,
                              {{"Form", Rect{300, 200, 400, 250}}, {"Tool", Rect{20, 30, 150, 100}}},
                              {{"Form", Rect{300, 200, 400, 250}, Rect{300, 200, 400, 250}},
                               {"Tool", Rect{1000, 600, 300, 200}, Rect{1000, 600, 300, 200}}},
                              -1,
                              {0, 1},
                              {Point{0, 0}, Point{960, 540}},
                              "J2SE-access-bridge"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace capture_macos::x11
