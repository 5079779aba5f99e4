#include <atspi/atspi-constants.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "capture_macos/accessibility.hpp"
#include "popups.hpp"
#include "services.hpp"
#include "toolkit_java.hpp"
#include "toolkit_profiles.hpp"
#include "window_map.hpp"

namespace capture_macos::x11 {
namespace {

constexpr std::uint64_t bit(AtspiStateType state) { return std::uint64_t{1} << state; }

// How far element lookups go before they give up: a toolkit that answers a point with the
// object itself, or a focus search through a tree without the Collection interface.
constexpr int kMaxDescent = 64;
constexpr std::size_t kMaxFocusSearch = 512;
// Toolkits may mark a few elements focused at once (Qt: a page's tab and its editor).
constexpr std::int32_t kMaxFocused = 8;
// How many elements the search for a menu bar's popup visits, and how far a press on text goes
// up to find its control.
constexpr std::size_t kMaxScan = 32;
constexpr int kMaxPassThrough = 2;
constexpr int kMaxPressUp = 8;
// How many parents of listed elements are remembered, for their placement.
constexpr std::size_t kMaxParents = 16384;
// More than the menus of a menu bar and the submenus open below them.
constexpr std::int32_t kMaxMenus = 256;
// How deep below its window a menu bar may lie (GTK 3 puts it three levels down).
constexpr int kMaxBarDepth = 3;
// More than the walk for sensitive areas can visit.
constexpr std::int32_t kMaxShowing = 4096;
// How much of a stale memory of children one walk mends.
constexpr int kMaxRepairs = 4;
constexpr std::size_t kMaxRepairsPerRound = 64;

bool contains(const Rect& r, double x, double y) {
  return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
}

bool has_area(const Rect& r) { return r.width > 0 && r.height > 0; }

Point toolkit_point(const Placement& p, double x, double y) {
  return Point{(x - p.origin.x) / p.scale, (y - p.origin.y) / p.scale};
}

// What a pointer presses: the platform's hit test answers these, not the text inside them.
bool actionable(std::uint32_t role) {
  switch (role) {
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_PUSH_BUTTON_MENU:
    case ATSPI_ROLE_TOGGLE_BUTTON:
    case ATSPI_ROLE_CHECK_BOX:
    case ATSPI_ROLE_RADIO_BUTTON:
    case ATSPI_ROLE_LINK:
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_PAGE_TAB: return true;
    default: return false;
  }
}

// The content of a control: its text, glyphs and the boxes that lay them out.
bool content(std::uint32_t role) {
  switch (role) {
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_PARAGRAPH:
    case ATSPI_ROLE_CAPTION:
    case ATSPI_ROLE_ACCELERATOR_LABEL:
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON:
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_SECTION:
    case ATSPI_ROLE_VIEWPORT:
    case ATSPI_ROLE_UNKNOWN: return true;
    default: return false;
  }
}

const AtspiElement* as_element(const AxElementRef& element) { return dynamic_cast<const AtspiElement*>(element.get()); }

// The element tree of AT-SPI 2; the X server says which window is on top and which one has
// the keyboard focus.
class AtspiAccessibility final : public Accessibility {
 public:
  AtspiAccessibility(std::shared_ptr<CaptureDisplay> display, std::shared_ptr<Atspi> atspi)
      : display_(std::move(display)), atspi_(std::move(atspi)) {}

  AxElementRef system_wide_element(Deadline) override { return AtspiElement::system_wide(); }

  AxElementRef application_element(std::int32_t pid, Deadline deadline) override {
    auto roots = roots_of(pid, deadline);
    if (roots.empty()) return nullptr;
    const double scale = application_scale(pid, roots, deadline);
    return AtspiElement::application(pid, std::move(roots), scale);
  }

