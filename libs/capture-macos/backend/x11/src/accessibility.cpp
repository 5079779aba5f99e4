#include <atspi/atspi-constants.h>

#include <cmath>
#include <deque>
#include <vector>

#include "services.hpp"

namespace capture_macos::x11 {
namespace {

constexpr std::uint64_t bit(AtspiStateType state) { return std::uint64_t{1} << state; }

// How far element lookups go before they give up: a toolkit that answers a point with the
// object itself, or a focus search through a tree without the Collection interface.
constexpr int kMaxDescent = 64;
constexpr std::size_t kMaxFocusSearch = 512;

bool contains(const Rect& r, double x, double y) {
  return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
}

bool same_place(const Rect& a, const Rect& b) {
  return std::fabs(a.x - b.x) <= 1 && std::fabs(a.y - b.y) <= 1 && std::fabs(a.width - b.width) <= 1 &&
         std::fabs(a.height - b.height) <= 1;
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
    return AtspiElement::application(pid, std::move(roots));
  }

  AxElementRef element_at_position(const AxElementRef& scope, float fx, float fy, Deadline deadline) override {
    const auto* e = as_element(scope);
    if (e == nullptr || e->kind() == AtspiElement::Kind::Object) return nullptr;
    const double x = fx;
    const double y = fy;

    std::optional<WindowAtPoint> under;
    std::vector<AtspiRef> roots;
    if (e->kind() == AtspiElement::Kind::Application) {
      roots = e->refs();
    } else {
      // The accessibility tree does not know which window is on top; the X server does.
      under = display_->window_at(x, y);
      if (under && under->pid) roots = roots_of(*under->pid, deadline);
      if (roots.empty()) roots = atspi_->applications(deadline).value_or(std::vector<AtspiRef>{});
    }

    std::optional<AtspiRef> frame;
    bool exact = false;
    for (const auto& root : roots) {
      for (const auto& candidate : atspi_->children(root, deadline).value_or(std::vector<AtspiRef>{})) {
        const auto extents = atspi_->extents(candidate, deadline);
        if (!extents || !contains(*extents, x, y)) continue;
        const auto states = atspi_->states(candidate, deadline);
        if (states && (*states & bit(ATSPI_STATE_SHOWING)) == 0) continue;
        // Several windows of one application may overlap there: the one the X server has on
        // top is the one whose frame matches.
        exact = under && same_place(*extents, under->frame);
        if (exact || !frame) frame = candidate;
        if (exact) break;
      }
      if (exact) break;
    }
    if (!frame) return nullptr;

    AtspiRef current = *frame;
    const int ix = static_cast<int>(std::floor(x));
    const int iy = static_cast<int>(std::floor(y));
    for (int depth = 0; depth < kMaxDescent; ++depth) {
      const auto next = atspi_->child_at_point(current, ix, iy, deadline);
      if (!next || *next == current) break;
      current = *next;
    }
    return AtspiElement::object(std::move(current));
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
    }
    return {};
  }

