#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "capture_macos/backend.hpp"

namespace capture_macos::x11 {

// An object on the accessibility bus: the connection that serves it and its path.
struct AtspiRef {
  std::string bus;
  std::string path;
  friend bool operator==(const AtspiRef&, const AtspiRef&) = default;
};

// A client of the AT-SPI 2 accessibility bus, spoken to directly over D-Bus: every call is
// bounded by its deadline and may come from any thread. Toolkits without a bulk read (GTK 3
// serves no cache) would cost a call per element and attribute on every step, so what does
// not change without the toolkit saying so is remembered between lookups: an element's role,
// name, description and children, each forgotten when the toolkit announces a change of that
// element. States and geometry are always asked afresh: GTK 3 announces neither a page of a
// stack that stops showing nor a window that moves. Nor does it announce every change of
// children, so a reader checks the remembered children against what shows (forget_children).
class Atspi {
 public:
  Atspi();
  ~Atspi();
  Atspi(const Atspi&) = delete;
  Atspi& operator=(const Atspi&) = delete;

  // The bus is reachable and accessibility is switched on for the session.
  bool enabled(Deadline deadline);
  // Sets the session's accessibility switch, which toolkits follow; whether the bus took it.
  bool set_enabled(bool on, Deadline deadline);

  // D-Bus calls made so far, on both buses.
  [[nodiscard]] std::uint64_t calls() const { return calls_.load(std::memory_order_relaxed); }
  // The connections whose process or toolkit is remembered: each until it leaves the bus.
  [[nodiscard]] std::size_t connections_known() const;

  std::optional<std::vector<AtspiRef>> applications(Deadline deadline);
  std::optional<std::int32_t> pid(const std::string& bus, Deadline deadline);
  // The toolkit that serves that connection, as its Application interface names it (its
  // ToolkitName and Version); nothing while it does not answer, asked again next time.
  struct Toolkit {
    std::string name;
    std::string version;
  };
  std::optional<Toolkit> toolkit(const std::string& bus, Deadline deadline);
  std::optional<std::uint32_t> role(const AtspiRef& ref, Deadline deadline);
  // "Name" or "Description".
  std::optional<std::string> text(const AtspiRef& ref, const char* property, Deadline deadline);
  // Screen coordinates, in the toolkit's units; nothing at AT-SPI's off-screen position.
  std::optional<Rect> extents(const AtspiRef& ref, Deadline deadline);
  // Relative to the element's parent, in the toolkit's units.
  std::optional<Rect> extents_in_parent(const AtspiRef& ref, Deadline deadline);
  std::optional<std::vector<AtspiRef>> children(const AtspiRef& ref, Deadline deadline);
  std::optional<AtspiRef> parent(const AtspiRef& ref, Deadline deadline);
  // Forgets the remembered children of `ref`, found stale.
  void forget_children(const AtspiRef& ref);
  // The windows of an application root, read afresh: not every toolkit announces new ones.
  std::optional<std::vector<AtspiRef>> windows(const AtspiRef& root, Deadline deadline);
  std::optional<AtspiRef> child_at_point(const AtspiRef& ref, int x, int y, Deadline deadline);
  std::optional<std::uint64_t> states(const AtspiRef& ref, Deadline deadline);
  // The first element below `ref` in the focused state, as the toolkit itself finds it;
  // nothing when the toolkit cannot search (no Collection interface) or did not answer.
  std::optional<std::optional<AtspiRef>> focused_below(const AtspiRef& ref, Deadline deadline);
  // Up to `limit` of them, in the toolkit's tree order.
  std::optional<std::vector<AtspiRef>> focused_below(const AtspiRef& ref, std::int32_t limit, Deadline deadline);
  // Up to `limit` elements below `ref` that show, in one search of the toolkit's own.
  std::optional<std::vector<AtspiRef>> showing_below(const AtspiRef& ref, std::int32_t limit, Deadline deadline);
  // Up to `limit` menus below `ref` that show (a menu bar's menus among them, open or not).
  std::optional<std::vector<AtspiRef>> showing_menus_below(const AtspiRef& ref, std::int32_t limit, Deadline deadline);
  // The same search for the VISIBLE state, which is what window-relative toolkits mark.
  std::optional<std::vector<AtspiRef>> visible_below(const AtspiRef& ref, std::int32_t limit, Deadline deadline);

