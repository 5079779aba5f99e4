/*
 * Turns accessibility elements into SemanticTarget values and uses them in three ways: to find the
 * element at a point or with focus, to walk the recorded application's tree for sensitive elements
 * and paint them over a frame, and to decide whether an input belongs to the recording. Each
 * public entry point makes one deadline and passes it to the trust check and to every tree call
 * after it, so a slow backend stops the whole operation and not just one read. Sensitivity is a
 * substring search of the role, subrole and label.
 */
#include "capture_macos/accessibility.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include "ascii.hpp"
#include "capture_macos/selection.hpp"
#include "capture_macos/timeouts.hpp"
#include "numeric.hpp"

namespace capture_macos {
namespace {

using capture_domain::TargetKind;

// Matched as substrings of the lowered, joined text, so "otp" also matches inside longer words
// such as "hotpot".
constexpr std::array<std::string_view, 12> kSensitiveWords = {
    "securetextfield", "password",    "passcode", "one-time", "one time", "otp",
    "payment",         "card number", "cvv",      "비밀번호", "인증번호", "카드번호"};

// RGBA with alpha 255, so painted pixels are fully opaque.
constexpr std::array<std::uint8_t, 4> kMaskColour = {16, 17, 20, 255};

// A deadline equal to now already counts as passed, so a walk given the current time reads
// nothing.
bool deadline_passed(Deadline deadline) { return std::chrono::steady_clock::now() >= deadline; }

// Window and mirrored-device targets show one application; display targets do not, so the walk and
// the process filter apply only to the first two.
bool records_an_application(const MacCaptureSelection& selection) {
  return selection.target_kind() == TargetKind::Window || selection.target_kind() == TargetKind::MirroredDevice;
}

// Anything other than a list of elements (absent, or another type) ends this branch quietly. The
// visited limit is checked before each child, so a long list stops at once when the limit is
// reached.
void walk_list(Accessibility& tree, const AxElementRef& element, std::string_view attribute, std::int32_t pid,
               std::uint32_t depth, VisitedElements& visited, std::vector<SemanticTarget>& out, Deadline deadline) {
  auto value = tree.attribute(element, attribute, deadline);
  const auto* list = std::get_if<std::vector<AxElementRef>>(&value);
  if (list == nullptr) return;
  for (const auto& child : *list) {
    if (visited.size() >= kSensitiveWalkMaxVisited) break;
    collect_sensitive_targets(tree, child, pid, depth + 1, visited, out, deadline);
  }
}

// Edges in canvas pixels after clipping, compared exactly so that identical rectangles are painted
// only once.
struct ClippedRect {
  double left, top, right, bottom;
  friend bool operator==(const ClippedRect&, const ClippedRect&) = default;
};

// Left and top are floored and right and bottom are ceiled, so fractional edges widen to whole
// pixels. For example, left 10.5 and width 5 give right 15.5, which paints columns 10 to 15.
// Indices are clamped to the frame's size.
void paint(MacCapturedFrame& frame, const ClippedRect& r) {
  const double w = frame.width;
  const double h = frame.height;
  const auto to_index = [](double v, double limit) { return static_cast<std::size_t>(std::clamp(v, 0.0, limit)); };
  const std::size_t x0 = to_index(std::floor(r.left), w);
  const std::size_t x1 = to_index(std::ceil(r.right), w);
  const std::size_t y0 = to_index(std::floor(r.top), h);
  const std::size_t y1 = to_index(std::ceil(r.bottom), h);
  auto& px = frame.pixels;
  for (std::size_t y = y0; y < y1; ++y) {
    for (std::size_t x = x0; x < x1; ++x) {
      const std::size_t at = (y * frame.width + x) * 4;
      // Pixels are visited in row-major order, so once one index runs past a buffer shorter than
      // width × height × 4, every later index does too.
      if (at + 4 > px.size()) return;
      std::copy(kMaskColour.begin(), kMaskColour.end(), px.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
}

}  // namespace

// Yields the text only when the value holds a string; an absent value or one of another type gives
// nullopt.
std::optional<std::string> copy_string_attribute(Accessibility& tree, const AxElementRef& element,
                                                 std::string_view name, Deadline deadline) {
  auto value = tree.attribute(element, name, deadline);
  if (auto* text = std::get_if<std::string>(&value)) return std::move(*text);
  return std::nullopt;
}

// Bounds are set only when position is a point and size is a size with positive width and height.
// A width of 0, a negative height or a value of the wrong type leaves them absent.
SemanticTarget semantic_from_element(Accessibility& tree, const AxElementRef& element, Deadline deadline) {
  SemanticTarget target;
  target.process_id = tree.element_pid(element, deadline);
  target.role = copy_string_attribute(tree, element, ax::kRole, deadline);
  target.subrole = copy_string_attribute(tree, element, ax::kSubrole, deadline);
  target.label = copy_string_attribute(tree, element, ax::kTitle, deadline);
  // An empty title is still a title: the description is read only when there is none.
  if (!target.label) target.label = copy_string_attribute(tree, element, ax::kDescription, deadline);

  const auto position = tree.attribute(element, ax::kPosition, deadline);
  const auto size = tree.attribute(element, ax::kSize, deadline);
  const auto* p = std::get_if<AxPoint>(&position);
  const auto* s = std::get_if<AxSize>(&size);
  if (p != nullptr && s != nullptr && s->width > 0 && s->height > 0) {
    target.bounds = Rect{p->x, p->y, s->width, s->height};
  }
  target.sensitive = semantic_is_sensitive(target.role, target.subrole, target.label);
  return target;
}

// Starts a fresh kAccessibilityLookup budget that the trust check and every read then share.
std::optional<SemanticTarget> semantic_target_at(const Backends& backends, double x, double y) {
  return semantic_target_at(backends, x, y, timeouts::deadline_in(timeouts::kAccessibilityLookup));
}

std::optional<SemanticTarget> focused_semantic_target(const Backends& backends) {
  return focused_semantic_target(backends, timeouts::deadline_in(timeouts::kAccessibilityLookup));
}

// Trust is checked first; without it, no tree call is made at all.
std::optional<SemanticTarget> semantic_target_at(const Backends& backends, double x, double y, Deadline deadline) {
  if (!backends.permissions->accessibility_trusted(deadline)) return std::nullopt;
  Accessibility& tree = *backends.accessibility;
  const auto system_wide = tree.system_wide_element(deadline);
  if (!system_wide) return std::nullopt;
  const auto element = tree.element_at_position(system_wide, static_cast<float>(x), static_cast<float>(y), deadline);
  if (!element) return std::nullopt;
  return semantic_from_element(tree, element, deadline);
}

// The focused value must be an element and must not be null; anything else answers nullopt.
std::optional<SemanticTarget> focused_semantic_target(const Backends& backends, Deadline deadline) {
  if (!backends.permissions->accessibility_trusted(deadline)) return std::nullopt;
  Accessibility& tree = *backends.accessibility;
  const auto system_wide = tree.system_wide_element(deadline);
  if (!system_wide) return std::nullopt;
  auto value = tree.attribute(system_wide, ax::kFocusedUIElement, deadline);
  const auto* element = std::get_if<AxElementRef>(&value);
  if (element == nullptr || !*element) return std::nullopt;
  return semantic_from_element(tree, *element, deadline);
}

// Parts are joined with one space each, and absent parts count as empty, so a word can span two
// parts. Role "one" with subrole "time" matches "one time". Role "card" with label "number" gives
// "card  number", with two spaces, and does not match.
bool semantic_is_sensitive(const std::optional<std::string>& role, const std::optional<std::string>& subrole,
                           const std::optional<std::string>& label) {
  std::string joined = role.value_or("");
  joined += ' ';
  joined += subrole.value_or("");
  joined += ' ';
  joined += label.value_or("");
  // Lowering A-Z alone answers as full Unicode lowering would: every word is lower-case
  // ASCII or Hangul, and no other character lowers to a sequence that completes one.
  const std::string lowered = detail::ascii_lower(joined);
  return std::any_of(kSensitiveWords.begin(), kSensitiveWords.end(),
                     [&](std::string_view word) { return lowered.find(word) != std::string::npos; });
}

// Depth-first, reading windows before children. Element identities in `visited` stop cycles and
// repeats. An element is kept only if it belongs to `pid`, has bounds, and is sensitive.
void collect_sensitive_targets(Accessibility& tree, const AxElementRef& element, std::int32_t pid, std::uint32_t depth,
                               VisitedElements& visited, std::vector<SemanticTarget>& out, Deadline deadline) {
  if (!element || depth > kSensitiveWalkMaxDepth || visited.size() >= kSensitiveWalkMaxVisited ||
      deadline_passed(deadline)) {
    return;
  }
  if (!visited.insert(element->identity()).second) return;

  auto target = semantic_from_element(tree, element, deadline);
  if (target.process_id == pid && target.bounds && target.sensitive) {
    out.push_back(std::move(target));
  }
  // At the deepest allowed level the element itself is read and may be kept, but its lists are not
  // asked for.
  if (depth >= kSensitiveWalkMaxDepth) return;
  walk_list(tree, element, ax::kWindows, pid, depth, visited, out, deadline);
  walk_list(tree, element, ax::kChildren, pid, depth, visited, out, deadline);
}

// One kSensitiveWalk budget covers the trust check and the whole walk; a walk cut short by time or
// by its limits returns what it found so far.
std::vector<SemanticTarget> MacCaptureSelection::sensitive_targets() const {
  std::vector<SemanticTarget> out;
  if (!records_an_application(*this) || !owning_pid_) return out;
  const Deadline deadline = timeouts::deadline_in(timeouts::kSensitiveWalk);
  if (!backends_.permissions->accessibility_trusted(deadline)) return out;
  Accessibility& tree = *backends_.accessibility;
  const auto application = tree.application_element(*owning_pid_, deadline);
  if (!application) return out;
  VisitedElements visited;
  collect_sensitive_targets(tree, application, *owning_pid_, 0, visited, out, deadline);
  return out;
}

// Each candidate is mapped to the canvas, clipped to the frame, and dropped if it cannot be
// mapped, is empty after clipping, or exactly repeats one already kept.
std::uint64_t MacCaptureSelection::mask_sensitive_targets(MacCapturedFrame& frame,
                                                          const std::vector<SemanticTarget>& remembered) const {
  std::vector<SemanticTarget> candidates = sensitive_targets();
  candidates.insert(candidates.end(), remembered.begin(), remembered.end());

  const double w = frame.width;
  const double h = frame.height;
  std::vector<ClippedRect> kept;
  for (const auto& candidate : candidates) {
    if (!candidate.bounds) continue;
    const auto mapped = map_semantic_bounds_to_canvas(frame.metadata, *candidate.bounds);
    if (!mapped) continue;
    const ClippedRect clipped{detail::clamp_keep_nan(mapped->x, 0, w), detail::clamp_keep_nan(mapped->y, 0, h),
                              detail::clamp_keep_nan(mapped->x + mapped->width, 0, w),
                              detail::clamp_keep_nan(mapped->y + mapped->height, 0, h)};
    // Written as a negation so that a NaN edge also fails the test and is skipped. A rectangle
    // that only touches the right edge clips to a zero width.
    if (!(clipped.right > clipped.left && clipped.bottom > clipped.top)) continue;
    if (std::find(kept.begin(), kept.end(), clipped) != kept.end()) continue;
    kept.push_back(clipped);
  }
  for (const auto& r : kept) paint(frame, r);
  return kept.size();
}

// A target without a process id is accepted. Inputs on this process are always refused.
// Application targets accept only their owning process, and refuse everything when no owner is
// known. Display targets accept any other process.
bool MacCaptureSelection::accepts_interaction_target(const std::optional<SemanticTarget>& target) const {
  if (!target || !target->process_id) return true;
  if (*target->process_id == static_cast<std::int32_t>(::getpid())) return false;
  if (records_an_application(*this)) return owning_pid_ && *owning_pid_ == *target->process_id;
  return true;
}

}  // namespace capture_macos