  std::optional<std::int32_t> element_pid(const AxElementRef& element, Deadline deadline) override {
    const auto* e = as_element(element);
    if (e == nullptr) return std::nullopt;
    switch (e->kind()) {
      case AtspiElement::Kind::SystemWide: return std::nullopt;
      case AtspiElement::Kind::Application: return e->pid();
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

  std::vector<AtspiRef> windows_of(const std::vector<AtspiRef>& roots, Deadline deadline) {
    std::vector<AtspiRef> out;
    for (const auto& root : roots) {
      auto kids = atspi_->children(root, deadline).value_or(std::vector<AtspiRef>{});
      out.insert(out.end(), kids.begin(), kids.end());
    }
    return out;
  }

  static std::vector<AxElementRef> as_elements(std::vector<AtspiRef> refs) {
    std::vector<AxElementRef> out;
    out.reserve(refs.size());
    for (auto& r : refs) out.push_back(AtspiElement::object(std::move(r)));
    return out;
  }

  AxElementRef focused_element(const AtspiElement& scope, Deadline deadline) {
    std::vector<AtspiRef> roots;
    if (scope.kind() == AtspiElement::Kind::Application) {
      roots = scope.refs();
    } else {
      const auto focused = display_->focused_window();
      if (focused && focused->pid) roots = roots_of(*focused->pid, deadline);
      if (roots.empty()) roots = atspi_->applications(deadline).value_or(std::vector<AtspiRef>{});
    }
    // The toolkits mark the focused element only inside the active window.
    std::vector<AtspiRef> active;
    std::vector<AtspiRef> showing;
    for (const auto& w : windows_of(roots, deadline)) {
      const auto states = atspi_->states(w, deadline);
      if (!states) continue;
      if ((*states & bit(ATSPI_STATE_ACTIVE)) != 0) {
        active.push_back(w);
      } else if ((*states & bit(ATSPI_STATE_SHOWING)) != 0) {
        showing.push_back(w);
      }
    }
    active.insert(active.end(), showing.begin(), showing.end());
    for (const auto& w : active) {
      if (auto found = focused_in(w, deadline)) return AtspiElement::object(std::move(*found));
    }
    return nullptr;
  }

  std::optional<AtspiRef> focused_in(const AtspiRef& window, Deadline deadline) {
    if (auto answer = atspi_->focused_below(window, deadline)) return *answer;
    // Without the Collection interface: a search of what is showing, breadth first.
    std::deque<AtspiRef> queue{window};
    std::size_t visited = 0;
    while (!queue.empty() && visited < kMaxFocusSearch) {
      AtspiRef node = std::move(queue.front());
      queue.pop_front();
      ++visited;
      const auto states = atspi_->states(node, deadline);
      if (!states) {
        if (std::chrono::steady_clock::now() >= deadline) break;
        continue;
      }
      if ((*states & bit(ATSPI_STATE_FOCUSED)) != 0) return node;
      if ((*states & bit(ATSPI_STATE_SHOWING)) == 0) continue;
      for (auto& kid : atspi_->children(node, deadline).value_or(std::vector<AtspiRef>{})) {
        queue.push_back(std::move(kid));
      }
    }
    return std::nullopt;
  }

  AxValue application_attribute(const AtspiElement& e, std::string_view name, Deadline deadline) {
    if (name == ax::kRole) return std::string("AXApplication");
    if (name == ax::kTitle) {
      auto title = atspi_->text(e.ref(), "Name", deadline);
      if (title && !title->empty()) return std::move(*title);
      return {};
    }
    if (name == ax::kWindows || name == ax::kChildren) {
      return as_elements(windows_of(e.refs(), deadline));
    }
    if (name == ax::kFocusedUIElement) {
      if (auto focused = focused_element(e, deadline)) return focused;
    }
    return {};
  }

  AxValue object_attribute(const AtspiElement& e, std::string_view name, Deadline deadline) {
    if (name == ax::kRole) {
      const auto role = e.role(*atspi_, deadline);
      if (!role) return {};
      return ax_role_name(*role);
    }
    if (name == ax::kSubrole) {
      const auto role = e.role(*atspi_, deadline);
      if (!role) return {};
      if (auto subrole = ax_subrole_name(*role)) return std::move(*subrole);
      return {};
    }
    if (name == ax::kTitle || name == ax::kDescription) {
      // AT-SPI has no missing name, only an empty one; an empty name is no title, so the
      // description can stand in.
      auto text = atspi_->text(e.ref(), name == ax::kTitle ? "Name" : "Description", deadline);
      if (text && !text->empty()) return std::move(*text);
      return {};
    }
    if (name == ax::kPosition || name == ax::kSize) {
      const auto extents = e.extents(*atspi_, deadline);
      if (!extents) return {};
      if (name == ax::kPosition) return AxPoint{extents->x, extents->y};
      return AxSize{extents->width, extents->height};
    }
    if (name == ax::kChildren) {
      auto kids = atspi_->children(e.ref(), deadline);
      if (!kids) return {};
      return as_elements(std::move(*kids));
    }
    return {};
  }

  std::shared_ptr<CaptureDisplay> display_;
  std::shared_ptr<Atspi> atspi_;
};

}  // namespace

std::shared_ptr<Accessibility> make_accessibility(std::shared_ptr<CaptureDisplay> display,
                                                  std::shared_ptr<Atspi> atspi) {
  return std::make_shared<AtspiAccessibility>(std::move(display), std::move(atspi));
}

}  // namespace capture_macos::x11
