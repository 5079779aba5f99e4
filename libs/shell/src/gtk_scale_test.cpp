// The window on a scaled X screen (run under with-display): its size in device pixels follows
// the screen's font resolution as WebKit's drawing of the page does, so the page always gets the
// configured room. Each case runs the shell in a child process of its own, as GDK reads the
// resolution and its scale once per process.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "shell/brotli_asset.hpp"
#include "shell/gtk.hpp"
#include "shell/page_context.hpp"

namespace shell {
namespace {

constexpr std::string_view kTitle = "Velotra Scale";
constexpr std::string_view kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>scale</title><script src="/assets/s.js"></script></head>
<body style="margin: 0">scale</body></html>)HTML";
// Reports the page's room once its layout has the window's size.
constexpr std::string_view kScript = R"JS(addEventListener("load", () => requestAnimationFrame(() =>
  window.webkit.messageHandlers.velotra.postMessage(JSON.stringify({ id: 1, name: "room",
    args: { width: innerWidth, height: innerHeight } })))))JS";

std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
  pclose(pipe);
  return out;
}

std::string first_match(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() + "x" + m[2].str() : "";
}

// Where the manager's frame of the window titled `title` is ("frame X,Y WxH"), once it lies
// within 0,0 and the bound ("WxH"), or when it has not come there within a while.
std::string frame_within(const std::string& title, const std::string& bound) {
  const auto x = bound.find('x');
  const int bound_w = std::stoi(bound.substr(0, x));
  const int bound_h = std::stoi(bound.substr(x + 1));
  std::smatch m;
  std::string last = "frame unknown";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    // The window's place, widened by the manager's frame around it.
    const std::string info = run_command("xwininfo -name " + title);
    const std::string extents = run_command("xprop -name " + title + " _NET_FRAME_EXTENTS");
    static const std::regex geometry(R"(Absolute upper-left X: +(-?\d+)[\s\S]*Absolute upper-left Y: +(-?\d+)[\s\S]*)"
                                     R"(Width: (\d+)[\s\S]*Height: (\d+))");
    static const std::regex frame(R"(= (\d+), (\d+), (\d+), (\d+))");
    std::smatch e;
    if (std::regex_search(info, m, geometry) && std::regex_search(extents, e, frame)) {
      const int left = std::stoi(e[1].str());
      const int right = std::stoi(e[2].str());
      const int top = std::stoi(e[3].str());
      const int bottom = std::stoi(e[4].str());
      const int fx = std::stoi(m[1].str()) - left;
      const int fy = std::stoi(m[2].str()) - top;
      const int fw = std::stoi(m[3].str()) + left + right;
      const int fh = std::stoi(m[4].str()) + top + bottom;
      last = "frame " + std::to_string(fx) + "," + std::to_string(fy) + " " + std::to_string(fw) + "x" +
             std::to_string(fh);
      if (fx >= 0 && fy >= 0 && fx + fw <= bound_w && fy + fh <= bound_h) return "frame fits";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return last;
}

// The child: shows the window, then prints "window WxH min WxH page WxH".
int show_window() {
  Context context = testing::page_context(std::string(kTitle), "app.velotra.shellscale");
  context.config.window.width = 1040;
  context.config.window.height = 780;
  context.config.window.min_size = std::make_pair(720, 640);
  const std::string script = testing::brotli(kScript);
  context.assets = {{"/index.html", kPage}, {"/assets/s.js", script, AssetEncoding::Brotli, kScript.size()}};

  std::promise<std::string> room;
  Builder builder;
  builder.invoke_handler([&](const App& app, Invoke& call) {
    if (call.name != "room") return false;
    const auto args = nlohmann::json::parse(call.args);
    room.set_value(std::to_string(args.at("width").get<int>()) + "x" + std::to_string(args.at("height").get<int>()));
    call.responder.resolve("null");
    std::thread([app, line = std::string()]() mutable {
      const std::string title = "'" + std::string(kTitle) + "'";
      // Under a manager, once its frame has settled.
      const char* bound = std::getenv("VELOTRA_SCALE_FRAME_BOUND");
      const std::string frame = bound != nullptr ? " " + frame_within(title, bound) : "";
      const std::string info = run_command("xwininfo -name " + title);
      const std::string hints = run_command("xprop -name " + title + " WM_NORMAL_HINTS");
      line = "window " + first_match(info, R"(Width: (\d+)[\s\S]*Height: (\d+))") + " min " +
             first_match(hints, R"(minimum size: (\d+) by (\d+))") + frame;
      std::printf("%s ", line.c_str());
      app.exit(0);
    }).detach();
    return true;
  });
  auto built = builder.build(context, make_gtk_backend());
  if (!built) return 2;
  const int code = built->run({});
  auto page = room.get_future();
  if (page.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return 3;
  std::printf("page %s\n", page.get().c_str());
  std::fflush(stdout);
  return code;
}

struct ScaleCase {
  const char* name;
  const char* xft_dpi;
  const char* env;  // given to the child
  const char* expected;
  const char* monitor = nullptr;  // xrandr --setmonitor's geometry for the screen's one output
};

TEST(GtkShellScale, TheWindowsPointsFollowTheScreensScale) {
  const ScaleCase cases[] = {
      {"an unscaled screen", "96", "", "window 1040x780 min 720x640 page 1040x780"},
      // The screen (2560x1440) is shorter than the scaled window: the window fits it.
      {"Xft.dpi 192", "192", "", "window 2080x1440 min 1440x1280 page 1040x720"},
      {"Xft.dpi 144", "144", "", "window 1560x1170 min 1080x960 page 1040x780"},
      // A scaled session: GDK doubles every size itself and draws text at 96 dpi of its units.
      {"GDK_SCALE=2", "192", "GDK_SCALE=2 GDK_DPI_SCALE=0.5", "window 2080x1440 min 1440x1280 page 1040x720"},
      // Neither the size nor the minimum outgrows a 1920x1080 monitor.
      {"Xft.dpi 192 on 1920x1080", "192", "", "window 1920x1080 min 1440x1080 page 960x540", "1920/508x1080/286+0+0"},
  };
  const char* self = std::getenv("VELOTRA_SCALE_TEST_SELF");
  ASSERT_NE(self, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(std::system(("echo 'Xft.dpi: " + std::string(c.xft_dpi) + "' | xrdb -merge").c_str()), 0);
    if (c.monitor != nullptr) {
      ASSERT_EQ(std::system(("xrandr --setmonitor small " + std::string(c.monitor) + " screen >/dev/null").c_str()), 0);
    }
    const std::string out =
        run_command("env VELOTRA_SCALE_CHILD=1 " + std::string(c.env) + " " + self + " 2>/dev/null");
    if (c.monitor != nullptr) {
      EXPECT_EQ(std::system("xrandr --delmonitor small"), 0);
    }
    EXPECT_EQ(out, std::string(c.expected) + "\n");
  }
}

// Under a manager its title bar and borders count too: the frame fits the monitor's work area,
// and it gives up no more room than they take.
TEST(GtkShellScale, TheFrameFitsTheWorkAreaUnderAManager) {
  const char* self = std::getenv("VELOTRA_SCALE_TEST_SELF");
  ASSERT_NE(self, nullptr);
  ASSERT_EQ(std::system("echo 'Xft.dpi: 192' | xrdb -merge"), 0);
  ASSERT_EQ(std::system("xrandr --setmonitor small 1920/508x1080/286+0+0 screen >/dev/null"), 0);
  FILE* manager = popen("exec openbox >/dev/null 2>&1 & echo $!", "r");
  ASSERT_NE(manager, nullptr);
  std::array<char, 32> pid{};
  ASSERT_NE(std::fgets(pid.data(), pid.size(), manager), nullptr);
  pclose(manager);
  struct Stop {
    std::string pid;
    ~Stop() {
      std::system(("kill " + pid + "; while kill -0 " + pid + " 2>/dev/null; do sleep 0.05; done").c_str());
      std::system("xrandr --delmonitor small >/dev/null 2>&1");
    }
  } stop{std::to_string(std::atoi(pid.data()))};
  // It manages windows once it has named itself the manager.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (run_command("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "openbox did not take the screen";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string out = run_command("env VELOTRA_SCALE_CHILD=1 VELOTRA_SCALE_FRAME_BOUND=1920x1080 " +
                                      std::string(self) + " 2>/dev/null");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(^window (\d+)x(\d+) min (\d+)x(\d+) (.*) page (\d+)x(\d+)\n$)")))
      << out;
  EXPECT_EQ(m[5].str(), "frame fits") << out;
  EXPECT_LE(std::stoi(m[3].str()), std::stoi(m[1].str())) << out;
  EXPECT_LE(std::stoi(m[4].str()), std::stoi(m[2].str())) << out;
  // Only the title bar's and the borders' room was given up.
  EXPECT_GE(std::stoi(m[1].str()), 1920 - 20) << out;
  EXPECT_GE(std::stoi(m[2].str()), 1080 - 80) << out;
}

}  // namespace
}  // namespace shell

int main(int argc, char** argv) {
  if (std::getenv("VELOTRA_SCALE_CHILD") != nullptr) return shell::show_window();
  // The children are this program again.
  setenv("VELOTRA_SCALE_TEST_SELF", argv[0], 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
