/*
 * Tests the accessibility layer against fake backends: word matching, reading elements, lookups at
 * a point and of the focused element, trust gating, sharing of deadlines, the walk's order and
 * limits, the process filter, and masking. The fake tree records each attribute read, together
 * with its element and its deadline, so tests can assert what was asked and when. The fixture
 * turns trust on, and single tests turn it off.
 */
#include "capture_macos/accessibility.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "capture_macos/fake_backend.hpp"
#include "capture_macos/selection.hpp"
#include "capture_macos/timeouts.hpp"

namespace capture_macos {
namespace {

using capture_domain::TargetKind;
using fake::FakeElement;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Process id of the recorded application in every fixture.
constexpr std::int32_t kPid = 500;

// Maps a null pointer to an absent part, so table cases can leave a field out.
std::optional<std::string> text(const char* value) {
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

// A text field with a default frame of {10, 20, 30, 40} that belongs to kPid.
FakeElement field(std::optional<std::string> title, Rect frame = {10, 20, 30, 40}, std::int32_t pid = kPid) {
  FakeElement e;
  e.pid = pid;
  e.role = "AXTextField";
  e.title = std::move(title);
  e.frame = frame;
  return e;
}

// Sensitive through its secure subrole alone, with no title.
FakeElement password(Rect frame = {10, 20, 30, 40}, std::int32_t pid = kPid) {
  FakeElement e = field(std::nullopt, frame, pid);
  e.subrole = std::string(ax::kSecureTextFieldSubrole);
  return e;
}

// "hotpot" shows that matching is by substring, not by whole word.
TEST(SemanticIsSensitiveTest, SearchesTheJoinedLoweredText) {
  struct Case {
    const char *role, *subrole, *label;
    bool sensitive;
  };
  const Case cases[] = {
      {"AXTextField", "AXSecureTextField", nullptr, true},
      {"AXTextField", nullptr, "비밀번호 입력", true},
      {nullptr, nullptr, "Enter OTP", true},
      {nullptr, nullptr, "hotpot", true},
      {nullptr, nullptr, "Card Number", true},
      {nullptr, nullptr, "CVV", true},
      {nullptr, nullptr, "One-Time code", true},
      {nullptr, nullptr, "Payment", true},
      {nullptr, nullptr, "PASSCODE", true},
      {nullptr, nullptr, "인증번호", true},
      {nullptr, nullptr, "카드번호", true},
      {"AXButton", nullptr, "Submit", false},
      {nullptr, nullptr, nullptr, false},
      // The parts are joined with one space each, absent parts counting as empty.
      {"one", "time", nullptr, true},
      {"card", nullptr, "number", false},
  };
  for (const auto& c : cases) {
    // The streamed parts show which case failed, with "-" for an absent part.
    EXPECT_EQ(semantic_is_sensitive(text(c.role), text(c.subrole), text(c.label)), c.sensitive)
        << (c.role ? c.role : "-") << "|" << (c.subrole ? c.subrole : "-") << "|" << (c.label ? c.label : "-");
  }
}

class AccessibilityTest : public ::testing::Test {
 protected:
  void SetUp() override { consents.set_accessibility_trusted(true); }

  // A fresh lookup budget for each direct read of an element.
  Deadline later() { return timeouts::deadline_in(timeouts::kAccessibilityLookup); }

  // Keys of the elements on which `what` was read, in the order of the calls.
  std::vector<std::string> asked(std::string_view what) {
    std::vector<std::string> out;
    for (const auto& call : tree.ax_calls()) {
      if (call.what == what) out.push_back(call.element);
    }
    return out;
  }

  // Window 7 on a 100 × 80 canvas; the pid and kind vary per test.
  MacCaptureSelection window_selection(std::optional<std::int32_t> pid = kPid, TargetKind kind = TargetKind::Window) {
    return {fakes.backends(), WindowTarget{7}, pid, fake::window_filter(7, {0, 0, 100, 80}), 100, 80, kind};
  }

  fake::FakeBackends fakes;
  fake::FakeAccessibility& tree = *fakes.accessibility;
  fake::FakePermissions& consents = *fakes.permissions;
};

TEST_F(AccessibilityTest, ReadsAnElement) {
  FakeElement e = password({10, 20, 30, 40});
  e.title = "Password";
  tree.add_element("pw", e);
  const auto target = semantic_from_element(tree, tree.element("pw"), later());
  EXPECT_EQ(target, (SemanticTarget{Rect{10, 20, 30, 40}, "AXTextField", "AXSecureTextField", "Password", kPid, true}));
}

// An empty title still counts as a label, so the description is never read and "Password" cannot
// make the element sensitive.
TEST_F(AccessibilityTest, AnEmptyTitleKeepsTheDescriptionUnread) {
  FakeElement e = field("");
  e.description = "Password";
  tree.add_element("a", e);
  const auto target = semantic_from_element(tree, tree.element("a"), later());
  EXPECT_EQ(target.label, "");
  EXPECT_FALSE(target.sensitive);
  EXPECT_THAT(asked(ax::kDescription), IsEmpty());

  // With no title at all, the description becomes the label.
  e.title.reset();
  tree.add_element("b", e);
  EXPECT_EQ(semantic_from_element(tree, tree.element("b"), later()).label, "Password");
}

TEST_F(AccessibilityTest, MissingOrWronglyTypedValuesLeaveFieldsAbsent) {
  struct Case {
    const char* name;
    FakeElement element;
  };
  std::vector<Case> cases;
  cases.push_back({"zero width", field("x", {10, 20, 0, 40})});
  cases.push_back({"negative height", field("x", {10, 20, 30, -1})});
  FakeElement wrong_position = field("x");
  wrong_position.overrides[std::string(ax::kPosition)] = AxOtherValue{};
  cases.push_back({"position of another kind", wrong_position});
  FakeElement size_as_point = field("x");
  size_as_point.overrides[std::string(ax::kSize)] = AxPoint{30, 40};
  cases.push_back({"size given as a point", size_as_point});
  FakeElement no_frame = field("x");
  no_frame.frame.reset();
  cases.push_back({"no frame", no_frame});

  for (auto& c : cases) {
    tree.add_element(c.name, c.element);
    EXPECT_FALSE(semantic_from_element(tree, tree.element(c.name), later()).bounds) << c.name;
  }

  // A role of another type and a title holding monostate both read as absent; the title then falls
  // back to the description.
  FakeElement odd = field("x");
  odd.pid.reset();
  odd.overrides[std::string(ax::kRole)] = AxOtherValue{};
  odd.overrides[std::string(ax::kTitle)] = std::monostate{};
  odd.description = "desc";
  tree.add_element("odd", odd);
  const auto target = semantic_from_element(tree, tree.element("odd"), later());
  EXPECT_EQ(target.process_id, std::nullopt);
  EXPECT_EQ(target.role, std::nullopt);
  EXPECT_EQ(target.label, "desc");
}

TEST_F(AccessibilityTest, LooksUpTheElementAtAPointAndTheFocusedOne) {
  tree.add_element("window", field("Window", {0, 0, 500, 500}));
  tree.add_element("pw", password({10, 20, 30, 40}));
  const auto at = semantic_target_at(fakes.backends(), 15.5, 25.25);
  ASSERT_TRUE(at);
  EXPECT_TRUE(at->sensitive);
  // A point outside every element finds nothing.
  EXPECT_FALSE(semantic_target_at(fakes.backends(), 600, 600));

  // Before any focus is set, the focused lookup answers nothing.
  EXPECT_FALSE(focused_semantic_target(fakes.backends()));
  tree.set_focused("window");
  const auto focused = focused_semantic_target(fakes.backends());
  ASSERT_TRUE(focused);
  EXPECT_EQ(focused->label, "Window");
}

// Only permission checks happen, and no tree call is made.
TEST_F(AccessibilityTest, WithoutTrustNothingIsAsked) {
  consents.set_accessibility_trusted(false);
  tree.add_element("pw", password());
  tree.set_focused("pw");
  EXPECT_FALSE(semantic_target_at(fakes.backends(), 15, 25));
  EXPECT_FALSE(focused_semantic_target(fakes.backends()));
  EXPECT_TRUE(window_selection().sensitive_targets().empty());
  EXPECT_THAT(tree.ax_calls(), IsEmpty());
  EXPECT_THAT(consents.permission_calls(), Each(std::string("accessibility")));
}

// Every tree call and the trust check carry the same deadline, which lies between the call's start
// and end plus the lookup budget.
TEST_F(AccessibilityTest, LookupsShareOneBoundedDeadline) {
  tree.add_element("pw", password());
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(semantic_target_at(fakes.backends(), 15, 25));
  const auto after = std::chrono::steady_clock::now();
  const auto calls = tree.ax_calls();
  ASSERT_GT(calls.size(), 3U);
  for (const auto& call : calls) {
    EXPECT_EQ(call.deadline, calls.front().deadline);
    EXPECT_GE(call.deadline, before + timeouts::kAccessibilityLookup);
    EXPECT_LE(call.deadline, after + timeouts::kAccessibilityLookup);
  }
  EXPECT_THAT(consents.check_deadlines(), ElementsAre(calls.front().deadline));
}

// --- the walk

class WalkTest : public AccessibilityTest {
 protected:
  // Clears `visited` so each walk starts fresh and the test can inspect what this walk inserted.
  std::vector<SemanticTarget> walk(const std::string& root, Deadline deadline) {
    std::vector<SemanticTarget> out;
    visited.clear();
    collect_sensitive_targets(tree, tree.element(root), kPid, 0, visited, out, deadline);
    return out;
  }
  // The limits under test are the walk's own: a sanitizer build on a loaded core can take longer
  // than the lookup budget to visit 2048 fake elements.
  std::vector<SemanticTarget> walk(const std::string& root) {
    // A far deadline, so only the depth and count limits can stop the walk.
    return walk(root, std::chrono::steady_clock::now() + std::chrono::hours(1));
  }

  // "?" marks a target without a label.
  static std::vector<std::string> labels(const std::vector<SemanticTarget>& targets) {
    std::vector<std::string> out;
    for (const auto& t : targets) out.push_back(t.label.value_or("?"));
    return out;
  }

  VisitedElements visited;
};

TEST_F(WalkTest, WalksWindowsBeforeChildrenDepthFirst) {
  FakeElement app;
  app.pid = kPid;
  app.windows = {"w1", "w2"};
  app.children = {"menu"};
  tree.add_element("app", app);
  FakeElement w1 = field("w1 OTP");
  w1.children = {"w1-field"};
  tree.add_element("w1", w1);
  tree.add_element("w1-field", field("w1-field otp"));
  tree.add_element("w2", field("w2 otp"));
  tree.add_element("menu", field("menu otp"));

  EXPECT_THAT(labels(walk("app")), ElementsAre("w1 OTP", "w1-field otp", "w2 otp", "menu otp"));
  // Each element's pid is read when it is visited, so this list gives the visit order.
  EXPECT_THAT(asked("pid"), ElementsAre("app", "w1", "w1-field", "w2", "menu"));
  // Both lists are asked of every element, windows first.
  const auto calls = tree.ax_calls();
  std::vector<std::string> app_lists;
  for (const auto& c : calls) {
    if (c.element == "app" && (c.what == ax::kWindows || c.what == ax::kChildren)) {
      app_lists.push_back(c.what);
    }
  }
  EXPECT_THAT(app_lists, ElementsAre("AXWindows", "AXChildren"));
  // All five elements are asked for their windows.
  EXPECT_EQ(asked(ax::kWindows).size(), 5U);
}

TEST_F(WalkTest, KeepsOnlySensitiveElementsOfTheWalkedProcessWithBounds) {
  FakeElement app;
  app.children = {"mine", "other-process", "no-bounds", "plain", "missing"};
  tree.add_element("app", app);
  tree.add_element("mine", password());
  tree.add_element("other-process", password({0, 0, 5, 5}, 600));
  tree.add_element("no-bounds", password({0, 0, 0, 5}));
  tree.add_element("plain", field("Name"));
  const auto found = walk("app");
  // Only "mine" passes: another pid, zero width and a plain label are each rejected.
  ASSERT_EQ(found.size(), 1U);
  EXPECT_EQ(found[0].bounds, (Rect{10, 20, 30, 40}));
  // The dangling "missing" child is a null handle and is skipped.
  EXPECT_EQ(visited.size(), 5U);
}

// A chain of 26 elements, n0 to n25. Depths 0 to 24 are visited. Children are asked only at depths
// 0 to 23, so n24's child n25 is never reached.
TEST_F(WalkTest, StopsPastDepth24WithoutReadingTheDeepestChildren) {
  const auto keys = tree.add_chain("n", 26, password());
  const auto found = walk("n0");
  EXPECT_EQ(found.size(), 25U);  // depths 0 to 24
  EXPECT_EQ(visited.size(), 25U);
  EXPECT_FALSE(visited.contains(keys[25]));
  const auto children_asked = asked(ax::kChildren);
  EXPECT_EQ(children_asked.size(), 24U);
  EXPECT_EQ(std::count(children_asked.begin(), children_asked.end(), keys[24]), 0);
}

// The app and 2047 of its children fill the 2048 visits. The app is not sensitive, so 2047 are
// found, and the last one visited is f2046 (counting from f0).
TEST_F(WalkTest, StopsAt2048VisitedElements) {
  FakeElement app;
  app.pid = kPid;
  tree.add_element("app", app);
  tree.add_children("app", "f", 3000, password());
  const auto found = walk("app");
  EXPECT_EQ(visited.size(), kSensitiveWalkMaxVisited);
  EXPECT_EQ(found.size(), kSensitiveWalkMaxVisited - 1);
  EXPECT_EQ(found.back().bounds, (Rect{10, 20, 30, 40}));
  EXPECT_EQ(asked("pid").back(), "f2046");
}

// a and b name each other and themselves, yet each is read once.
TEST_F(WalkTest, VisitsEachElementOnceAcrossCycles) {
  FakeElement a = password();
  a.windows = {"a", "b"};
  a.children = {"b"};
  FakeElement b = password({1, 1, 1, 1});
  b.children = {"a", "b"};
  tree.add_element("a", a);
  tree.add_element("b", b);
  EXPECT_EQ(walk("a").size(), 2U);
  EXPECT_THAT(asked("pid"), ElementsAre("a", "b"));
}

// With a deadline of now, even the root is not visited.
TEST_F(WalkTest, StopsOnceTheDeadlineHasPassed) {
  EXPECT_TRUE(walk("n0", std::chrono::steady_clock::now()).empty());
  EXPECT_TRUE(visited.empty());

  // Each read takes 5 ms, and every element needs several reads, so a 60 ms budget ends the walk
  // well before the chain's 24 elements.
  FakeElement slow = password();
  slow.delay = std::chrono::milliseconds(5);
  tree.add_chain("n", 24, slow);
  walk("n0", timeouts::deadline_in(std::chrono::milliseconds(60)));
  EXPECT_LT(visited.size(), 24U);
}

// Display targets make no permission check and no tree call. Pid 600 has no application element,
// so its walk finds nothing.
TEST_F(WalkTest, SensitiveTargetsWalkOnlyTheRecordedApplication) {
  FakeElement app;
  app.pid = kPid;
  app.children = {"pw"};
  tree.add_element("app", app);
  tree.add_element("pw", password());
  tree.set_application(kPid, "app");

  EXPECT_EQ(window_selection().sensitive_targets().size(), 1U);
  EXPECT_EQ(window_selection(kPid, TargetKind::MirroredDevice).sensitive_targets().size(), 1U);
  EXPECT_TRUE(window_selection(std::nullopt).sensitive_targets().empty());
  const MacCaptureSelection display{fakes.backends(), DisplayTarget{1}, kPid, nullptr, 100, 80, TargetKind::Display};
  tree.clear_ax_calls();
  const auto checks = consents.permission_calls().size();
  EXPECT_TRUE(display.sensitive_targets().empty());
  EXPECT_TRUE(tree.ax_calls().empty());
  EXPECT_EQ(consents.permission_calls().size(), checks);
  EXPECT_TRUE(window_selection(600).sensitive_targets().empty());  // no such application
}

// The walk makes exactly one permission check, and it shares the walk budget with every tree call.
TEST_F(WalkTest, AWholeWalkSharesOneBoundedDeadline) {
  tree.add_element("app", FakeElement{});
  tree.add_children("app", "f", 10, password());
  tree.set_application(kPid, "app");
  const auto before = std::chrono::steady_clock::now();
  (void)window_selection().sensitive_targets();
  const auto after = std::chrono::steady_clock::now();
  auto deadlines = consents.check_deadlines();
  ASSERT_EQ(deadlines.size(), 1U);
  for (const auto& call : tree.ax_calls()) deadlines.push_back(call.deadline);
  ASSERT_GT(deadlines.size(), 10U);
  for (const auto& deadline : deadlines) {
    EXPECT_GE(deadline, before + timeouts::kSensitiveWalk);
    EXPECT_LE(deadline, after + timeouts::kSensitiveWalk);
  }
}

// --- the process filter

TEST_F(AccessibilityTest, AcceptsOnlyTargetsOfTheRecordedProcess) {
  // Own pid, taken from this test process, which accepts_interaction_target always refuses.
  const std::int32_t own = static_cast<std::int32_t>(::getpid());
  const auto with_pid = [](std::optional<std::int32_t> pid) {
    SemanticTarget t;
    t.process_id = pid;
    return std::optional<SemanticTarget>(t);
  };
  const MacCaptureSelection display{fakes.backends(),   DisplayTarget{1}, std::nullopt, nullptr, 100, 80,
                                    TargetKind::Display};
  struct Case {
    const char* name;
    MacCaptureSelection selection;
    std::optional<SemanticTarget> target;
    bool accepted;
  };
  const Case cases[] = {
      {"same process", window_selection(kPid), with_pid(kPid), true},
      {"other process", window_selection(kPid), with_pid(600), false},
      {"this app", window_selection(own), with_pid(own), false},
      {"no process id", window_selection(kPid), with_pid(std::nullopt), true},
      {"no target", window_selection(kPid), std::nullopt, true},
      {"mirroring window", window_selection(kPid, TargetKind::MirroredDevice), with_pid(600), false},
      {"display, other process", display, with_pid(600), true},
      {"display, this app", display, with_pid(own), false},
      {"window without owner", window_selection(std::nullopt), with_pid(600), false},
      {"window without owner, no id", window_selection(std::nullopt), with_pid(std::nullopt), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.selection.accepts_interaction_target(c.target), c.accepted) << c.name;
  }
}

// --- masking

constexpr std::array<std::uint8_t, 4> kMask = {16, 17, 20, 255};

// Masks are checked by comparing every pixel against a frame painted by hand.
class MaskTest : public AccessibilityTest {
 protected:
  // A 100 x 80 frame whose canvas maps global points one to one, every pixel distinct
  // from the mask colour.
  MacCapturedFrame frame() {
    MacCapturedFrame f;
    f.width = 100;
    f.height = 80;
    f.pixels = fake::pattern_pixels(100, 80, 1);
    f.metadata.source_bounds = {0, 0, 100, 80};
    f.metadata.source_pixel_size = {100, 80};
    f.metadata.point_pixel_scale = 1;
    f.metadata.transform = {100, 80, 1, 0, 0};
    return f;
  }

  // The frame with the pixel ranges [x0, x1) × [y0, y1) painted.
  static std::vector<std::uint8_t> painted(MacCapturedFrame f,
                                           std::initializer_list<std::array<std::size_t, 4>> ranges) {
    for (const auto& r : ranges) {
      for (std::size_t y = r[2]; y < r[3]; ++y) {
        for (std::size_t x = r[0]; x < r[1]; ++x) {
          std::copy(kMask.begin(), kMask.end(), f.pixels.begin() + static_cast<std::ptrdiff_t>((y * 100 + x) * 4));
        }
      }
    }
    return f.pixels;
  }

  // A remembered target: sensitive with bounds, but with no process id.
  static SemanticTarget at(Rect bounds) {
    SemanticTarget t;
    t.bounds = bounds;
    t.sensitive = true;
    return t;
  }

  // Makes each element a child of an app element registered under kPid, so sensitive_targets finds
  // them.
  void recorded_app_with(std::initializer_list<std::pair<std::string, FakeElement>> elements) {
    FakeElement app;
    app.pid = kPid;
    for (const auto& [key, element] : elements) {
      app.children.push_back(key);
      tree.add_element(key, element);
    }
    tree.add_element("app", app);
    tree.set_application(kPid, "app");
  }
};

// {10.5, 20.2, 5, 3} spans x 10.5 to 15.5 and y 20.2 to 23.2, so pixels 10–15 by 20–23 are
// painted. A rect touching x = 100 clips to zero width and paints nothing.
TEST_F(MaskTest, PaintsOnlyTheCoveredPixels) {
  struct Case {
    const char* name;
    Rect bounds;
    std::uint64_t count;
    std::array<std::size_t, 4> range;  // x0, x1, y0, y1
  };
  const Case cases[] = {
      {"fractional edges widen to whole pixels", {10.5, 20.2, 5, 3}, 1, {10, 16, 20, 24}},
      {"half outside is clipped", {90, 70, 20, 20}, 1, {90, 100, 70, 80}},
      {"above and left is clipped", {-5, -5, 10, 10}, 1, {0, 5, 0, 5}},
      {"wholly outside", {200, 200, 10, 10}, 0, {0, 0, 0, 0}},
      {"touching the edge only", {100, 10, 10, 10}, 0, {0, 0, 0, 0}},
  };
  const auto selection = window_selection();
  for (const auto& c : cases) {
    auto f = frame();
    const auto expected = painted(f, {c.range});
    EXPECT_EQ(selection.mask_sensitive_targets(f, {at(c.bounds)}), c.count) << c.name;
    EXPECT_EQ(f.pixels, expected) << c.name;
  }
}

// The walked password and its remembered copy map to one rect, and the repeated remembered rect to
// another. The unbounded target and the plain "Name" field are not painted, so the answer is 2.
TEST_F(MaskTest, PaintsTheWalkAndTheRememberedTargetsOnceEach) {
  recorded_app_with({{"pw", password({10, 20, 30, 40})}, {"name", field("Name", {0, 0, 5, 5})}});
  const auto selection = window_selection();
  auto f = frame();
  const auto expected = painted(f, {{10, 40, 20, 60}, {50, 60, 0, 10}});
  const std::vector<SemanticTarget> remembered = {at({10, 20, 30, 40}), at({50, 0, 10, 10}), at({50, 0, 10, 10}),
                                                  SemanticTarget{}};
  EXPECT_EQ(selection.mask_sensitive_targets(f, remembered), 2U);
  EXPECT_EQ(f.pixels, expected);
}

// Without trust, the walk yields nothing, yet the remembered targets are still painted.
TEST_F(MaskTest, WithoutTrustPaintsOnlyTheRememberedTargets) {
  recorded_app_with({{"pw", password({10, 20, 30, 40})}});
  consents.set_accessibility_trusted(false);
  auto f = frame();
  const auto expected = painted(f, {{50, 60, 0, 10}});
  EXPECT_EQ(window_selection().mask_sensitive_targets(f, {at({50, 0, 10, 10})}), 1U);
  EXPECT_EQ(f.pixels, expected);
}

// A NaN scale makes the target unmappable, so nothing is painted and 0 is answered.
TEST_F(MaskTest, SkipsWhatCannotBeMappedAndWritesOnlyInsideTheBuffer) {
  auto f = frame();
  f.metadata.point_pixel_scale = std::numeric_limits<double>::quiet_NaN();
  const auto untouched = f.pixels;
  EXPECT_EQ(window_selection().mask_sensitive_targets(f, {at({10, 10, 10, 10})}), 0U);
  EXPECT_EQ(f.pixels, untouched);

  // The rect covers rows 2 to 11 of column 0. Only the pixel at byte 800 fits in the 808-byte
  // buffer; the next row's index is past the end, so painting stops. The rect still counts as one.
  auto short_frame = frame();
  short_frame.pixels.resize(100 * 4 * 2 + 8);  // two rows and two pixels
  auto expected = short_frame.pixels;
  std::copy(kMask.begin(), kMask.end(), expected.begin() + 100 * 4 * 2);
  EXPECT_EQ(window_selection().mask_sensitive_targets(short_frame, {at({0, 2, 1, 10})}), 1U);
  EXPECT_EQ(short_frame.pixels, expected);
}

}  // namespace
}  // namespace capture_macos
