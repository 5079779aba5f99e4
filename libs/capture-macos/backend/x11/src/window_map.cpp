#include "window_map.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <tuple>

namespace capture_macos::x11 {
namespace {

// Whether a size lies between a client window's and its manager frame's (the title bar,
// borders and any invisible resize borders), within a tolerance.
bool sized_between(const Rect& r, const Rect& client, const Rect& frame, double tolerance) {
  return r.width >= client.width - tolerance && r.height >= client.height - tolerance &&
         r.width <= std::max(frame.width, client.width) + tolerance &&
         r.height <= std::max(frame.height, client.height) + tolerance;
}

// How near an accessible window's frame is to an X window's, the sum of their edges' distances.
double distance(const Rect& a, const Rect& b) {
  return std::fabs(a.x - b.x) + std::fabs(a.y - b.y) + std::fabs(a.x + a.width - b.x - b.width) +
         std::fabs(a.y + a.height - b.y - b.height);
}

}  // namespace

bool same_place(const Rect& a, const Rect& b) {
  return std::fabs(a.x - b.x) <= 1 && std::fabs(a.y - b.y) <= 1 && std::fabs(a.width - b.width) <= 1 &&
         std::fabs(a.height - b.height) <= 1;
}

bool within(const Rect& inner, const Rect& outer) {
  return inner.x >= outer.x - 1 && inner.y >= outer.y - 1 && inner.x + inner.width <= outer.x + outer.width + 1 &&
         inner.y + inner.height <= outer.y + outer.height + 1;
}

Rect scaled(const Rect& r, double s) { return Rect{r.x * s, r.y * s, r.width * s, r.height * s}; }

// Whether (and how) an accessible window is that X window. Toolkits that know where their
// window is report it where the window manager put it, though some (GTK 3) report the client
// with the manager's decorations (kwin's title bar above the client), and under a scale the
// manager's frame shifts the client by unscaled pixels: so after an exact place, a frame as
// large as the client and no larger than the manager's, lying within the manager's frame. A
// window-relative toolkit (GTK 4) reports its window at 0,0 and its widget may sit inside
// equal margins of its X window (the resize borders it draws where the manager takes no frame
// extents); the window's origin on the screen is the X frame's past those margins. Its windows
// of one size all match: the title and ACTIVE tell them apart. A toolkit whose windows have no
// extents (Java's) gives its content's, which fills the X window's client.
std::optional<Match> match(const AccessibleWindow& a, const WindowAtPoint& x) {
  constexpr std::array<double, 3> kScales{1.0, 2.0, 3.0};
  const Rect& accessible = a.extents;
  if (a.profile->frame == ToolkitProfile::Frame::Window) {
    if (std::fabs(accessible.x) > 1 || std::fabs(accessible.y) > 1) return std::nullopt;
    for (const double s : kScales) {
      const double mx = x.frame.width - accessible.width * s;
      const double my = x.frame.height - accessible.height * s;
      if (mx < -s || my < -s || mx > 64 * s || my > 64 * s || std::fabs(mx - my) > s + 1) continue;
      return Match{0, std::fabs(mx) + std::fabs(my),
                   Placement{s, Point{x.frame.x + std::max(mx, 0.0) / 2, x.frame.y + std::max(my, 0.0) / 2}}};
    }
    return std::nullopt;
  }
  if (a.profile->frame == ToolkitProfile::Frame::Content) {
    // Its content's place may be stale (at 0,0 for a while after it showed): only its size
    // tells, and the X window where it lies.
    for (const double s : kScales) {
      const double dw = std::fabs(accessible.width * s - x.frame.width);
      const double dh = std::fabs(accessible.height * s - x.frame.height);
      if (dw > s || dh > s) continue;
      return Match{0, dw + dh, Placement{s, Point{x.frame.x - accessible.x * s, x.frame.y - accessible.y * s}}};
    }
    return std::nullopt;
  }
  for (const double s : kScales) {
    const Rect r = scaled(accessible, s);
    if (same_place(r, x.frame)) return Match{0, distance(r, x.frame), Placement{s, {}}};
  }
  for (const double s : kScales) {
    const Rect r = scaled(accessible, s);
    const Rect around{x.outer.x - 2 * s, x.outer.y - 2 * s, x.outer.width + 4 * s, x.outer.height + 4 * s};
    if (sized_between(r, x.frame, x.outer, s) && within(r, around)) {
      return Match{1, distance(r, x.frame), Placement{s, {}}};
    }
  }
  return std::nullopt;
}

// The one map of an application's accessible windows to its X windows: for each accessible
// window the X window it is, with its placement. The best match wins (exact before within
// the decorations, then the nearest); equal ones are told apart by the title and by ACTIVE
// against the X server's focus, never by the order of either list: what stays equal is
// matched to nothing.
WindowMap map_windows(const std::vector<AccessibleWindow>& as, const std::vector<WindowAtPoint>& xs, ::Window focused) {
  struct Pair {
    std::size_t a;
    std::size_t x;
    Match m;
    std::tuple<int, long, bool, bool> key;
  };
  std::vector<Pair> pairs;
  for (std::size_t i = 0; i < as.size(); ++i) {
    for (std::size_t j = 0; j < xs.size(); ++j) {
      const auto m = match(as[i], xs[j]);
      if (!m) continue;
      const bool titled = !as[i].name.empty() && as[i].name == xs[j].title;
      const bool active = as[i].active == (focused != None && xs[j].window == focused);
      pairs.push_back(Pair{i, j, *m, {m->rank, std::lround(m->distance), !titled, !active}});
    }
  }
  std::sort(pairs.begin(), pairs.end(), [](const Pair& l, const Pair& r) { return l.key < r.key; });
  WindowMap out(as.size());
  std::vector<bool> a_done(as.size(), false);
  std::vector<bool> x_done(xs.size(), false);
  for (std::size_t begin = 0; begin < pairs.size();) {
    std::size_t end = begin;
    while (end < pairs.size() && pairs[end].key == pairs[begin].key) ++end;
    std::vector<const Pair*> open;
    for (std::size_t k = begin; k < end; ++k) {
      if (!a_done[pairs[k].a] && !x_done[pairs[k].x]) open.push_back(&pairs[k]);
    }
    for (const Pair* p : open) {
      const auto same_a = std::count_if(open.begin(), open.end(), [&](const Pair* q) { return q->a == p->a; });
      const auto same_x = std::count_if(open.begin(), open.end(), [&](const Pair* q) { return q->x == p->x; });
      if (same_a == 1 && same_x == 1) out[p->a] = std::pair{p->x, p->m.placement};
    }
    // Whatever took part, matched or left ambiguous, is settled.
    for (const Pair* p : open) {
      a_done[p->a] = true;
      x_done[p->x] = true;
    }
    begin = end;
  }
  return out;
}

}  // namespace capture_macos::x11