  AxElementRef element_at_position(const AxElementRef& scope, float fx, float fy, Deadline deadline) override {
    const auto* e = as_element(scope);
    if (e == nullptr || e->kind() == AtspiElement::Kind::Object || e->kind() == AtspiElement::Kind::Process) {
      return nullptr;
    }
    const double x = fx;
    const double y = fy;

    std::optional<WindowAtPoint> under;
    std::vector<AtspiRef> roots;
    if (e->kind() == AtspiElement::Kind::Application) {
      roots = e->refs();
    } else {
      // The accessibility tree does not know which window is on top; the X server does, and
      // only that window's application may answer for the point, with the accessible window
      // that is that X window.
      under = display_->window_at(x, y);
      if (under) {
        roots = roots_of(*under->pid, deadline);
      } else {
        roots = atspi_->applications(deadline).value_or(std::vector<AtspiRef>{});
      }
    }

    const auto windows = accessible_windows(roots, deadline);
    std::optional<AtspiRef> frame;
    Placement placement{e->scale(), {}};
    if (under) {
      const XWindows listing = x_windows(*under->pid, under, std::nullopt, deadline);
      const auto xs = listing.with_unlisted();
      const auto mapped = map_windows(windows, xs, listing.focused);
      for (std::size_t i = 0; i < windows.size(); ++i) {
        if (mapped[i] && xs[mapped[i]->first].window == under->window) {
          frame = windows[i].ref;
          placement = mapped[i]->second;
        }
      }
      // A popup window that no accessible window is: a menu that its toolkit keeps elsewhere in
      // the tree. What lies beneath it never answers for it.
      if (!frame && under->popup) {
        if (auto found = in_open_menu(windows, *under, roots, listing, x, y, deadline)) return found;
      }
      // A window without an accessibility tree still belongs to its process.
      if (!frame) return AtspiElement::process(*under->pid);
    } else {
      // No X window to ask: the one window of a screen-placed toolkit that holds the point.
      for (const auto& w : windows) {
        if (w.profile->frame != ToolkitProfile::Frame::Screen || !contains(scaled(w.extents, placement.scale), x, y)) {
          continue;
        }
        if (frame) return nullptr;
        frame = w.ref;
      }
      if (!frame) return nullptr;
    }

    const Point at = toolkit_point(placement, x, y);
    const int ix = static_cast<int>(std::floor(at.x));
    const int iy = static_cast<int>(std::floor(at.y));
    Rect place;
    const auto path = hit_path(*frame, ix, iy, deadline, &place);
    auto answer = pressed(path, deadline);
    // Where the path placed the element elsewhere than its toolkit reports it, it is there.
    if (answer == path.back() && profile(answer.bus, deadline).placed_in_parent && has_area(place)) {
      if (const auto reported = atspi_->extents(answer, deadline)) {
        placement.origin.x += (place.x - reported->x) * placement.scale;
        placement.origin.y += (place.y - reported->y) * placement.scale;
      }
    }
    return AtspiElement::object(std::move(answer), placement, false);
  }

  AxValue attribute(const AxElementRef& element, std::string_view name, Deadline deadline) override {
    const auto* e = as_element(element);
    if (e == nullptr) return {};
    switch (e->kind()) {
      case AtspiElement::Kind::SystemWide:
        if (name == ax::kFocusedUIElement) {
          if (auto focused = focused_element(*e, deadline)) return focused;
        }
        return {};
      case AtspiElement::Kind::Application: return application_attribute(*e, name, deadline);
      case AtspiElement::Kind::Object: return object_attribute(*e, name, deadline);
      case AtspiElement::Kind::Process: return {};
    }
    return {};
  }

  std::optional<std::int32_t> element_pid(const AxElementRef& element, Deadline deadline) override {
    const auto* e = as_element(element);
    if (e == nullptr) return std::nullopt;
    switch (e->kind()) {
      case AtspiElement::Kind::SystemWide: return std::nullopt;
      case AtspiElement::Kind::Application:
      case AtspiElement::Kind::Process: return e->pid();
      case AtspiElement::Kind::Object: return atspi_->pid(e->ref().bus, deadline);
    }
    return std::nullopt;
  }

 private:
  // Every accessibility connection that process `pid` registered.
  std::vector<AtspiRef> roots_of(std::int32_t pid, Deadline deadline) {
    std::vector<AtspiRef> out;
    for (const auto& app : atspi_->applications(deadline).value_or(std::vector<AtspiRef>{})) {
      if (atspi_->pid(app.bus, deadline) == pid) out.push_back(app);
    }
    return out;
  }

  // How the toolkit of that connection reports, read once per application.
  const ToolkitProfile& profile(const std::string& bus, Deadline deadline) {
    if (const auto toolkit = atspi_->toolkit(bus, deadline)) return profile_for(toolkit->name, toolkit->version);
    return default_profile();
  }

  // A window's frame as the map reads it: its own extents, or its content's where it has none.
  std::optional<Rect> window_extents(const AtspiRef& window, const ToolkitProfile& p, Deadline deadline) {
    if (p.frame == ToolkitProfile::Frame::Content) return java::window_extents(*atspi_, window, deadline);
    return atspi_->extents(window, deadline);
  }

  // Whether an element shows, in the state its toolkit marks that with.
  bool shows(const AtspiRef& r, std::optional<std::uint64_t> states, Deadline deadline) {
    if (!states) return false;
    if ((*states & bit(ATSPI_STATE_SHOWING)) != 0) return true;
    return (*states & bit(static_cast<AtspiStateType>(profile(r.bus, deadline).showing_state))) != 0;
  }
  bool shows(const AtspiRef& r, Deadline deadline) { return shows(r, atspi_->states(r, deadline), deadline); }

