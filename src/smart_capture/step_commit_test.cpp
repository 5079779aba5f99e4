/*
 * Tests the helpers that turn a batch of presses and a read target into a committed step. They
 * cover where the step's point lands against the target's bounds, when a label falls back to a
 * word for its kind, and how a rectangle is clipped to a canvas. They also cover how a page's
 * semantic event refines a native target and may learn a viewport offset. Each case is traced by
 * name, so a failure names the row it came from.
 */
#include "smart_capture/step_commit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sc = velotra_desktop_lib::smart_capture;
namespace cp = capture_protocol;
using capture_macos::Rect;
using capture_macos::SemanticTarget;

namespace {

SemanticTarget target_with(std::optional<Rect> bounds, std::optional<std::string> label = std::nullopt) {
  SemanticTarget t;
  t.bounds = bounds;
  t.label = std::move(label);
  return t;
}

// Every batch spans 0 to 10 ms. The kind is cast from a raw number: as the label words below show,
// 0 is a click and 1 an input.
capture_domain::InteractionBatch batch_at(double x, double y, std::uint8_t kind) {
  return {0, 10, x, y, static_cast<capture_domain::InteractionKind>(kind), false};
}

// The box spans x 100 to 150 and y 100 to 120, so its centre is (125, 110). A click at (90, 105)
// lies left of it and moves to the centre. A click at (150, 120) touches the far corner and stays.
// An input moves to the centre even from inside.
TEST(StepCommit, PointMovesToTheTargetCentreWhenOutsideOrTyping) {
  const auto box = target_with(Rect{100, 100, 50, 20});
  const struct {
    const char* name;
    capture_domain::InteractionBatch batch;
    std::optional<SemanticTarget> target;
    double x, y;
  } cases[] = {
      {"click inside keeps its point", batch_at(110, 105, 0), box, 110, 105},
      {"edges count as inside", batch_at(150, 120, 0), box, 150, 120},
      {"click outside goes to the centre", batch_at(90, 105, 0), box, 125, 110},
      {"input always at the centre", batch_at(110, 105, 1), box, 125, 110},
      {"no bounds keeps the point", batch_at(90, 105, 1), target_with(std::nullopt), 90, 105},
      {"no target keeps the point", batch_at(90, 105, 0), std::nullopt, 90, 105},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the batch and the target vary; the other two arguments stay empty in every case.
    const auto p = sc::step_point(c.batch, std::nullopt, std::nullopt, c.target);
    EXPECT_EQ(p.x, c.x);
    EXPECT_EQ(p.y, c.y);
  }
}

// Text that is not blank comes back untouched, surrounding spaces included. A zero-width space
// does not count as blank.
TEST(StepCommit, LabelsFallBackToTheKindButKeepUntrimmedText) {
  EXPECT_EQ(sc::step_label(target_with(std::nullopt, "  저장 "), 0), "  저장 ");
  EXPECT_EQ(sc::step_label(target_with(std::nullopt, "\u00A0저장\u3000"), 0), "\u00A0저장\u3000");
  EXPECT_EQ(sc::step_label(target_with(std::nullopt, "\u200B"), 0), "\u200B");
  // Kinds 4 and 5 both fall back to the same word.
  const char* words[] = {"Click", "Input", "Scroll", "Navigation", "Manual step", "Manual step"};
  // Pages fill empty buttons with &nbsp; and wide spaces.
  const char* blanks[] = {"", " \t\n ", "\u00A0", "\u2003", "\u3000", " \u00A0\u202F\u2028\r\n"};
  for (std::uint8_t kind = 0; kind < 6; ++kind) {
    for (const char* blank : blanks) {
      // Printing the string escapes invisible characters, so a failing blank is readable.
      SCOPED_TRACE(testing::PrintToString(std::string(blank)));
      EXPECT_EQ(sc::step_label(target_with(std::nullopt, blank), kind), words[kind]);
    }
    EXPECT_EQ(sc::step_label(std::nullopt, kind), words[kind]);
  }
}

// The canvas is 1920 by 1080. For example, (-10, -5, 20, 20) keeps x from 0 to 10 and y from 0 to
// 15, giving width 10 and height 15. (1900, 1070, 50, 50) is cut to width 20 and height 10. A
// rectangle wholly outside the canvas, or of zero width, gives nothing.
TEST(StepCommit, ClipToCanvas) {
  const struct {
    cp::NativeRect in;
    std::optional<cp::NativeRect> out;
  } cases[] = {
      {{10, 10, 20, 20}, cp::NativeRect{10, 10, 20, 20}},
      {{-10, -5, 20, 20}, cp::NativeRect{0, 0, 10, 15}},
      {{1900, 1070, 50, 50}, cp::NativeRect{1900, 1070, 20, 10}},
      {{2000, 10, 20, 20}, std::nullopt},
      {{-50, 10, 20, 20}, std::nullopt},
      {{10, 10, 0, 20}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sc::clip_rect_to_canvas(c.in, 1920, 1080), c.out);
}

// The window is at screen (100, 50). Its outer and inner widths are both 1000 and its heights are
// 800 and 720.
cp::CompanionSemanticEvent input_event(std::optional<cp::CompanionRect> rect, bool sensitive = false) {
  cp::CompanionSemanticEvent e;
  e.event_type = cp::CompanionSemanticEventType::Input;
  e.target_rect = rect;
  e.sensitive = sensitive;
  e.role = "textbox";
  e.label = "이메일";
  e.window_geometry = {100, 50, 1000, 800, 1000, 720};  // chrome: 80 points on top
  return e;
}

TEST(StepCommit, CompanionRefinesTheTarget) {
  // The field is at client (20, 30). At offset (0, 80) it lands at (20 + 100 + 0, 30 + 50 + 80) =
  // (120, 160) on screen.
  const cp::CompanionRect field{20, 30, 200, 24};
  {
    SCOPED_TRACE("a typed-into native element teaches the offset");
    std::optional<sc::ViewportOffset> offset;
    // The native bounds sit exactly where the field lands at offset (0, 80), so that offset is
    // learnt. Label and role come from the event, and the process id from the native target.
    auto native = target_with(Rect{120, 160, 200, 24}, "native");
    native.process_id = 42;
    const auto t = sc::companion_effective_target(native, input_event(field), offset);
    EXPECT_EQ(offset, (sc::ViewportOffset{0, 80}));
    EXPECT_EQ(t.bounds, (Rect{120, 160, 200, 24}));
    EXPECT_EQ(t.label, "이메일");
    EXPECT_EQ(t.role, "textbox");
    EXPECT_EQ(t.process_id, 42);
  }
  {
    SCOPED_TRACE("native bounds of the field's size are used when nothing was learnt");
    std::optional<sc::ViewportOffset> offset;
    const auto native = target_with(Rect{900, 900, 300, 30});  // offset out of range: not learnt
    const auto t = sc::companion_effective_target(native, input_event(field), offset);
    EXPECT_FALSE(offset.has_value());
    EXPECT_EQ(t.bounds, (Rect{900, 900, 300, 30}));
  }
  {
    SCOPED_TRACE("a sensitive field of unsure place gets the widened rectangle");
    std::optional<sc::ViewportOffset> offset;
    const auto native = target_with(Rect{900, 900, 1000, 300});
    const auto t = sc::companion_effective_target(native, input_event(field, true), offset);
    // The rectangle spans y 80 to 184. That covers the field both at y offset 0 (y 80) and at y
    // offset 80 (y 160 to 184).
    EXPECT_EQ(t.bounds, (Rect{120, 80, 200, 104}));
    EXPECT_TRUE(t.sensitive);
  }
  {
    SCOPED_TRACE("otherwise the rectangle at the default offset");
    std::optional<sc::ViewportOffset> offset;
    // Without a native target there is no process id to carry over.
    const auto t = sc::companion_effective_target(std::nullopt, input_event(field), offset);
    // Default offset: x = 0, y = 80.
    EXPECT_EQ(t.bounds, (Rect{120, 160, 200, 24}));
    EXPECT_FALSE(t.process_id.has_value());
  }
  {
    SCOPED_TRACE("not-a-number never teaches an offset");
    std::optional<sc::ViewportOffset> offset = sc::ViewportOffset{1, 2};
    // A NaN coordinate must leave an offset already learnt unchanged.
    const auto native = target_with(Rect{std::nan(""), 160, 200, 24});
    (void)sc::companion_effective_target(native, input_event(field), offset);
    EXPECT_EQ(offset, (sc::ViewportOffset{1, 2}));
  }
}

}  // namespace