 private:
  struct Impl;
  std::atomic<std::uint64_t> calls_{0};
  std::unique_ptr<Impl> impl_;
};

// Where a toolkit's coordinates land on the screen: screen = toolkit × scale + origin. The
// origin is the screen position of the window's own origin for toolkits that report extents
// relative to their window, and 0 for those that report screen coordinates.
struct Placement {
  double scale = 1.0;
  Point origin{};
  // False for a window-relative toolkit's window that no X window is: its elements have no
  // place on the screen.
  bool known = true;
  friend bool operator==(const Placement&, const Placement&) = default;
};

// An accessibility element of the X11 backend: the system as a whole, one application
// (every accessibility connection of one process), one object of the bus, or the process
// that owns a window without an accessibility tree.
//
// `scale` is how many screen pixels one unit of the toolkit's coordinates covers (GTK under
// GDK_SCALE reports in its own units). A `listed` object came from a list of children, which
// only the walk for sensitive areas reads: its frame is asked for only when its role and
// names make it sensitive, as no other one is kept. `showing`, when known, holds what showed
// of its window when the walk began (identities), so that its children need no state reads.
class AtspiElement final : public AxElement {
 public:
  enum class Kind : std::uint8_t { SystemWide, Application, Object, Process };

  static AxElementRef system_wide();
  using Showing = std::shared_ptr<const std::set<std::string>>;

  static AxElementRef application(std::int32_t pid, std::vector<AtspiRef> roots, double scale);
  static AxElementRef object(AtspiRef ref, double scale, bool listed, Showing showing = nullptr);
  static AxElementRef object(AtspiRef ref, const Placement& placement, bool listed, Showing showing = nullptr);
  static AxElementRef process(std::int32_t pid);

  AtspiElement(Kind kind, std::int32_t pid, std::vector<AtspiRef> refs, Placement placement, bool listed,
               Showing showing)
      : kind_(kind),
        pid_(pid),
        refs_(std::move(refs)),
        placement_(placement),
        listed_(listed),
        showing_(std::move(showing)) {}

  [[nodiscard]] std::string identity() const override;
  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::int32_t pid() const { return pid_; }
  [[nodiscard]] const std::vector<AtspiRef>& refs() const { return refs_; }
  [[nodiscard]] const AtspiRef& ref() const { return refs_.front(); }
  [[nodiscard]] double scale() const { return placement_.scale; }
  [[nodiscard]] const Placement& placement() const { return placement_; }
  [[nodiscard]] bool listed() const { return listed_; }
  [[nodiscard]] const Showing& showing() const { return showing_; }

  // One handle serves one lookup, which reads the role and the extents more than once.
  std::optional<std::uint32_t> role(Atspi& atspi, Deadline deadline) const;
  // Screen coordinates.
  std::optional<Rect> extents(Atspi& atspi, Deadline deadline) const;

 private:
  Kind kind_;
  std::int32_t pid_;
  std::vector<AtspiRef> refs_;
  Placement placement_;
  bool listed_;
  Showing showing_;
  mutable std::mutex mutex_;
  mutable std::optional<std::optional<std::uint32_t>> role_;
  mutable std::optional<std::optional<Rect>> extents_;
};

// The AX role and subrole names of an AT-SPI role.
std::string ax_role_name(std::uint32_t atspi_role);
std::optional<std::string> ax_subrole_name(std::uint32_t atspi_role);

}  // namespace capture_macos::x11