  // The showing windows of these application roots that have a frame, as the map reads them.
  std::vector<AccessibleWindow> accessible_windows(const std::vector<AtspiRef>& roots, Deadline deadline) {
    std::vector<AccessibleWindow> out;
    for (const auto& root : roots) {
      const ToolkitProfile& p = profile(root.bus, deadline);
      for (auto& w : atspi_->children(root, deadline).value_or(std::vector<AtspiRef>{})) {
        const auto states = atspi_->states(w, deadline);
        if (!states || (*states & bit(ATSPI_STATE_SHOWING)) == 0) continue;
        const auto extents = window_extents(w, p, deadline);
        if (!extents) continue;
        auto name = atspi_->text(w, "Name", deadline).value_or(std::string());
        out.push_back(
            AccessibleWindow{std::move(w), *extents, std::move(name), (*states & bit(ATSPI_STATE_ACTIVE)) != 0, &p});
      }
    }
    return out;
  }

  // The X windows of one application at one moment, and the one that has the keyboard: listed
  // once for a lookup and handed to every map of its windows that the lookup makes.
  struct XWindows {
    std::vector<WindowAtPoint> windows;
    // The window at the point when the listing leaves it out (a popup under a window manager).
    std::optional<WindowAtPoint> unlisted;
    ::Window focused = None;

    [[nodiscard]] std::vector<WindowAtPoint> with_unlisted() const {
      auto out = windows;
      if (unlisted) out.push_back(*unlisted);
      return out;
    }
  };

  // The X windows of process `pid`, with `at` (the window at the point, already described) in
  // place of its own listing; `focus` when the focused window is already known.
  XWindows x_windows(std::int32_t pid, const std::optional<WindowAtPoint>& at, std::optional<::Window> focus,
                     Deadline deadline) {
    XWindows out;
    bool listed = false;
    if (auto content = display_->shareable_content(deadline)) {
      for (const auto& w : content->windows) {
        if (w.owner_pid != pid) continue;
        if (at && w.window_id == at->window) {
          listed = true;
          continue;
        }
        if (auto described = display_->window(w.window_id)) out.windows.push_back(std::move(*described));
      }
    }
    if (at && listed) out.windows.push_back(*at);
    if (at && !listed) out.unlisted = at;
    if (focus) {
      out.focused = *focus;
    } else {
      const auto focused = display_->focused_window();
      out.focused = focused ? focused->window : None;
    }
    return out;
  }

  // What is not showing is absent, as the platform's tree never offers it.
  std::vector<AtspiRef> showing_only(std::vector<AtspiRef> refs, Deadline deadline) {
    std::erase_if(refs, [&](const AtspiRef& r) { return !shows(r, deadline); });
    return refs;
  }

  std::vector<AtspiRef> windows_of(const std::vector<AtspiRef>& roots, Deadline deadline) {
    std::vector<AtspiRef> out;
    for (const auto& root : roots) {
      auto kids = atspi_->windows(root, deadline).value_or(std::vector<AtspiRef>{});
      out.insert(out.end(), kids.begin(), kids.end());
    }
    return out;
  }

  // Where each of these windows of process `pid` lies, by the one map to its X windows. A
  // window that no X window is keeps `fallback`; a window-relative one then has no place. The
  // X windows are `known` when the lookup has listed them, otherwise listed here (with `focus`
  // when the focused window is known).
  std::vector<Placement> placements_of(std::int32_t pid, const std::vector<AtspiRef>& refs, Placement fallback,
                                       Deadline deadline, const XWindows* known = nullptr,
                                       std::optional<::Window> focus = std::nullopt) {
    std::vector<Placement> out(refs.size(), fallback);
    if (refs.empty()) return out;
    std::vector<AccessibleWindow> windows;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < refs.size(); ++i) {
      const ToolkitProfile& p = profile(refs[i].bus, deadline);
      if (p.frame == ToolkitProfile::Frame::Window) out[i].known = false;
      const auto extents = window_extents(refs[i], p, deadline);
      if (!extents) continue;
      const auto states = atspi_->states(refs[i], deadline).value_or(0);
      windows.push_back(AccessibleWindow{refs[i], *extents, atspi_->text(refs[i], "Name", deadline).value_or(""),
                                         (states & bit(ATSPI_STATE_ACTIVE)) != 0, &p});
      index.push_back(i);
    }
    // Every showing window of the application takes part, so that each is told from the others.
    std::set<std::string> given;
    for (const auto& w : windows) given.insert(w.ref.bus + w.ref.path);
    std::set<std::string> buses;
    for (const auto& r : refs) buses.insert(r.bus);
    for (const auto& root : roots_of(pid, deadline)) {
      if (buses.count(root.bus) == 0) continue;
      for (auto& w : accessible_windows({root}, deadline)) {
        if (given.count(w.ref.bus + w.ref.path) == 0) windows.push_back(std::move(w));
      }
    }
    const XWindows listed = known != nullptr ? XWindows{} : x_windows(pid, std::nullopt, focus, deadline);
    const XWindows& xs = known != nullptr ? *known : listed;
    const auto mapped = map_windows(windows, xs.windows, xs.focused);
    for (std::size_t k = 0; k < index.size(); ++k) {
      if (mapped[k]) out[index[k]] = mapped[k]->second;
    }
    return out;
  }

