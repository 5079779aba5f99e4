#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "capture_domain/interaction_batcher.hpp"

namespace capture_protocol {

// Numbered so that 0-3 are also the step kinds; a viewport event never becomes a step.
enum class CompanionSemanticEventType : std::uint8_t {
  Click = 0,
  Input = 1,
  Scroll = 2,
  Navigation = 3,
  Viewport = 4,
};

// The interaction an event describes; none for a viewport event, which only locates the page.
constexpr std::optional<capture_domain::InteractionKind> interaction_kind(CompanionSemanticEventType type) {
  if (type == CompanionSemanticEventType::Viewport) return std::nullopt;
  return static_cast<capture_domain::InteractionKind>(type);
}
static_assert(interaction_kind(CompanionSemanticEventType::Click) == capture_domain::kKindClick &&
              interaction_kind(CompanionSemanticEventType::Input) == capture_domain::kKindInput &&
              interaction_kind(CompanionSemanticEventType::Scroll) == capture_domain::kKindScroll &&
              interaction_kind(CompanionSemanticEventType::Navigation) == capture_domain::kKindNavigation);

// Rectangles and points relative to the page viewport's top-left corner, in CSS pixels,
// which the engine takes as screen points.
struct CompanionRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const CompanionRect&, const CompanionRect&) = default;
};

struct CompanionPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const CompanionPoint&, const CompanionPoint&) = default;
};

struct CompanionViewport {
  double width = 0;
  double height = 0;
  double device_pixel_ratio = 1;
  friend bool operator==(const CompanionViewport&, const CompanionViewport&) = default;
};

// The browser window on the screen, in screen points.
struct CompanionWindowGeometry {
  double screen_x = 0;
  double screen_y = 0;
  double outer_width = 0;
  double outer_height = 0;
  double inner_width = 0;
  double inner_height = 0;
  friend bool operator==(const CompanionWindowGeometry&, const CompanionWindowGeometry&) = default;
};

// One page-level event from the browser extension, already validated by the companion.
struct CompanionSemanticEvent {
  std::string event_id;
  CompanionSemanticEventType event_type = CompanionSemanticEventType::Click;
  std::uint64_t occurred_at_ms = 0;
  std::optional<std::string> url;
  std::optional<std::string> selector;
  std::optional<std::string> label;
  std::optional<std::string> accessible_name;
  std::optional<std::string> role;
  std::optional<CompanionRect> target_rect;
  std::optional<CompanionPoint> client_point;
  CompanionViewport viewport;
  CompanionWindowGeometry window_geometry;
  bool sensitive = false;
  std::uint64_t tab_id = 0;
  std::uint64_t window_id = 0;
  friend bool operator==(const CompanionSemanticEvent&, const CompanionSemanticEvent&) = default;
};

}  // namespace capture_protocol
