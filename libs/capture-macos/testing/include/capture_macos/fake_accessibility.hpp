#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture_macos/backend/accessibility.hpp"
#include "capture_macos/geometry.hpp"

namespace capture_macos::fake {

using std::chrono::milliseconds;

// One element of the scripted accessibility tree. Lists hold element keys; a key that names
// no element comes out as a null handle.
struct FakeElement {
  std::optional<std::int32_t> pid;
  std::optional<std::string> role;
  std::optional<std::string> subrole;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<Rect> frame;  // answers AXPosition and AXSize
  std::vector<std::string> windows;
  std::vector<std::string> children;
  // Answers that win over the fields above, e.g. AxOtherValue for a wrongly typed value or
  // monostate for a failing call.
  std::map<std::string, AxValue, std::less<>> overrides;
  // Every call on this element takes this long (a busy application), within the deadline.
  milliseconds delay{0};
};

// One accessibility call: the element's key ("" for none) and what was asked: an
// attribute name, or "pid", "position", "application", "system-wide".
struct AxCall {
  std::string element;
  std::string what;
  Deadline deadline;
};

// A scripted accessibility tree: every answer comes from the script, every call is
// recorded. Thread-safe.
class FakeAccessibility final : public Accessibility {
 public:
  FakeAccessibility();
  ~FakeAccessibility() override;
  FakeAccessibility(const FakeAccessibility&) = delete;
  FakeAccessibility& operator=(const FakeAccessibility&) = delete;

  void add_element(const std::string& key, FakeElement element);  // adds or replaces
  void remove_element(const std::string& key);
  void set_application(std::int32_t pid, const std::string& key);
  void set_focused(std::optional<std::string> key);
  // Element at a point: the most recently added element whose frame holds the point
  // (edges included), unless an override is set: then that key (none if it names none).
  void set_element_at_override(std::optional<std::string> key);
  // The handle the fake hands out for `key`, e.g. for an AxValue override.
  [[nodiscard]] AxElementRef element(const std::string& key) const;
  // `prefix`0 … `prefix`(length-1), each the only child of the one before; answers keys.
  std::vector<std::string> add_chain(const std::string& prefix, std::size_t length, const FakeElement& model);
  // `count` children `prefix`0 … appended to `parent`'s children; answers their keys.
  std::vector<std::string> add_children(const std::string& parent, const std::string& prefix, std::size_t count,
                                        const FakeElement& model);
  [[nodiscard]] std::vector<AxCall> ax_calls() const;
  void clear_ax_calls();

  // --- Accessibility
  AxElementRef system_wide_element(Deadline deadline) override;
  AxElementRef application_element(std::int32_t pid, Deadline deadline) override;
  AxElementRef element_at_position(const AxElementRef& system_wide, float x, float y, Deadline deadline) override;
  AxValue attribute(const AxElementRef& element, std::string_view name, Deadline deadline) override;
  std::optional<std::int32_t> element_pid(const AxElementRef& element, Deadline deadline) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace capture_macos::fake
