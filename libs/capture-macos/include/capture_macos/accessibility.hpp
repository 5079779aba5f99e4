#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "capture_macos/backend.hpp"
#include "capture_macos/geometry.hpp"

namespace capture_macos {

// An accessibility element as read at one moment.
struct SemanticTarget {
  std::optional<Rect> bounds;  // global points; only with a positive width and height
  std::optional<std::string> role;
  std::optional<std::string> subrole;
  std::optional<std::string> label;  // the title, else the description
  std::optional<std::int32_t> process_id;
  bool sensitive = false;
  friend bool operator==(const SemanticTarget&, const SemanticTarget&) = default;
};

// Without accessibility trust, or when the system has no element there, there is none.
std::optional<SemanticTarget> semantic_target_at(const Backends& backends, double x, double y);
std::optional<SemanticTarget> focused_semantic_target(const Backends& backends);
// The same within a budget of the caller's.
std::optional<SemanticTarget> semantic_target_at(const Backends& backends, double x, double y, Deadline deadline);
std::optional<SemanticTarget> focused_semantic_target(const Backends& backends, Deadline deadline);

SemanticTarget semantic_from_element(Accessibility& tree, const AxElementRef& element, Deadline deadline);
std::optional<std::string> copy_string_attribute(Accessibility& tree, const AxElementRef& element,
                                                 std::string_view name, Deadline deadline);

bool semantic_is_sensitive(const std::optional<std::string>& role, const std::optional<std::string>& subrole,
                           const std::optional<std::string>& label);

inline constexpr std::uint32_t kSensitiveWalkMaxDepth = 24;
inline constexpr std::size_t kSensitiveWalkMaxVisited = 2048;

// Element identities seen by one walk.
using VisitedElements = std::unordered_set<std::string>;

// Depth-first walk from `element` that appends every sensitive element with bounds owned
// by `pid`. Windows are walked before other children. Stops past the depth limit, at the
// visit limit, and once `deadline` has passed.
void collect_sensitive_targets(Accessibility& tree, const AxElementRef& element, std::int32_t pid, std::uint32_t depth,
                               VisitedElements& visited, std::vector<SemanticTarget>& out, Deadline deadline);

}  // namespace capture_macos
