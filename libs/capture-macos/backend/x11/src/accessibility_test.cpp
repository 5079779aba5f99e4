#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "capture_macos/accessibility.hpp"
#include "capture_macos/selection.hpp"
#include "fixture.hpp"

namespace capture_macos::x11 {
namespace {

using capture_domain::TargetKind;
using namespace test_support;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::Optional;

Point centre(const Rect& r) { return {r.x + r.width / 2, r.y + r.height / 2}; }

bool near(const Rect& a, const Rect& b) {
  return std::fabs(a.x - b.x) <= 2 && std::fabs(a.y - b.y) <= 2 && std::fabs(a.width - b.width) <= 2 &&
         std::fabs(a.height - b.height) <= 2;
}

// The client's accessibility tree is registered a little after its window shows.
std::optional<SemanticTarget> target_at(const Backends& backends, Point p) {
  std::optional<SemanticTarget> found;
  eventually([&] {
    found = semantic_target_at(backends, p.x, p.y);
    return found && found->role == "AXTextField";
  });
  return found;
}

struct EntryCase {
  const char* label;
  std::optional<std::string> subrole;
  bool sensitive;
};

void PrintTo(const EntryCase& c, std::ostream* out) { *out << c.label; }

class X11ElementAtPoint : public ::testing::TestWithParam<EntryCase> {};

TEST_P(X11ElementAtPoint, ReadsTheEntryUnderThePoint) {
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  auto client = TestClient::start({Rect{200, 150, 400, 300}, 0x3366ff});
  ASSERT_TRUE(client);
  const bool secret = std::string(GetParam().label) == "Secret";
  const Rect entry = secret ? client->secret_entry() : client->name_entry();

  const auto target = target_at(backend->backends(), centre(entry));
  ASSERT_TRUE(target);
  EXPECT_EQ(target->role, "AXTextField");
  EXPECT_EQ(target->subrole, GetParam().subrole);
  EXPECT_EQ(target->label, GetParam().label);
  EXPECT_EQ(target->process_id, client->pid());
  ASSERT_TRUE(target->bounds);
  EXPECT_TRUE(near(*target->bounds, entry))
      << target->bounds->x << "," << target->bounds->y << " " << target->bounds->width << "x" << target->bounds->height;
  EXPECT_EQ(target->sensitive, GetParam().sensitive);
}

INSTANTIATE_TEST_SUITE_P(Entries, X11ElementAtPoint,
                         ::testing::Values(EntryCase{"Name", std::nullopt, false},
                                           EntryCase{"Secret", "AXSecureTextField", true}),
                         [](const auto& p) { return std::string(p.param.label); });

TEST(X11Accessibility, TheFocusedElementFollowsTheKeyboardFocus) {
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  auto client = TestClient::start({Rect{200, 150, 400, 300}, 0x3366ff});
  ASSERT_TRUE(client);
  ASSERT_TRUE(target_at(backend->backends(), centre(client->name_entry())));
  ASSERT_TRUE(xdotool({"windowfocus", "--sync", std::to_string(client->window())}));

  struct Step {
    Rect entry;
    std::string label;
    bool sensitive;
  };
  for (const auto& step : {Step{client->name_entry(), "Name", false}, Step{client->secret_entry(), "Secret", true}}) {
    const Point p = centre(step.entry);
    ASSERT_TRUE(xdotool({"mousemove", "--sync", std::to_string(static_cast<int>(p.x)),
                         std::to_string(static_cast<int>(p.y)), "click", "1"}));
    std::optional<SemanticTarget> focused;
    EXPECT_TRUE(eventually([&] {
      focused = focused_semantic_target(backend->backends());
      return focused && focused->label == step.label;
    })) << step.label;
    ASSERT_TRUE(focused);
    EXPECT_EQ(focused->process_id, client->pid());
    EXPECT_EQ(focused->sensitive, step.sensitive);
  }
}

TEST(X11Accessibility, ThePasswordEntryIsFoundAndMaskedInACapturedFrame) {
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  auto client = TestClient::start({Rect{100, 100, 400, 300}, 0xff0000});
  ASSERT_TRUE(client);
  auto filter = backend->screen->window_filter(client->window());
  ASSERT_TRUE(filter);
  const MacCaptureSelection selection(backend->backends(), WindowTarget{client->window()}, client->pid(), *filter, 400,
                                      300, TargetKind::Window);
  ASSERT_TRUE(target_at(backend->backends(), centre(client->secret_entry())));

  // The walk of the application finds the one sensitive element, where it is.
  const auto sensitive = selection.sensitive_targets();
  ASSERT_THAT(sensitive, ElementsAre(Field(&SemanticTarget::label, Optional(std::string("Secret")))));
  ASSERT_TRUE(sensitive[0].bounds);
  EXPECT_TRUE(near(*sensitive[0].bounds, client->secret_entry()));

  auto frame = selection.capture_frame();
  ASSERT_TRUE(frame) << frame.error().text();
  selection.mask_sensitive_targets(*frame, {});
  const auto at = [&](const Point& p) {
    const auto c = selection.map_global_point(p.x, p.y);
    return pixel(frame->pixels, frame->width, c->x, c->y);
  };
  const Rgba mask{16, 17, 20, 255};
  EXPECT_EQ(at(centre(client->secret_entry())), mask);
  EXPECT_NE(at(centre(client->name_entry())), mask);
  EXPECT_EQ(at(centre(client->colour_area())), rgb(0xff0000));
}

}  // namespace
}  // namespace capture_macos::x11
