#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "fixture.hpp"

namespace capture_macos::x11 {
namespace {

using namespace test_support;

// The picker's one answer, waited for without a time limit of the picker's own.
class Answer {
 public:
  PickerCompletion completion() {
    return [this](PickerOutcome outcome) {
      const std::lock_guard lock(mutex_);
      outcome_ = std::move(outcome);
      changed_.notify_all();
    };
  }
  std::optional<PickerOutcome> wait() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 20s, [&] { return outcome_.has_value(); });
    return outcome_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<PickerOutcome> outcome_;
};

PickerConfiguration mode(PickerMode m) {
  PickerConfiguration c;
  c.allowed_modes = {m};
  c.excluded_bundle_ids = {"com.velotra.desktop"};
  return c;
}

// The picker is ready once it holds the pointer: clicks before that go to the windows.
bool picker_holds_pointer() {
  return eventually([] { return pointer_is_grabbed(); });
}

bool click_at(double x, double y) {
  return xdotool(
      {"mousemove", "--sync", std::to_string(static_cast<int>(x)), std::to_string(static_cast<int>(y)), "click", "1"});
}

TEST(X11Picker, AClickPicksTheWindowUnderThePointerPassingOverOurOwn) {
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  auto client = TestClient::start({Rect{100, 100, 400, 300}, 0x00ff00});
  ASSERT_TRUE(client);
  SolidWindow own(Rect{900, 100, 300, 300}, 0xffff00);
  // Bare root, without any window.
  const Point desktop{1500, 900};

  Answer answer;
  backend->screen->present_picker(mode(PickerMode::SingleWindow), answer.completion());
  ASSERT_TRUE(picker_holds_pointer());
  ASSERT_TRUE(click_at(1000, 200));  // this process's own window: passed over
  ASSERT_TRUE(click_at(desktop.x, desktop.y));
  ASSERT_TRUE(click_at(300, 200));

  const auto outcome = answer.wait();
  ASSERT_TRUE(outcome);
  const auto* picked = std::get_if<PickerResult>(&*outcome);
  ASSERT_NE(picked, nullptr);
  ASSERT_EQ(picked->windows.size(), 1U);
  EXPECT_EQ(picked->windows[0].window_id, client->window());
  EXPECT_EQ(picked->windows[0].owner_pid, client->pid());
  EXPECT_TRUE(picked->display_ids.empty());
  ASSERT_TRUE(picked->filter);
  EXPECT_EQ(picked->filter->content_rect(), client->frame());
  EXPECT_EQ(picked->filter->point_pixel_scale(), 1.0F);
  // The grab is given back.
  EXPECT_TRUE(eventually([] { return !pointer_is_grabbed(); }));
}

TEST(X11Picker, InDisplayModeAClickPicksTheMonitorUnderIt) {
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  auto content = backend->screen->shareable_content(std::chrono::steady_clock::now() + 2s);
  ASSERT_TRUE(content && content->displays.size() == 1);

  Answer answer;
  backend->screen->present_picker(mode(PickerMode::SingleDisplay), answer.completion());
  ASSERT_TRUE(picker_holds_pointer());
  ASSERT_TRUE(click_at(1234, 567));

  const auto outcome = answer.wait();
  ASSERT_TRUE(outcome);
  const auto* picked = std::get_if<PickerResult>(&*outcome);
  ASSERT_NE(picked, nullptr);
  EXPECT_EQ(picked->display_ids, std::vector<std::uint32_t>{content->displays[0].display_id});
  EXPECT_TRUE(picked->windows.empty());
  ASSERT_TRUE(picked->filter);
  EXPECT_EQ(picked->filter->content_rect(), content->displays[0].frame);
}

TEST(X11Picker, EscapeCancels) {
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  Answer answer;
  backend->screen->present_picker(mode(PickerMode::SingleWindow), answer.completion());
  ASSERT_TRUE(picker_holds_pointer());
  ASSERT_TRUE(xdotool({"key", "Escape"}));

  const auto outcome = answer.wait();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(std::holds_alternative<PickerCancelled>(*outcome));
  EXPECT_TRUE(eventually([] { return !pointer_is_grabbed(); }));
}

TEST(X11Picker, ABackendThatGoesEndsItsOpenPickerAsCancelled) {
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  Answer answer;
  backend->screen->present_picker(mode(PickerMode::SingleWindow), answer.completion());
  ASSERT_TRUE(picker_holds_pointer());
  backend.reset();

  const auto outcome = answer.wait();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(std::holds_alternative<PickerCancelled>(*outcome));
}

// Where the manager has put a window and at the size it gave it: unchanged for a while.
std::optional<Rect> settled_frame(X11Backends& backend, std::uint32_t window) {
  std::optional<Rect> frame;
  auto since = std::chrono::steady_clock::now();
  const bool settled = eventually(
      [&] {
        const auto content = backend.screen->shareable_content(std::chrono::steady_clock::now() + 5s);
        if (!content) return false;
        for (const auto& w : content->windows) {
          if (w.window_id != window) continue;
          if (w.frame != frame) {
            frame = w.frame;
            since = std::chrono::steady_clock::now();
          }
          return std::chrono::steady_clock::now() - since >= 1s;
        }
        return false;
      },
      30s);
  return settled ? frame : std::nullopt;
}

class X11PickerUnderManager : public ::testing::TestWithParam<WindowManager::Kind> {};

// Whatever the manager does with its frames (reparents, tiles, makes them override-redirect),
// a click on the frame or the client picks the client window; a popup (override-redirect,
// no client inside) is passed over for what lies beneath.
TEST_P(X11PickerUnderManager, AClickOnAManagedWindowPicksItsClient) {
  auto wm = WindowManager::start(GetParam());
  ASSERT_TRUE(wm);
  auto backend = open_backend();
  ASSERT_TRUE(backend);
  auto client = TestClient::start({Rect{200, 200, 400, 300}, 0x00ff00});
  ASSERT_TRUE(client);
  const auto frame = settled_frame(*backend, client->window());
  ASSERT_TRUE(frame);
  const Point middle{frame->x + frame->width / 2, frame->y + frame->height / 2};
  TestClient::Options popup_options{Rect{middle.x - 150, middle.y - 100, 300, 200}, 0xff00ff};
  popup_options.popup = true;
  auto popup = TestClient::start(popup_options);
  ASSERT_TRUE(popup);

  struct Case {
    const char* what;
    Point at;
  };
  const Case cases[] = {
      {"its title bar", {middle.x, frame->y - 4}},
      {"its content", {frame->x + 20, frame->y + 20}},
      {"a popup over it", middle},
  };
  for (const auto& c : cases) {
    Answer answer;
    backend->screen->present_picker(mode(PickerMode::SingleWindow), answer.completion());
    ASSERT_TRUE(picker_holds_pointer()) << c.what;
    ASSERT_TRUE(click_at(c.at.x, c.at.y)) << c.what;
    const auto outcome = answer.wait();
    ASSERT_TRUE(outcome) << c.what << ": nothing picked";
    const auto* picked = std::get_if<PickerResult>(&*outcome);
    ASSERT_NE(picked, nullptr) << c.what;
    ASSERT_EQ(picked->windows.size(), 1U) << c.what;
    EXPECT_EQ(picked->windows[0].window_id, client->window()) << c.what;
    EXPECT_EQ(picked->windows[0].owner_pid, client->pid()) << c.what;
    ASSERT_TRUE(eventually([] { return !pointer_is_grabbed(); })) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Managers, X11PickerUnderManager,
                         ::testing::Values(WindowManager::Kind::Openbox, WindowManager::Kind::Xfwm4Compositing,
                                           WindowManager::Kind::I3, WindowManager::Kind::Fluxbox,
                                           WindowManager::Kind::Metacity),
                         [](const auto& p) {
                           switch (p.param) {
                             case WindowManager::Kind::Openbox: return "Openbox";
                             case WindowManager::Kind::Xfwm4Compositing: return "Xfwm4";
                             case WindowManager::Kind::I3: return "I3";
                             case WindowManager::Kind::Fluxbox: return "Fluxbox";
                             case WindowManager::Kind::Metacity: return "Metacity";
                             case WindowManager::Kind::Kwin: return "Kwin";
                           }
                           return "";
                         });

}  // namespace
}  // namespace capture_macos::x11