  // The scale of an application: its showing windows against its X windows (`known` when listed).
  double application_scale(std::int32_t pid, const std::vector<AtspiRef>& roots, Deadline deadline,
                           const XWindows* known = nullptr) {
    const auto windows = showing_only(windows_of(roots, deadline), deadline);
    for (const auto& p : placements_of(pid, windows, Placement{0, {}}, deadline, known)) {
      if (p.scale > 0 && p.known) return p.scale;
    }
    return 1.0;
  }

  static std::vector<AxElementRef> as_elements(std::vector<AtspiRef> refs, const Placement& placement,
                                               const AtspiElement::Showing& showing) {
    std::vector<AxElementRef> out;
    out.reserve(refs.size());
    for (auto& r : refs) out.push_back(AtspiElement::object(std::move(r), placement, true, showing));
    return out;
  }

  // What shows in these windows, in one search each; nothing when a toolkit cannot search.
  // What shows but cannot be reached through the remembered children tells which of them
  // are stale: its parent's are read again.
  AtspiElement::Showing showing_in(const std::vector<AtspiRef>& windows, Deadline deadline) {
    auto out = std::make_shared<std::set<std::string>>();
    std::map<std::string, AtspiRef> shown;
    for (const auto& w : windows) {
      const ToolkitProfile& p = profile(w.bus, deadline);
      if (!p.searchable) return nullptr;
      auto found = p.showing_state == ATSPI_STATE_VISIBLE ? atspi_->visible_below(w, kMaxShowing, deadline)
                                                          : atspi_->showing_below(w, kMaxShowing, deadline);
      if (!found) return nullptr;
      out->insert(w.bus + w.path);
      for (auto& r : *found) {
        out->insert(r.bus + r.path);
        shown.emplace(r.bus + r.path, std::move(r));
      }
    }
    for (int round = 0; round < kMaxRepairs; ++round) {
      std::set<std::string> reached;
      std::deque<AtspiRef> queue(windows.begin(), windows.end());
      while (!queue.empty() && reached.size() < shown.size() + windows.size()) {
        const AtspiRef node = std::move(queue.front());
        queue.pop_front();
        if (!reached.insert(node.bus + node.path).second) continue;
        for (auto& kid : atspi_->children(node, deadline).value_or(std::vector<AtspiRef>{})) {
          if (out->count(kid.bus + kid.path) != 0) queue.push_back(std::move(kid));
        }
      }
      std::size_t repaired = 0;
      for (const auto& [id, r] : shown) {
        if (reached.count(id) != 0) continue;
        if (const auto p = atspi_->parent(r, deadline)) atspi_->forget_children(*p);
        if (++repaired >= kMaxRepairsPerRound) break;
      }
      if (repaired == 0) break;
    }
    return out;
  }

  // The toolkits keep a menu bar's open menu below the bar, in its window's tree, though the
  // menu shows in a popup window of its own that the window's hit test does not reach: the
  // element at a point of that popup is what shows there below the open menu. GTK 3 hangs the
  // items below the bar's item and finds them for a point; its search lists the showing menus,
  // submenus after the menus that hold them (the topmost popup is the deepest menu's). Qt has
  // no search but hangs a popup menu placed where the popup window is below the bar's item.
  AxElementRef in_open_menu(const std::vector<AccessibleWindow>& windows, const WindowAtPoint& popup,
                            const std::vector<AtspiRef>& roots, const XWindows& listing, double x, double y,
                            Deadline deadline) {
    std::optional<double> scale;
    const auto at_scale = [&] {
      if (!scale) scale = application_scale(*popup.pid, roots, deadline, &listing);
      return *scale;
    };
    for (const auto& window : windows) {
      if (window.profile->frame != ToolkitProfile::Frame::Screen) continue;
      const AtspiRef& w = window.ref;
      const bool search = window.profile->menu_popups == ToolkitProfile::MenuPopups::ShowingMenus;
      const auto menus = search ? atspi_->showing_menus_below(w, kMaxMenus, deadline) : std::nullopt;
      if (search && (!menus || menus->empty())) continue;
      const double s = at_scale();
      const Rect area = scaled(popup.frame, 1 / s);
      const int ix = static_cast<int>(std::floor(x / s));
      const int iy = static_cast<int>(std::floor(y / s));
      if (!search) {
        const auto menu = popup_below_bar(w, area, deadline);
        if (!menu) continue;
        return AtspiElement::object(pressed(hit_path(*menu, ix, iy, deadline), deadline), s, false);
      }
      for (auto menu = menus->rbegin(); menu != menus->rend(); ++menu) {
        const auto item = atspi_->child_at_point(*menu, ix, iy, deadline);
        if (!item || *item == *menu) continue;
        // A closed menu may still answer with where its items last were.
        const auto r = atspi_->extents(*item, deadline);
        if (!r || !has_area(*r) || !contains(*r, ix, iy) || !within(*r, area) || !shows(*item, deadline)) continue;
        auto path = hit_path(*item, ix, iy, deadline);
        path.insert(path.begin(), *menu);
        return AtspiElement::object(pressed(std::move(path), deadline), s, false);
      }
    }
    // A popup no menu bar opened (Qt's combo list) lies in its window's tree where it shows.
    const double s = at_scale();
    const auto ix = static_cast<int>(std::floor(x / s));
    const auto iy = static_cast<int>(std::floor(y / s));
    const auto shows_here = [&](const AtspiRef& r) { return shows(r, deadline); };
    if (const auto list =
            popups::list_filling(*atspi_, windows, scaled(popup.frame, 1 / s), ix, iy, shows_here, deadline)) {
      return AtspiElement::object(pressed(hit_path(*list, ix, iy, deadline), deadline), s, false);
    }
    return nullptr;
  }

