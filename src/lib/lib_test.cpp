/*
 * Drives the whole app through AppFixture and its fake shell backend to check start-up, the quit
 * guard, the status item, window reopening, deep links and the permission commands. Reads of the
 * fake's windows, emitted events and status items go through on_main. An empty on_main call after
 * an action lets the work it queued finish before the checks. The quit-guard tests set capture
 * status with menu_bar::update_capture_status, then inspect the window ops, the emitted event and
 * the journal. The permission tests steer PATH with PathOverride, so that a settings opener either
 * finds nothing or runs a script the test wrote.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "lib/run.hpp"
#include "lib/testing/app_fixture.hpp"
#include "menu_bar/menu_bar.hpp"
#include "platform/png.hpp"
#include "platform/process.hpp"
#include "smart_capture/manager.hpp"

namespace velotra_desktop_lib {
namespace {

using smart_capture::SmartCaptureStatus;
using testing::AppFixture;

// Copies the main window's op list inside on_main and returns the copy, so callers compare it
// without touching the fake's state again.
std::vector<shell::WindowOp> main_ops(AppFixture& f) {
  std::vector<shell::WindowOp> ops;
  f.shell_backend->on_main([&] { ops = f.shell_backend->windows["main"].ops; });
  return ops;
}

// Takes the same kind of copy for the emitted events; an empty result means no event was sent.
std::vector<shell::fake::Emitted> emitted(AppFixture& f) {
  std::vector<shell::fake::Emitted> out;
  f.shell_backend->on_main([&] { out = f.shell_backend->emitted; });
  return out;
}

// The window icon comes as pixels the build decoded from the app's PNG: the same pixels, at
// its size.
TEST(StartUp, TheWindowIconIsTheAppIconsPixels) {
  // The built context carries the window icon as decoded RGBA; the test decodes the PNG at
  // VELOTRA_APP_ICON itself and compares sizes and bytes.
  auto context = build_context();
  ASSERT_TRUE(context) << context.error();
  std::ifstream in(VELOTRA_APP_ICON, std::ios::binary);
  const std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto decoded = platform::decode_png(png);
  ASSERT_TRUE(decoded) << decoded.error();
  const platform::RgbaImage& icon = context->config.window_icon;
  EXPECT_EQ(icon.width, 256u);
  EXPECT_EQ(icon.height, 256u);
  EXPECT_EQ(icon.width, decoded->width);
  EXPECT_EQ(icon.height, decoded->height);
  // Equal width and height alone would not catch a wrong decode, so every RGBA byte is compared as
  // well.
  EXPECT_TRUE(icon.rgba == decoded->rgba);
}

TEST(StartUp, LogsStartedThenReadyAfterTheStatusItemAndLaunchLinks) {
  AppFixture f;
  // Start-up journals exactly two entries, started then ready. The single launch URL is accepted
  // before ready, which is why after_ready is false.
  ASSERT_FALSE(f.exited());
  EXPECT_EQ(f.journal(), (std::vector<std::string>{"desktop_process_started", "desktop_app_ready"}));
  ASSERT_EQ(f.accepted.size(), 1U);
  EXPECT_EQ(f.accepted[0].url, AppFixture::kLaunchUrl);
  EXPECT_FALSE(f.accepted[0].after_ready);

  auto app = f.app();
  EXPECT_NE(app.state<menu_bar::MenuBarController>(), nullptr);
  EXPECT_NE(app.state<smart_capture::SmartCaptureManager>(), nullptr);
  // No session exists at start, so the manager's snapshot is empty.
  EXPECT_FALSE(app.state<smart_capture::SmartCaptureManager>()->snapshot().has_value());
  f.shell_backend->on_main([&] {
    auto& b = *f.shell_backend;
    ASSERT_EQ(b.windows.count("main"), 1U);
    EXPECT_EQ(b.context.config.window.title, "Velotra Desktop");
    EXPECT_EQ(b.context.config.window.width, 1040);
    EXPECT_EQ(b.context.config.window.min_size, std::make_pair(720, 640));
    ASSERT_EQ(b.status_items.count("velotra-menu-bar"), 1U);
    EXPECT_EQ(b.status_items["velotra-menu-bar"]->tooltip_, "Velotra · 대기 중");
    // A left click on the status item does not open its menu; the Windows test shows that such a
    // click brings the window back instead.
    EXPECT_FALSE(b.status_menu_on_left_click["velotra-menu-bar"]);
    // The application submenu ends with the app's quit item in place of the stock one.
    ASSERT_FALSE(b.application_menu.empty());
    const auto& items = b.application_menu.front().children;
    ASSERT_FALSE(items.empty());
    ASSERT_EQ(items.back().kind, shell::MenuEntry::Kind::Item);
    EXPECT_EQ(items.back().item->id(), "velotra-app-quit");
    EXPECT_EQ(items.back().item->text(), "Velotra Desktop 종료");
    EXPECT_EQ(items.back().item->accelerator(), "CmdOrCtrl+Q");
    for (const auto& e : items) {
      EXPECT_FALSE(e.kind == shell::MenuEntry::Kind::Stock && e.stock == shell::StockItem::Quit);
    }
  });
}

TEST(StartUp, AStatusItemThatCannotBeCreatedEndsStartUpBeforeReady) {
  // Covers both ways the status item can fail: the backend exports no status items, or creating
  // one reports an error. Either way the process exits with 101, only "desktop_process_started" is
  // journalled, and no launch URL is accepted.
  for (const bool exported_but_failing : {false, true}) {
    AppFixture f([&](shell::fake::FakeBackend& b) {
      if (exported_but_failing) {
        b.status_item_error = "no session bus";
      } else {
        b.status_items_exported = false;
      }
    });
    EXPECT_EQ(f.wait_exit(), 101);
    EXPECT_EQ(f.journal(), std::vector<std::string>{"desktop_process_started"});
    EXPECT_TRUE(f.accepted.empty());
  }
}

// The three entry points to quitting that the guard must cover alike.
enum class Way { AppMenu, TrayMenu, Command };

// The command form answers "null" whether or not the quit goes through; the closing empty on_main
// lets the queued quit handling run before the caller checks.
void ask_to_quit(AppFixture& f, Way way) {
  switch (way) {
    case Way::AppMenu: f.shell_backend->activate_menu("velotra-app-quit"); break;
    case Way::TrayMenu: f.shell_backend->activate_menu("velotra-tray-quit"); break;
    case Way::Command: EXPECT_EQ(f.shell_backend->invoke("quit_desktop_app").get().json, "null"); break;
  }
  f.shell_backend->on_main([] {});
}

TEST(QuitGuard, EveryWayToQuitIsRefusedWhileCaptureWorkIsInProgress) {
  const std::pair<SmartCaptureStatus, const char*> blocking[] = {{SmartCaptureStatus::Recording, "recording"},
                                                                 {SmartCaptureStatus::Paused, "paused"},
                                                                 {SmartCaptureStatus::Finalizing, "finalizing"}};
  // A fresh fixture for each status and way, so one refused quit leaves nothing behind for the
  // next case.
  for (const auto& [status, word] : blocking) {
    for (const Way way : {Way::AppMenu, Way::TrayMenu, Way::Command}) {
      AppFixture f;
      menu_bar::update_capture_status(f.app(), status);
      (void)f.journal();
      ask_to_quit(f, way);
      EXPECT_FALSE(f.exited()) << word;
      const auto events = emitted(f);
      ASSERT_EQ(events.size(), 1U) << word;
      EXPECT_EQ(events[0].event, "desktop://quit-blocked");
      EXPECT_EQ(events[0].payload, std::string("{\"status\":\"") + word + "\"}");
      EXPECT_EQ(main_ops(f), (std::vector<shell::WindowOp>{shell::WindowOp::Unminimize, shell::WindowOp::Show,
                                                           shell::WindowOp::Focus}));
      EXPECT_EQ(f.journal(),
                (std::vector<std::string>{"desktop_process_started", "desktop_app_ready", "desktop_quit_blocked"}));
    }
  }
}

TEST(QuitGuard, QuitsWithCodeZeroWhenNoCaptureWorkIsInProgress) {
  for (const auto status : {SmartCaptureStatus::Ready, SmartCaptureStatus::Completed, SmartCaptureStatus::Failed}) {
    for (const Way way : {Way::AppMenu, Way::TrayMenu, Way::Command}) {
      AppFixture f;
      // Recording is set first so the guard is armed; the later status must clear it. Each cleared
      // case exits with code 0 and emits nothing.
      menu_bar::update_capture_status(f.app(), SmartCaptureStatus::Recording);
      menu_bar::update_capture_status(f.app(), status);
      ask_to_quit(f, way);
      EXPECT_EQ(f.wait_exit(), 0);
      EXPECT_TRUE(emitted(f).empty());
    }
  }
}

// A device listing that hung, its tool with a child of its own, when the page quits: the
// app ends them both, whichever thread waits for the tool.
TEST(QuitGuard, QuittingEndsEveryToolStillRunning) {
  using namespace std::chrono_literals;
  // A sleep length unique to this test process, so the /proc scan finds only its own sleeper. For
  // example, pid 1234 gives "3001234".
  const std::string mark = std::to_string(3'000'000 + ::getpid());
  // /proc/<pid>/cmdline separates the arguments with NULs and ends with one, so the expected text
  // is "sleep", NUL, the mark, NUL. The length 6 keeps the first NUL in the literal.
  const std::string sleeping = std::string("sleep\0", 6) + mark + std::string(1, '\0');
  // True while a process with exactly that command line exists and is not a zombie. In /proc stat
  // the state letter follows the closing parenthesis of the name, so ") Z" marks a zombie.
  auto sleeps = [&] {
    std::error_code failed;
    // The error_code overloads end the scan quietly when /proc cannot be listed, rather than
    // throwing out of the lambda.
    for (std::filesystem::directory_iterator entry("/proc", failed), end; !failed && entry != end;
         entry.increment(failed)) {
      std::ifstream cmdline(entry->path() / "cmdline");
      std::ifstream stat(entry->path() / "stat");
      std::string text;
      std::string state;
      // A process that ends while it is read fails the read: it runs no more.
      try {
        text.assign(std::istreambuf_iterator<char>(cmdline), std::istreambuf_iterator<char>());
        state.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
      } catch (const std::exception&) {
        continue;
      }
      if (text == sleeping && state.find(") Z") == std::string::npos) return true;
    }
    return false;
  };
  AppFixture f;
  auto hung = std::async(std::launch::async, [&] {
    // The shell starts the marked sleep in the background, then execs itself into a 120 s sleep
    // under a 120 s deadline. Only the quit can end the tool sooner, and the marked sleep is the
    // tool's own child.
    return platform::run_process({"/bin/sh", "-c", "sleep " + mark + " & exec sleep 120"}, {.deadline = 120s});
  });
  // Polls up to 6000 × 10 ms, that is 60 s, for the child to appear before quitting.
  for (int i = 0; i < 6000 && !sleeps(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(sleeps());
  ask_to_quit(f, Way::Command);
  EXPECT_EQ(f.wait_exit(), 0);
  ASSERT_EQ(hung.wait_for(60s), std::future_status::ready);
  const auto ended = hung.get();
  ASSERT_TRUE(ended);
  // The tool itself is reported as killed by SIGKILL, not as having timed out on its own.
  EXPECT_EQ(ended->signal, SIGKILL);
  // Up to 3000 × 10 ms, 30 s, for the backgrounded child to go as well.
  for (int i = 0; i < 3000 && sleeps(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(sleeps()) << "the tool's child outlived the app";
}

TEST(QuitGuard, AnExitRequestThatRacedAStatusChangeIsCaughtByTheRunHandler) {
  AppFixture f;
  menu_bar::update_capture_status(f.app(), SmartCaptureStatus::Recording);
  // Calls exit directly, skipping the request path; the run handler still sees the recording
  // status, keeps the app alive and emits the one quit-blocked event.
  f.app().exit(0);  // as if request_quit had let it through a moment earlier
  f.shell_backend->on_main([] {});
  EXPECT_FALSE(f.exited());
  ASSERT_EQ(emitted(f).size(), 1U);
}

TEST(QuitGuard, OneEnginesEndDoesNotUnblockTheOthersRecording) {
  AppFixture f;
  auto app = f.app();
  // The desktop engine reports through its reporter, as the engine does.
  app.state<EngineHost>()->handle->status->update_capture_status(SmartCaptureStatus::Recording);
  menu_bar::update_capture_status(app, SmartCaptureStatus::Recording, menu_bar::CaptureEngine::Device);
  menu_bar::update_capture_status(app, SmartCaptureStatus::Completed, menu_bar::CaptureEngine::Device);
  EXPECT_TRUE(menu_bar::should_block_quit(app));
  f.shell_backend->on_main(
      [&] { EXPECT_EQ(f.shell_backend->status_items["velotra-menu-bar"]->tooltip_, "Velotra · 녹화 중"); });
  menu_bar::update_capture_status(app, SmartCaptureStatus::Completed, menu_bar::CaptureEngine::Desktop);
  EXPECT_FALSE(menu_bar::should_block_quit(app));
}

// Each update runs on a fresh thread that is joined before the fake's state is read, so the checks
// see only finished updates.
TEST(StatusItem, MirrorsEachNewStatusFromAnyThread) {
  AppFixture f;
  auto app = f.app();
  struct Case {
    SmartCaptureStatus status;
    const char* line;
    const char* quit;
    const char* tip;
    std::array<std::uint8_t, 3> dot;  // {0,0,0}: no dot
  };
  const Case cases[] = {
      {SmartCaptureStatus::Recording, "상태 · 녹화 중", "녹화를 마친 후 종료", "Velotra · 녹화 중", {0xFF, 0x3B, 0x30}},
      {SmartCaptureStatus::Paused,
       "상태 · 일시정지됨",
       "녹화를 마친 후 종료",
       "Velotra · 일시정지됨",
       {0xFF, 0x95, 0x00}},
      {SmartCaptureStatus::Finalizing,
       "상태 · 저장 중",
       "녹화를 마친 후 종료",
       "Velotra · 저장 중",
       {0xFF, 0x95, 0x00}},
      {SmartCaptureStatus::Failed, "상태 · 녹화 오류", "Velotra 종료", "Velotra · 녹화 오류", {0, 0, 0}},
  };
  for (const auto& c : cases) {
    std::thread([&] { menu_bar::update_capture_status(app, c.status); }).join();
    f.shell_backend->on_main([&] {
      auto& b = *f.shell_backend;
      EXPECT_EQ(b.menu_texts["velotra-status"], c.line);
      EXPECT_EQ(b.menu_texts["velotra-tray-quit"], c.quit);
      auto& item = *b.status_items["velotra-menu-bar"];
      EXPECT_EQ(item.tooltip_, c.tip);
      // The dot's centre pixel.
      const auto& icon = item.shown_;
      // Byte offset of the pixel at row height−6, column width−5, with four bytes per pixel. For a
      // 22×22 icon that is ((16 × 22) + 17) × 4 = 1476.
      const std::size_t at = ((icon.height - 6) * icon.width + (icon.width - 5)) * 4;
      if (c.dot == std::array<std::uint8_t, 3>{0, 0, 0}) {
        // Failed has no dot, so the shown icon must be the base icon, byte for byte.
        EXPECT_EQ(icon.rgba, item.icon_.rgba);
      } else {
        EXPECT_EQ((std::array<std::uint8_t, 3>{icon.rgba[at], icon.rgba[at + 1], icon.rgba[at + 2]}), c.dot);
        EXPECT_EQ(icon.rgba[at + 3], 255);
      }
    });
  }
  // An unchanged status touches nothing.
  f.shell_backend->on_main([&] { f.shell_backend->status_items["velotra-menu-bar"]->tooltip_ = "untouched"; });
  menu_bar::update_capture_status(app, SmartCaptureStatus::Failed);
  f.shell_backend->on_main(
      [&] { EXPECT_EQ(f.shell_backend->status_items["velotra-menu-bar"]->tooltip_, "untouched"); });
}

TEST(Windows, ClosingHidesAndReopenOrTheStatusItemBringsItBack) {
  AppFixture f;
  auto visible = [&] {
    bool v = false;
    f.shell_backend->on_main([&] { v = f.shell_backend->windows["main"].visible; });
    return v;
  };
  // Closing is refused: request_close returns false, and the window is hidden while the app keeps
  // running.
  EXPECT_FALSE(f.shell_backend->request_close("main"));
  EXPECT_FALSE(visible());
  EXPECT_FALSE(f.exited());
  f.shell_backend->reopen();
  EXPECT_TRUE(visible());
  const auto before = main_ops(f).size();
  // Reopen only acts on a hidden window, so the op count must not grow.
  f.shell_backend->reopen();  // already visible: nothing
  EXPECT_EQ(main_ops(f).size(), before);

  using E = shell::TrayEvent;
  ASSERT_TRUE(f.app().window("main")->hide());
  // Only a left click on release shows the window. A press, a right click, a double click and
  // pointer entry each leave it hidden.
  for (const E ignored :
       {E{E::Kind::Click, E::Button::Left, E::State::Down}, E{E::Kind::Click, E::Button::Right, E::State::Up},
        E{E::Kind::DoubleClick, E::Button::Left, E::State::Up}, E{E::Kind::Enter, E::Button::Left, E::State::Up}}) {
    f.shell_backend->tray("velotra-menu-bar", ignored);
  }
  EXPECT_FALSE(visible());
  f.shell_backend->tray("velotra-menu-bar", E{E::Kind::Click, E::Button::Left, E::State::Up});
  EXPECT_TRUE(visible());
  ASSERT_TRUE(f.app().window("main")->hide());
  f.shell_backend->activate_menu("velotra-open");
  EXPECT_TRUE(visible());
}

TEST(DeepLinks, LaterUrlsAreHandedOnInOrderAndABadPayloadNotAtAll) {
  AppFixture f;
  f.shell_backend->open_urls({"VELOTRA://pair?code=1", "velotra://import/p1"});
  f.shell_backend->open_urls({"velotra://fine", "not a url"});
  f.shell_backend->on_main([] {});
  std::lock_guard lock(f.mutex);
  ASSERT_EQ(f.accepted.size(), 3U);
  EXPECT_EQ(f.accepted[1].url, "velotra://pair?code=1");
  EXPECT_EQ(f.accepted[2].url, "velotra://import/p1");
  EXPECT_TRUE(f.accepted[1].after_ready);
}

TEST(DeepLinks, EachUrlIsHandedOnAsItsHrefAndOneThatDoesNotParseNotAtAll) {
  // Each URL is sent alone. Surrounding whitespace, tabs and newlines included, is trimmed; scheme
  // and host are lowercased; an https URL gains the root "/". Spaces, an unclosed IPv6 bracket, an
  // empty host and an empty string are all dropped.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"velotra://pair?code=1", "velotra://pair?code=1"},
      {"  VeLoTrA://x\t\n ", "velotra://x"},
      {"https://EXAMPLE.com", "https://example.com/"},
      {"velotra://a b", std::nullopt},
      {"velotra://[::1", std::nullopt},
      {"https://", std::nullopt},
      {"http://exa mple.com/", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  AppFixture f;
  std::vector<std::string> expected = {AppFixture::kLaunchUrl};
  for (const auto& [in, out] : cases) {
    f.shell_backend->open_urls({in});
    if (out) expected.push_back(*out);
  }
  f.shell_backend->on_main([] {});
  std::lock_guard lock(f.mutex);
  std::vector<std::string> handed;
  for (const auto& a : f.accepted) handed.push_back(a.url);
  EXPECT_EQ(handed, expected);
}

// PATH set to `dir` first (only `dir` when `alone`) for as long as this lives.
class PathOverride {
 public:
  // Saves the current PATH, using "" when it is unset, then sets PATH to `dir` alone or with `dir`
  // in front of the old value.
  PathOverride(const std::filesystem::path& dir, bool alone)
      : old_(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "") {
    ::setenv("PATH", alone ? dir.c_str() : (dir.string() + ":" + old_).c_str(), 1);
  }
  // Restores the saved text, so a PATH that was unset comes back set to the empty string.
  ~PathOverride() { ::setenv("PATH", old_.c_str(), 1); }
  PathOverride(const PathOverride&) = delete;
  PathOverride& operator=(const PathOverride&) = delete;

 private:
  std::string old_;
};

TEST(PermissionCommands, AnswerFromTheCaptureBackendAndOpenersFail) {
  // A desktop without accessibility settings, whatever this machine has installed.
  const auto empty = std::filesystem::path(::testing::TempDir()) / ("no-settings-" + std::to_string(::getpid()));
  std::filesystem::create_directories(empty);
  const PathOverride path(empty, true);
  AppFixture f;
  f.capture.permissions->set_listen_event_access(true);
  f.capture.permissions->set_accessibility_trusted(false);
  auto invoke = [&](const char* name) { return f.shell_backend->invoke(name).get(); };

  auto support = invoke("capture_support");
  EXPECT_TRUE(support.ok);
  // Fields are camelCase and in a fixed order. Screen recording reads false, while input
  // monitoring follows the listen access set to true above.
  EXPECT_EQ(support.json,
            R"({"platform":"macos","supported":true,"minimumSystemVersion":"14.2","screenRecordingGranted":false,)"
            R"("inputMonitoringGranted":true,"accessibilityGranted":false,"targets":["window","display"]})");

  const std::string pane =
      R"J({"code":"capture_failed","message":"개인정보 보호 설정을 열 수 없습니다: No such file or directory (os error 2)","recovery":"retry"})J";
  // All three commands fail with the same capture_failed record, recovery "retry", because none of
  // them can open the privacy pane.
  for (const char* name :
       {"open_accessibility_settings", "open_input_monitoring_settings", "prepare_input_monitoring_setup"}) {
    auto a = invoke(name);
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.json, pane) << name;
  }
  // Without accessibility settings on the desktop, an access that the request could not turn
  // on is a plain no: nothing failed to start.
  auto untrusted = invoke("request_accessibility_permission");
  EXPECT_TRUE(untrusted.ok);
  EXPECT_EQ(untrusted.json, "false");
  auto screen = invoke("open_screen_recording_settings");
  EXPECT_EQ(
      screen.json,
      R"J({"code":"capture_failed","message":"화면 기록 설정을 열 수 없습니다: No such file or directory (os error 2)","recovery":"retry"})J");
  EXPECT_EQ(invoke("request_screen_recording_permission").json, "\"not-granted\"");
  // Answers true, matching the listen-event access granted above.
  EXPECT_EQ(invoke("request_input_monitoring_permission").json, "true");

  f.capture.permissions->set_accessibility_trusted(true);
  auto trusted = invoke("request_accessibility_permission");
  EXPECT_TRUE(trusted.ok);
  EXPECT_EQ(trusted.json, "true");

  // An unavailable reason from the permissions backend turns "supported" to false.
  f.capture.permissions->set_unavailable_reason("no X display");
  EXPECT_NE(invoke("capture_support").json.find("\"supported\":false"), std::string::npos);
}

// A desktop's accessibility settings, where installed, are what both commands open: the
// explicit one always, the request only when access is still off.
TEST(PermissionCommands, AccessibilitySettingsOpenWhereTheDesktopHasThem) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("a11y-settings-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // A script stands in for the desktop's accessibility settings program; each run appends one line
  // to `ran`, and owner_all makes it executable.
  const auto program = dir / "xfce4-accessibility-settings";
  const auto ran = dir / "ran";
  std::filesystem::remove(ran);
  {
    std::ofstream script(program);
    script << "#!/bin/sh\necho started >> '" << ran.string() << "'\n";
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  // The directory goes in front of the existing PATH, so the script is found first while other
  // tools still resolve.
  const PathOverride path(dir, false);

  AppFixture f;
  auto invoke = [&](const char* name) { return f.shell_backend->invoke(name).get(); };
  // Counts the lines in `ran`, that is, how many times the script has run. wait_for polls up to
  // 1000 × 10 ms for at least n runs.
  const auto starts = [&] {
    std::ifstream in(ran);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  const auto wait_for = [&](std::size_t n) {
    for (int i = 0; i < 1000 && starts() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return starts();
  };

  f.capture.permissions->set_accessibility_trusted(false);
  // The explicit open runs the script once. The request, made while access is off, answers false
  // and runs it a second time.
  auto opened = invoke("open_accessibility_settings");
  EXPECT_TRUE(opened.ok) << opened.json;
  EXPECT_EQ(wait_for(1), 1U);
  auto requested = invoke("request_accessibility_permission");
  EXPECT_TRUE(requested.ok) << requested.json;
  EXPECT_EQ(requested.json, "false");
  EXPECT_EQ(wait_for(2), 2U);

  f.capture.permissions->set_accessibility_trusted(true);
  EXPECT_EQ(invoke("request_accessibility_permission").json, "true");
  // The script covers only accessibility, so opening the input-monitoring settings still fails.
  EXPECT_FALSE(invoke("open_input_monitoring_settings").ok);
}

}  // namespace
}  // namespace velotra_desktop_lib
