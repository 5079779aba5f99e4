#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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
// bounded by its deadline and may come from any thread. It keeps no copy of any tree; the
// only thing remembered is which process a bus connection belongs to, which cannot change.
class Atspi {
 public:
  Atspi();
  ~Atspi();
  Atspi(const Atspi&) = delete;
  Atspi& operator=(const Atspi&) = delete;

  // The bus is reachable and accessibility is switched on for the session.
  bool enabled(Deadline deadline);

  std::optional<std::vector<AtspiRef>> applications(Deadline deadline);
  std::optional<std::int32_t> pid(const std::string& bus, Deadline deadline);
  std::optional<std::uint32_t> role(const AtspiRef& ref, Deadline deadline);
  // "Name" or "Description".
  std::optional<std::string> text(const AtspiRef& ref, const char* property, Deadline deadline);
  std::optional<Rect> extents(const AtspiRef& ref, Deadline deadline);  // screen coordinates
  std::optional<std::vector<AtspiRef>> children(const AtspiRef& ref, Deadline deadline);
  std::optional<AtspiRef> child_at_point(const AtspiRef& ref, int x, int y, Deadline deadline);
  std::optional<std::uint64_t> states(const AtspiRef& ref, Deadline deadline);
  // The first element below `ref` in the focused state, as the toolkit itself finds it;
  // nothing when the toolkit cannot search (no Collection interface) or did not answer.
  std::optional<std::optional<AtspiRef>> focused_below(const AtspiRef& ref, Deadline deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An accessibility element of the X11 backend: the system as a whole, one application
// (every accessibility connection of one process), or one object of the bus.
class AtspiElement final : public AxElement {
 public:
  enum class Kind : std::uint8_t { SystemWide, Application, Object };

  static AxElementRef system_wide();
  static AxElementRef application(std::int32_t pid, std::vector<AtspiRef> roots);
  static AxElementRef object(AtspiRef ref);

  AtspiElement(Kind kind, std::int32_t pid, std::vector<AtspiRef> refs)
      : kind_(kind), pid_(pid), refs_(std::move(refs)) {}

  [[nodiscard]] std::string identity() const override;
  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::int32_t pid() const { return pid_; }
  [[nodiscard]] const std::vector<AtspiRef>& refs() const { return refs_; }
  [[nodiscard]] const AtspiRef& ref() const { return refs_.front(); }

  // One handle serves one lookup, which reads the role and the extents more than once.
  std::optional<std::uint32_t> role(Atspi& atspi, Deadline deadline) const;
  std::optional<Rect> extents(Atspi& atspi, Deadline deadline) const;

 private:
  Kind kind_;
  std::int32_t pid_;
  std::vector<AtspiRef> refs_;
  mutable std::mutex mutex_;
  mutable std::optional<std::optional<std::uint32_t>> role_;
  mutable std::optional<std::optional<Rect>> extents_;
};

// The AX role and subrole names of an AT-SPI role.
std::string ax_role_name(std::uint32_t atspi_role);
std::optional<std::string> ax_subrole_name(std::uint32_t atspi_role);

}  // namespace capture_macos::x11