  // The menu below an item of one of the window's menu bars (found a few levels down) that
  // lies where `area` is.
  std::optional<AtspiRef> popup_below_bar(const AtspiRef& window, const Rect& area, Deadline deadline) {
    const auto kids = [&](const AtspiRef& r) {
      return atspi_->children(r, deadline).value_or(std::vector<AtspiRef>{});
    };
    std::deque<std::pair<AtspiRef, int>> queue{{window, 0}};
    for (std::size_t visited = 0; !queue.empty() && visited < kMaxScan; ++visited) {
      const auto [node, depth] = queue.front();
      queue.pop_front();
      for (const auto& kid : kids(node)) {
        const auto role = atspi_->role(kid, deadline);
        if (role != ATSPI_ROLE_MENU_BAR) {
          if (depth < kMaxBarDepth) queue.emplace_back(kid, depth + 1);
          continue;
        }
        for (const auto& item : kids(kid)) {
          for (const auto& menu : kids(item)) {
            const auto menu_role = atspi_->role(menu, deadline);
            if (menu_role != ATSPI_ROLE_POPUP_MENU && menu_role != ATSPI_ROLE_MENU) continue;
            const auto r = atspi_->extents(menu, deadline);
            if (r && same_place(*r, area) && shows(menu, deadline)) return menu;
          }
        }
      }
    }
    return std::nullopt;
  }

  // The path from `frame` to the element at a point (toolkit units): the deepest element that
  // shows there and holds it. The toolkit's own hit test goes first; where it stops short
  // (GTK 3's notebook asks only its tabs, which have no place while they are hidden) the
  // children are looked at directly, and an answer that does not hold the point (Chromium's,
  // from a cache that lags a scroll) gives way to its nearest ancestor that does. `found`, when
  // given, receives where the last element lies as the path placed it.
  std::vector<AtspiRef> hit_path(const AtspiRef& frame, int x, int y, Deadline deadline, Rect* found = nullptr) {
    std::vector<AtspiRef> path{frame};
    std::optional<Rect> place;
    for (int round = 0; round < kMaxDescent && path.size() < static_cast<std::size_t>(kMaxDescent); ++round) {
      const std::size_t known = path.size();
      while (path.size() < static_cast<std::size_t>(kMaxDescent)) {
        if (!searched_below(path.back(), deadline)) break;
        const auto next = atspi_->child_at_point(path.back(), x, y, deadline);
        if (!next || *next == path.back() || std::find(path.begin(), path.end(), *next) != path.end()) break;
        path.push_back(*next);
      }
      if (path.size() > known || !place) place = holding_ancestor(path, x, y, deadline);
      Rect kid;
      auto below = child_holding(path.back(), place.value_or(Rect{}), x, y, kMaxPassThrough, deadline, kid);
      if (below.empty()) break;
      path.insert(path.end(), below.begin(), below.end());
      place = kid;
    }
    if (found != nullptr) *found = place.value_or(Rect{});
    return path;
  }

  // Whether what lies below `node` is searched from it: not below a menu that lists its
  // popup's items over its own title.
  bool searched_below(const AtspiRef& node, Deadline deadline) {
    return !profile(node.bus, deadline).menus_hold_items || atspi_->role(node, deadline) != ATSPI_ROLE_MENU;
  }

  // Trims `path` to its deepest element that shows and whose extents hold the point, going up
  // by the element's own parent where the path skipped levels (a stale answer may have left
  // the screen: its list is still there); answers those extents.
  std::optional<Rect> holding_ancestor(std::vector<AtspiRef>& path, int x, int y, Deadline deadline) {
    for (int up = 0; path.size() > 1 && up < kMaxDescent; ++up) {
      if (shows(path.back(), deadline)) {
        const auto r = atspi_->extents(path.back(), deadline);
        if (r && has_area(*r) && contains(*r, x, y)) return r;
      }
      const auto parent = parent_on(path, deadline);
      path.pop_back();
      if (parent && std::find(path.begin(), path.end(), *parent) == path.end()) path.push_back(*parent);
    }
    return path.size() == 1 ? atspi_->extents(path.back(), deadline) : std::nullopt;
  }

