#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "capture_macos/backend/deadline.hpp"

namespace capture_macos {

// An accessibility element, owned by the backend that handed it out. Two handles of one
// element have the same identity, whichever call produced them.
class AxElement {
 public:
  virtual ~AxElement() = default;
  [[nodiscard]] virtual std::string identity() const = 0;
};
using AxElementRef = std::shared_ptr<const AxElement>;

struct AxPoint {
  double x = 0;
  double y = 0;
};
struct AxSize {
  double width = 0;
  double height = 0;
};
// A value of a type the layer does not read (a number, another kind of geometry value).
struct AxOtherValue {};

// An attribute's value; monostate when the call failed or the attribute has no value.
using AxValue =
    std::variant<std::monostate, std::string, AxPoint, AxSize, AxElementRef, std::vector<AxElementRef>, AxOtherValue>;

// Attribute names the layer asks for; a backend maps them onto its own tree.
namespace ax {
inline constexpr std::string_view kRole = "AXRole";
inline constexpr std::string_view kSubrole = "AXSubrole";
inline constexpr std::string_view kTitle = "AXTitle";
inline constexpr std::string_view kDescription = "AXDescription";
inline constexpr std::string_view kPosition = "AXPosition";                  // AxPoint, global points
inline constexpr std::string_view kSize = "AXSize";                          // AxSize, points
inline constexpr std::string_view kWindows = "AXWindows";                    // element list
inline constexpr std::string_view kChildren = "AXChildren";                  // element list
inline constexpr std::string_view kFocusedUIElement = "AXFocusedUIElement";  // element
// The subrole of a password field.
inline constexpr std::string_view kSecureTextFieldSubrole = "AXSecureTextField";
}  // namespace ax

// The accessibility element tree. Whether it may be read at all is a permission check
// (Permissions::accessibility_trusted), asked before a lookup.
class Accessibility {
 public:
  virtual ~Accessibility() = default;

  virtual AxElementRef system_wide_element(Deadline deadline) = 0;
  virtual AxElementRef application_element(std::int32_t pid, Deadline deadline) = 0;
  virtual AxElementRef element_at_position(const AxElementRef& system_wide, float x, float y, Deadline deadline) = 0;
  virtual AxValue attribute(const AxElementRef& element, std::string_view name, Deadline deadline) = 0;
  virtual std::optional<std::int32_t> element_pid(const AxElementRef& element, Deadline deadline) = 0;
};

}  // namespace capture_macos