  // The topmost child of `node` that shows and holds the point, with the children of any
  // placeless element it passed through on the way (a showing element without extents of its
  // own); `found` receives its extents. Below a placeless element only what lies within
  // `place`, the extents of the nearest placed ancestor, counts: the rest belongs to a popup
  // that is not mapped. A toolkit that places children right only within their parent has
  // each placed within `place`.
  std::vector<AtspiRef> child_holding(const AtspiRef& node, const Rect& place, int x, int y, int passes,
                                      Deadline deadline, Rect& found, bool placeless = false) {
    const auto kids = atspi_->children(node, deadline).value_or(std::vector<AtspiRef>{});
    const ToolkitProfile& p = profile(node.bus, deadline);
    if (kids.size() > p.children_searched || !searched_below(node, deadline)) return {};
    for (auto kid = kids.rbegin(); kid != kids.rend(); ++kid) {
      const auto r = p.placed_in_parent && !placeless ? java::child_extents(*atspi_, *kid, place, deadline)
                                                      : atspi_->extents(*kid, deadline);
      if (!r) continue;
      // A tab whose page lies outside its own extents is passed through to the page.
      const bool tab = has_area(*r) && !contains(*r, x, y) && profile(kid->bus, deadline).tabs_hold_pages &&
                       atspi_->role(*kid, deadline) == ATSPI_ROLE_PAGE_TAB;
      if (has_area(*r) && !tab) {
        if (!contains(*r, x, y) || (placeless && !within(*r, place))) continue;
        if (!shows(*kid, deadline)) continue;
        found = *r;
        return {*kid};
      }
      if (passes <= 0 || !shows(*kid, deadline)) continue;
      auto below = child_holding(*kid, place, x, y, passes - 1, deadline, found, true);
      if (below.empty()) continue;
      below.insert(below.begin(), *kid);
      return below;
    }
    return {};
  }

  // The parent of the path's last element: the one before it when that lists it.
  std::optional<AtspiRef> parent_on(const std::vector<AtspiRef>& path, Deadline deadline) {
    if (path.size() >= 2) {
      const auto kids = atspi_->children(path[path.size() - 2], deadline).value_or(std::vector<AtspiRef>{});
      if (std::find(kids.begin(), kids.end(), path.back()) != kids.end()) return path[path.size() - 2];
    }
    return atspi_->parent(path.back(), deadline);
  }

  // A press on the text or glyph inside a control is a press of the control, and a press
  // into the viewport of an editable text (Qt's editor) one of the text. Where the toolkit's
  // hit test answers with a text leaf (Chromium's) the control may lie above the path.
  AtspiRef pressed(std::vector<AtspiRef> path, Deadline deadline) {
    popups::press_the_combo(*atspi_, path, deadline);
    const AtspiRef hit = path.back();
    const bool above = profile(hit.bus, deadline).pressed_above_path;
    for (int up = 0; up < kMaxPressUp && !path.empty(); ++up) {
      const auto role = atspi_->role(path.back(), deadline);
      if (!role) break;
      if (actionable(*role) || editable_text(path.back(), *role, deadline)) return path.back();
      if (!content(*role)) break;
      const auto parent = above || path.size() < 2 ? parent_on(path, deadline) : std::optional(path[path.size() - 2]);
      if (!parent) break;
      path.pop_back();
      if (path.empty() || path.back() != *parent) path.push_back(*parent);
    }
    return hit;
  }

  bool editable_text(const AtspiRef& r, std::uint32_t role, Deadline deadline) {
    if (role != ATSPI_ROLE_TEXT && role != ATSPI_ROLE_ENTRY && role != ATSPI_ROLE_DOCUMENT_TEXT &&
        role != ATSPI_ROLE_PASSWORD_TEXT && role != ATSPI_ROLE_TERMINAL) {
      return false;
    }
    const auto states = atspi_->states(r, deadline);
    return states && (*states & bit(ATSPI_STATE_EDITABLE)) != 0;
  }

  AxElementRef focused_element(const AtspiElement& scope, Deadline deadline) {
    std::vector<AtspiRef> roots;
    std::optional<WindowAtPoint> focused;
    if (scope.kind() == AtspiElement::Kind::Application) {
      roots = scope.refs();
    } else {
      // The X server names the window that has the keyboard: only its application may answer,
      // and one without a tree still answers with its process.
      focused = display_->focused_window();
      if (focused) {
        roots = roots_of(*focused->pid, deadline);
        if (roots.empty()) return AtspiElement::process(*focused->pid);
      } else {
        roots = atspi_->applications(deadline).value_or(std::vector<AtspiRef>{});
      }
    }
    // The toolkits mark the focused element only inside the active window.
    std::vector<AtspiRef> active;
    std::vector<AtspiRef> others;
    for (const auto& w : windows_of(roots, deadline)) {
      const auto states = atspi_->states(w, deadline);
      if (!states) continue;
      if ((*states & bit(ATSPI_STATE_ACTIVE)) != 0) {
        active.push_back(w);
      } else if ((*states & bit(ATSPI_STATE_SHOWING)) != 0) {
        others.push_back(w);
      }
    }
    active.insert(active.end(), others.begin(), others.end());
    for (const auto& w : active) {
      auto found = focused_in(w, deadline);
      if (!found) continue;
      if (!shows(*found, deadline)) break;
      return AtspiElement::object(std::move(*found), focused_placement(scope, w, focused, deadline), false);
    }
    // Its tree marks no focused element (a page drawn by another process, a window kept out of
    // the tree): the keys still go to that application.
    if (focused) return AtspiElement::process(*focused->pid);
    return nullptr;
  }

  // Where the focused element's window lies, by the one map of its application's windows.
  Placement focused_placement(const AtspiElement& scope, const AtspiRef& window,
                              const std::optional<WindowAtPoint>& focused, Deadline deadline) {
    const Placement fallback{scope.scale(), {}};
    if (focused) return placements_of(*focused->pid, {window}, fallback, deadline, nullptr, focused->window).front();
    if (scope.kind() == AtspiElement::Kind::Application) {
      return placements_of(scope.pid(), {window}, fallback, deadline).front();
    }
    return fallback;
  }

  // The focused element of a window: the deepest one marked focused, and of those the one that
  // takes text when one does (Qt marks a page's tab and its editor at once).
  std::optional<AtspiRef> focused_in(const AtspiRef& window, Deadline deadline) {
    auto answer =
        profile(window.bus, deadline).searchable ? atspi_->focused_below(window, kMaxFocused, deadline) : std::nullopt;
    if (answer) {
      // The toolkit's search answers in tree order, an element before what it holds.
      if (answer->size() <= 1) return answer->empty() ? std::nullopt : std::optional<AtspiRef>(answer->front());
      std::vector<std::pair<AtspiRef, std::size_t>> found;
      for (auto& r : *answer) found.emplace_back(std::move(r), found.size());
      return deepest_focused(std::move(found), deadline);
    }
    // Without the Collection interface: a search of what is showing, breadth first, so what
    // is found later lies deeper.
    std::vector<std::pair<AtspiRef, std::size_t>> found;
    std::deque<std::pair<AtspiRef, std::size_t>> queue{{window, 0}};
    std::size_t visited = 0;
    while (!queue.empty() && visited < kMaxFocusSearch && found.size() < static_cast<std::size_t>(kMaxFocused)) {
      auto [node, depth] = std::move(queue.front());
      queue.pop_front();
      ++visited;
      const auto states = atspi_->states(node, deadline);
      if (!states) {
        if (std::chrono::steady_clock::now() >= deadline) break;
        continue;
      }
      if (!shows(node, states, deadline)) continue;
      for (auto& kid : atspi_->children(node, deadline).value_or(std::vector<AtspiRef>{})) {
        queue.emplace_back(std::move(kid), depth + 1);
      }
      if ((*states & bit(ATSPI_STATE_FOCUSED)) != 0) found.emplace_back(std::move(node), depth);
    }
    return deepest_focused(std::move(found), deadline);
  }

  // Of elements marked focused, each with its depth (or its place in tree order): the deepest
  // one that takes text, else the deepest.
  std::optional<AtspiRef> deepest_focused(std::vector<std::pair<AtspiRef, std::size_t>> found, Deadline deadline) {
    if (found.empty()) return std::nullopt;
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (found.size() > 1) {
      for (const auto& [r, depth] : found) {
        const auto states = atspi_->states(r, deadline);
        if (states && (*states & bit(ATSPI_STATE_EDITABLE)) != 0) return r;
      }
    }
    return found.front().first;
  }

  AxValue application_attribute(const AtspiElement& e, std::string_view name, Deadline deadline) {
    if (name == ax::kRole) return std::string("AXApplication");
    if (name == ax::kTitle) {
      auto title = atspi_->text(e.ref(), "Name", deadline);
      if (title && !title->empty()) return std::move(*title);
      return {};
    }
    if (name == ax::kWindows || name == ax::kChildren) {
      auto windows = showing_only(windows_of(e.refs(), deadline), deadline);
      auto showing = showing_in(windows, deadline);
      const auto placements = placements_of(e.pid(), windows, Placement{e.scale(), {}}, deadline);
      std::vector<AxElementRef> out;
      out.reserve(windows.size());
      for (std::size_t i = 0; i < windows.size(); ++i) {
        out.push_back(AtspiElement::object(std::move(windows[i]), placements[i], true, showing));
      }
      return out;
    }
    if (name == ax::kFocusedUIElement) {
      if (auto focused = focused_element(e, deadline)) return focused;
    }
    return {};
  }

  std::optional<std::string> label(const AtspiElement& e, std::string_view name, Deadline deadline) {
    // AT-SPI has no missing name, only an empty one; an empty name is no title, so the
    // description can stand in.
    auto text = atspi_->text(e.ref(), name == ax::kTitle ? "Name" : "Description", deadline);
    // Mousepad's menu items pad their names with spaces, which are no part of the name.
    if (text) text->erase(text->find_last_not_of(" \t") + 1);
    if (text && !text->empty()) return text;
    return std::nullopt;
  }

  // Whether the walk keeps this listed element, from what is remembered of it.
  bool kept_by_the_walk(const AtspiElement& e, Deadline deadline) {
    const auto role = e.role(*atspi_, deadline);
    if (!role) return false;
    auto title = label(e, ax::kTitle, deadline);
    if (!title) title = label(e, ax::kDescription, deadline);
    return semantic_is_sensitive(ax_role_name(*role), ax_subrole_name(*role), title);
  }

  AxValue object_attribute(const AtspiElement& e, std::string_view name, Deadline deadline) {
    if (name == ax::kRole) {
      const auto role = e.role(*atspi_, deadline);
      if (!role) return {};
      // The walk's elements count only when sensitive, which no row's role makes them.
      if (!e.listed() && profile(e.ref().bus, deadline).list_rows_are_labels) {
        return ax_role_name(java::role(*atspi_, e.ref(), *role, deadline));
      }
      return ax_role_name(*role);
    }
    if (name == ax::kSubrole) {
      const auto role = e.role(*atspi_, deadline);
      if (!role) return {};
      if (auto subrole = ax_subrole_name(*role)) return std::move(*subrole);
      return {};
    }
    if (name == ax::kTitle || name == ax::kDescription) {
      if (auto text = label(e, name, deadline)) return std::move(*text);
      return {};
    }
    if (name == ax::kPosition || name == ax::kSize) {
      if (e.listed() && !kept_by_the_walk(e, deadline)) return {};
      // Bounds need both, so one of them answers for the placement.
      if (e.listed() && name == ax::kPosition && !placed(e.ref(), deadline)) return {};
      const auto extents = e.extents(*atspi_, deadline);
      if (!extents) return {};
      if (name == ax::kPosition) return AxPoint{extents->x, extents->y};
      return AxSize{extents->width, extents->height};
    }
    if (name == ax::kChildren) {
      auto kids = atspi_->children(e.ref(), deadline);
      if (!kids) return {};
      if (const auto& known = e.showing()) {
        std::erase_if(*kids, [&](const AtspiRef& r) { return known->count(r.bus + r.path) == 0; });
      } else {
        *kids = showing_only(std::move(*kids), deadline);
      }
      remember_parent(e.ref(), *kids);
      return as_elements(std::move(*kids), e.placement(), e.showing());
    }
    return {};
  }

  void remember_parent(const AtspiRef& parent, const std::vector<AtspiRef>& kids) {
    const std::lock_guard lock(parents_mutex_);
    if (parents_.size() + kids.size() > kMaxParents) parents_.clear();
    for (const auto& kid : kids) parents_.insert_or_assign(kid.bus + kid.path, parent);
  }

  std::optional<AtspiRef> listed_parent(const AtspiRef& ref) {
    const std::lock_guard lock(parents_mutex_);
    const auto found = parents_.find(ref.bus + ref.path);
    if (found == parents_.end()) return std::nullopt;
    return found->second;
  }

  // Whether a listed element is where it says. Qt keeps showing what its closed popups hold
  // (a combo's list has no extents, its items popup-relative ones): below an element without
  // a place of its own, only what lies within the nearest placed ancestor is on the screen.
  bool placed(const AtspiRef& ref, Deadline deadline) {
    if (!profile(ref.bus, deadline).closed_popups_show) return true;
    bool placeless = false;
    auto at = listed_parent(ref);
    for (int depth = 0; at && depth < kMaxDescent; ++depth) {
      const auto r = atspi_->extents(*at, deadline);
      if (r && has_area(*r)) {
        if (!placeless) return true;
        const auto own = atspi_->extents(ref, deadline);
        return own && within(*own, *r);
      }
      placeless = true;
      at = listed_parent(*at);
    }
    return true;
  }

  std::shared_ptr<CaptureDisplay> display_;
  std::shared_ptr<Atspi> atspi_;
  std::mutex parents_mutex_;
  std::map<std::string, AtspiRef> parents_;  // listed element → its parent
};

}  // namespace

std::shared_ptr<Accessibility> make_accessibility(std::shared_ptr<CaptureDisplay> display,
                                                  std::shared_ptr<Atspi> atspi) {
  return std::make_shared<AtspiAccessibility>(std::move(display), std::move(atspi));
}

}  // namespace capture_macos::x11
