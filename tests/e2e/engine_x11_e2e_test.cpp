// A window recorded for real: picked with a click, clicked and typed into, finalized.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>
#include <array>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "capture_macos/accessibility.hpp"
#include "capture_macos/timeouts.hpp"
#include "capture_macos/x11_backend.hpp"
#include "fixture.hpp"
#include "json/reader.hpp"
#include "platform/png.hpp"
#include "smart_capture/journal.hpp"
#include "smart_capture/manager.hpp"
#include "smart_capture/testing/engine_fixture.hpp"
#include "test_tools/temp_dir.hpp"

#include <signal.h>

#include <iostream>

// Last: its macros (None, Status, Bool) would rewrite the test framework's names.
#include <X11/Xlib.h>

namespace sc = velotra_desktop_lib::smart_capture;
namespace cm = capture_macos;
namespace ts = capture_macos::x11::test_support;
namespace fs = std::filesystem;

namespace {

std::string centre(double v) { return std::to_string(static_cast<int>(v)); }

bool click_at(double x, double y) {
  return ts::xdotool({"mousemove", "--sync", centre(x), centre(y)}) && ts::xdotool({"click", "1"});
}

// The engine's accessibility tree, watched: when it asked what lies at a point, and for the
// focus. Only the engine asks through it.
class WatchedTree final : public cm::Accessibility {
 public:
  using Clock = std::chrono::steady_clock;
  explicit WatchedTree(std::shared_ptr<cm::Accessibility> tree) : tree_(std::move(tree)) {}

  cm::AxElementRef system_wide_element(cm::Deadline deadline) override { return tree_->system_wide_element(deadline); }
  cm::AxElementRef application_element(std::int32_t pid, cm::Deadline deadline) override {
    return tree_->application_element(pid, deadline);
  }
  cm::AxElementRef element_at_position(const cm::AxElementRef& system_wide, float x, float y,
                                       cm::Deadline deadline) override {
    auto found = tree_->element_at_position(system_wide, x, y, deadline);
    const std::lock_guard lock(mutex_);
    asked_at_.emplace_back(static_cast<int>(x), static_cast<int>(y));
    changed_.notify_all();
    return found;
  }
  cm::AxValue attribute(const cm::AxElementRef& element, std::string_view name, cm::Deadline deadline) override {
    const auto started = Clock::now();
    auto value = tree_->attribute(element, name, deadline);
    if (name == cm::ax::kFocusedUIElement) {
      const std::lock_guard lock(mutex_);
      focus_read_started_.push_back(started);
      changed_.notify_all();
    }
    return value;
  }
  std::optional<std::int32_t> element_pid(const cm::AxElementRef& element, cm::Deadline deadline) override {
    return tree_->element_pid(element, deadline);
  }

  // Until the engine has found what lies at x, y: what the pointer rests on was read.
  bool wait_asked_at(double x, double y) {
    std::unique_lock lock(mutex_);
    const std::pair<int, int> at{static_cast<int>(x), static_cast<int>(y)};
    return changed_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return std::find(asked_at_.begin(), asked_at_.end(), at) != asked_at_.end(); });
  }
  // Until the engine has read the focus once all had been still since `since` for a rest.
  bool wait_focus_read_after(Clock::time_point since) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      return std::any_of(focus_read_started_.begin(), focus_read_started_.end(),
                         [&](Clock::time_point t) { return t >= since + sc::TargetReader::kRest; });
    });
  }

 private:
  std::shared_ptr<cm::Accessibility> tree_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<int, int>> asked_at_;
  std::vector<Clock::time_point> focus_read_started_;
};

// The engine on the real backend, writing under `root`, telling `recorder`; `tree`, when
// given, is the tree it reads.
sc::AppHandle engine_on(const cm::x11::X11Backends& backend, const fs::path& root,
                        const std::shared_ptr<sc::testing::Recorder>& recorder,
                        std::shared_ptr<cm::Accessibility> tree = nullptr) {
  auto ctx = std::make_shared<sc::EngineContext>();
  ctx->backends = backend.backends();
  if (tree) ctx->backends.accessibility = std::move(tree);
  ctx->files = std::make_shared<platform::LinuxFileSystem>();
  ctx->app_data_dir = [root]() -> base::Result<fs::path, std::string> { return root; };
  ctx->app_identifier = "app.velotra.desktop";
  ctx->status = recorder;
  ctx->events = recorder;
  return ctx;
}

// Selects the window at x, y as a user does: a click there once the picker holds the pointer.
// The selection's snapshot; nothing (and a test failure) when the picker did not take the
// pointer, did not answer the click, or refused.
std::optional<sc::SmartCaptureSnapshot> pick_window_at(sc::SmartCaptureManager& manager, const sc::AppHandle& app,
                                                       double x, double y) {
  auto selecting = std::async(std::launch::async, [&] { return manager.select(app, sc::CaptureTarget::Window); });
  if (!ts::eventually([] { return ts::pointer_is_grabbed(); })) {
    ADD_FAILURE() << "the picker did not take the pointer";
    return std::nullopt;
  }
  if (!click_at(x, y)) {
    ADD_FAILURE() << "no click at " << x << "," << y;
    return std::nullopt;
  }
  if (selecting.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the picker did not answer the click";
    return std::nullopt;
  }
  auto selected = selecting.get();
  if (!selected) {
    ADD_FAILURE() << selected.error().message;
    return std::nullopt;
  }
  return std::move(*selected);
}

TEST(EngineOnX11, RecordsARealWindowWithLabelsAndAMaskedPassword) {
  auto client = ts::TestClient::start({});
  ASSERT_TRUE(client);
  auto backend = ts::open_backend();
  ASSERT_TRUE(backend);

  const test_tools::TempDir temp("velotra-e2e");
  const fs::path& root = temp.path();
  auto recorder = std::make_shared<sc::testing::Recorder>();
  const sc::AppHandle app = engine_on(*backend, root, recorder);
  sc::SmartCaptureManager manager;

  const cm::Rect colour = client->colour_area();
  const auto selected = pick_window_at(manager, app, colour.x + colour.width / 2, colour.y + colour.height / 2);
  ASSERT_TRUE(selected);
  EXPECT_TRUE(selected->accessibility_granted);

  auto started = manager.start(app);
  ASSERT_TRUE(started.has_value()) << started.error().message;
  ASSERT_TRUE(started->automatic_steps);
  const cm::Rect name = client->name_entry();
  ASSERT_TRUE(click_at(name.x + name.width / 2, name.y + name.height / 2));
  ASSERT_TRUE(recorder->wait_for_steps(1)) << recorder->last_told();
  ASSERT_TRUE(ts::xdotool({"type", "--delay", "50", "hello"}));
  ASSERT_TRUE(ts::xdotool({"key", "Return"}));
  ASSERT_TRUE(recorder->wait_for_steps(2)) << recorder->last_told();
  auto done = manager.finalize(app);
  ASSERT_TRUE(done.has_value()) << done.error().message;
  ASSERT_GE(done->step_count, 2u);

  const fs::path dir = done->directory;
  const std::string manifest = sc::testing::read_text(dir / "manifest-v1.json");
  EXPECT_TRUE(json::parse(manifest).has_value());
  EXPECT_NE(manifest.find("\"stepType\": \"click\""), std::string::npos);
  EXPECT_NE(manifest.find("\"stepType\": \"input\""), std::string::npos);
  EXPECT_NE(manifest.find("\"accessibleName\": \"Name\""), std::string::npos) << manifest;

  // The password entry is painted over in every asset the session kept.
  const cm::Rect secret = client->secret_entry();
  const cm::Rect frame = client->frame();
  std::uint64_t masked_total = 0;
  for (const auto& record : sc::read_journal_text(sc::testing::read_text(dir / "journal.jsonl")).records) {
    const auto* committed = std::get_if<sc::AssetCommitted>(&record);
    if (committed == nullptr) continue;
    masked_total += committed->masked_sensitive_rect_count;
    auto png = platform::decode_png(sc::testing::read_text(dir / committed->asset.file_path));
    ASSERT_TRUE(png.has_value());
    const auto& t = committed->asset.capture.transform;
    const double cx = (secret.x + secret.width / 2 - frame.x) * t.scale + t.offset_x;
    const double cy = (secret.y + secret.height / 2 - frame.y) * t.scale + t.offset_y;
    EXPECT_EQ(ts::pixel(png->rgba, png->width, cx, cy), (ts::Rgba{16, 17, 20, 255})) << committed->asset.id;
  }
  EXPECT_GT(masked_total, 0u);
}

// Keys go to the window that has the keyboard, not to the one under the pointer: typed into a
// terminal beside the recorded window, or into this app's own window, they take no step.
TEST(EngineOnX11, KeysTypedIntoAnotherWindowTakeNoStep) {
  auto client = ts::TestClient::start({});
  ASSERT_TRUE(client);
  auto terminal = ts::Program::terminal(700, 100, 0x00ff00);
  ASSERT_TRUE(terminal);
  const ts::SolidWindow own(cm::Rect{700, 500, 300, 200}, 0xffff00);
  auto backend = ts::open_backend();
  ASSERT_TRUE(backend);

  const test_tools::TempDir temp("velotra-e2e");
  auto recorder = std::make_shared<sc::testing::Recorder>();
  const sc::AppHandle app = engine_on(*backend, temp.path(), recorder);
  sc::SmartCaptureManager manager;
  const cm::Rect colour = client->colour_area();
  ASSERT_TRUE(pick_window_at(manager, app, colour.x + colour.width / 2, colour.y + colour.height / 2));
  auto started = manager.start(app);
  ASSERT_TRUE(started.has_value()) << started.error().message;

  // The pointer stays on the recorded window's entry throughout.
  const cm::Rect name = client->name_entry();
  ASSERT_TRUE(click_at(name.x + name.width / 2, name.y + name.height / 2));
  ASSERT_TRUE(recorder->wait_for_steps(1)) << recorder->last_told();
  for (const auto window : {terminal->window(), own.id()}) {
    ASSERT_TRUE(ts::xdotool({"windowfocus", "--sync", std::to_string(window)}));
    ASSERT_TRUE(ts::xdotool({"type", "--delay", "50", "abc"}));
    ASSERT_TRUE(ts::xdotool({"key", "Tab", "Tab", "ctrl+q", "Return"}));
  }
  // A click, then keys in the recorded window: any step the other windows' keys took comes
  // before them.
  ASSERT_TRUE(click_at(colour.x + colour.width / 2, colour.y + colour.height / 2));
  ASSERT_TRUE(recorder->wait_for_steps(2)) << recorder->last_told();
  ASSERT_TRUE(click_at(name.x + name.width / 2, name.y + name.height / 2));
  ASSERT_TRUE(recorder->wait_for_steps(3)) << recorder->last_told();
  // Without a window manager a click does not move the keyboard focus.
  ASSERT_TRUE(ts::xdotool({"windowfocus", "--sync", std::to_string(client->window())}));
  ASSERT_TRUE(ts::xdotool({"type", "--delay", "50", "hi"}));
  ASSERT_TRUE(ts::xdotool({"key", "Return"}));
  ASSERT_TRUE(recorder->wait_for_steps(4)) << recorder->last_told();
  auto done = manager.finalize(app);
  ASSERT_TRUE(done.has_value()) << done.error().message;

  std::vector<capture_protocol::NativeStep> recorded;
  for (const auto& record :
       sc::read_journal_text(sc::testing::read_text(fs::path(done->directory) / "journal.jsonl")).records) {
    if (const auto* step = std::get_if<sc::StepCommitted>(&record)) recorded.push_back(step->step);
  }
  using capture_protocol::NativeStepType;
  std::vector<NativeStepType> types;
  for (const auto& step : recorded) types.push_back(step.step_type);
  EXPECT_EQ(types, (std::vector<NativeStepType>{NativeStepType::Click, NativeStepType::Click, NativeStepType::Click,
                                                NativeStepType::Input}));
  ASSERT_FALSE(recorded.empty());
  EXPECT_EQ(recorded.back().trigger.accessible_name, std::optional<std::string>("Name"));
}

// GTK's widget factory, recorded under reparenting, compositing and tiling window managers (and
// metacity, which frames no window drawing its own title bar): each click is a step at the
// point clicked, on frames of the visible window.
class EngineOnX11Desktop : public ::testing::TestWithParam<ts::WindowManager::Kind> {};

struct Widget {
  const char* what;
  double x, y;  // from the visible window's top left, on the factory's first page
  const char* name;
  const char* role;
};

// Where `program`'s window settled (below).
cm::Rect settled_frame(const cm::x11::X11Backends& backend, const ts::Program& program);

TEST_P(EngineOnX11Desktop, RecordsTheWidgetFactoryStepByStep) {
  auto wm = ts::WindowManager::start(GetParam());
  ASSERT_TRUE(wm);
  auto factory = ts::Program::start({"gtk3-widget-factory"});
  ASSERT_TRUE(factory);
  // i3 tiles the factory over the whole screen, where its widgets lie elsewhere than below;
  // floating, it keeps its own size.
  if (GetParam() == ts::WindowManager::Kind::I3) {
    ASSERT_TRUE(ts::run({"i3-msg", "[id=" + std::to_string(factory->window()) + "]", "floating", "enable"}));
  }
  auto backend = ts::open_backend();
  ASSERT_TRUE(backend);
  // Settled where the manager put it and at the size it grew to.
  const cm::Rect window = settled_frame(*backend, *factory);

  const test_tools::TempDir temp("velotra-e2e");
  const fs::path& root = temp.path();
  auto recorder = std::make_shared<sc::testing::Recorder>();
  const sc::AppHandle app = engine_on(*backend, root, recorder);
  sc::SmartCaptureManager manager;

  ASSERT_TRUE(pick_window_at(manager, app, window.x + window.width / 2, window.y + 12));  // its header bar

  auto started = manager.start(app);
  ASSERT_TRUE(started.has_value()) << started.error().message;
  const std::vector<Widget> widgets{
      {"the first check button", 70, 375, "checkbutton", "AXCheckBox"},
      {"the first toggle button", 458, 73, "togglebutton", "AXCheckBox"},
      {"the second radio button", 197, 403, "radiobutton", "AXRadioButton"},
      {"Otto's row", 1185, 117, "Otto", "AXCell"},
  };
  std::uint64_t steps = 0;
  for (const auto& w : widgets) {
    ASSERT_TRUE(click_at(window.x + w.x, window.y + w.y)) << w.what;
    ASSERT_TRUE(recorder->wait_for_steps(++steps)) << w.what;
  }
  auto done = manager.finalize(app);
  ASSERT_TRUE(done.has_value()) << done.error().message;

  const fs::path dir = done->directory;
  std::map<std::string, capture_protocol::NativeAsset> assets;
  std::vector<capture_protocol::NativeStep> recorded;
  for (const auto& record : sc::read_journal_text(sc::testing::read_text(dir / "journal.jsonl")).records) {
    if (const auto* a = std::get_if<sc::AssetCommitted>(&record)) assets[a->asset.id] = a->asset;
    if (const auto* s = std::get_if<sc::StepCommitted>(&record)) recorded.push_back(s->step);
  }
  ASSERT_EQ(recorded.size(), widgets.size());
  for (std::size_t i = 0; i < widgets.size(); ++i) {
    const auto& step = recorded[i];
    const auto& w = widgets[i];
    ASSERT_TRUE(assets.contains(step.before_asset_id)) << w.what;
    const auto& asset = assets[step.before_asset_id];
    const auto& capture = asset.capture;
    // The visible window is the frame: its size, and the click where it was made.
    EXPECT_EQ(capture.source_bounds_points.width, window.width) << w.what;
    EXPECT_EQ(capture.source_bounds_points.height, window.height) << w.what;
    const auto& t = capture.transform;
    EXPECT_NEAR(step.trigger.x, t.offset_x + w.x * t.scale, 1.5) << w.what;
    EXPECT_NEAR(step.trigger.y, t.offset_y + w.y * t.scale, 1.5) << w.what;
    EXPECT_EQ(step.trigger.accessible_name, std::optional<std::string>(w.name)) << w.what;
    EXPECT_EQ(step.trigger.role, std::optional<std::string>(w.role)) << w.what;
    // Its pixels are the window's own: no dark band of shadow at its edges.
    auto png = platform::decode_png(sc::testing::read_text(dir / asset.file_path));
    ASSERT_TRUE(png.has_value());
    const double left = t.offset_x + 1;
    const double right = t.offset_x + window.width * t.scale - 2;
    const double middle = t.offset_y + window.height * t.scale / 2;
    for (const double x : {left, right}) {
      const auto c = ts::pixel(png->rgba, png->width, x, middle);
      EXPECT_GT(c.r + c.g + c.b, 200) << w.what << " at " << x << "," << middle << ": " << c;
    }
  }
}

// The elements with these titles and this role that the hit test finds in `area`, scanned
// in steps of `step` points, less than the smallest of them (a walk of the tree does not read
// where its elements are).
std::map<std::string, cm::Rect> elements_in(const cm::x11::X11Backends& backend, const cm::Rect& area,
                                            std::string_view role, const std::vector<std::string>& titles,
                                            double step = 10) {
  auto& tree = *backend.accessibility;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto system_wide = tree.system_wide_element(deadline);
  std::map<std::string, cm::Rect> found;
  for (double y = area.y + step / 2; y < area.y + area.height && found.size() < titles.size(); y += step) {
    for (double x = area.x + step / 2; x < area.x + area.width; x += step) {
      const auto e = tree.element_at_position(system_wide, static_cast<float>(x), static_cast<float>(y), deadline);
      if (!e) continue;
      const auto t = cm::semantic_from_element(tree, e, deadline);
      if (t.role != role || !t.label || !t.bounds || found.contains(*t.label)) continue;
      if (std::find(titles.begin(), titles.end(), *t.label) != titles.end()) found[*t.label] = *t.bounds;
    }
  }
  return found;
}

// Where `program`'s window settled: unchanged for two seconds.
cm::Rect settled_frame(const cm::x11::X11Backends& backend, const ts::Program& program) {
  cm::Rect window = program.frame();
  auto since = std::chrono::steady_clock::now();
  EXPECT_TRUE(ts::eventually(
      [&] {
        auto content = backend.screen->shareable_content(std::chrono::steady_clock::now() + std::chrono::seconds(5));
        if (!content) return false;
        for (const auto& w : content->windows) {
          if (w.window_id != program.window()) continue;
          if (w.frame != window) {
            window = w.frame;
            since = std::chrono::steady_clock::now();
          }
          return std::chrono::steady_clock::now() - since >= std::chrono::seconds(2);
        }
        return false;
      },
      std::chrono::seconds(60)));
  return window;
}

std::vector<capture_protocol::NativeStep> journal_steps(const fs::path& dir) {
  std::vector<capture_protocol::NativeStep> steps;
  for (const auto& record : sc::read_journal_text(sc::testing::read_text(dir / "journal.jsonl")).records) {
    if (const auto* s = std::get_if<sc::StepCommitted>(&record)) steps.push_back(s->step);
  }
  return steps;
}

// Real GTK applications under openbox, each recorded once: one step per press of a button
// clicked about once a second, and a menu item that closes with its click.
class EngineOnRealApps : public ::testing::Test {
 protected:
  void SetUp() override {
    wm_ = ts::WindowManager::start(ts::WindowManager::Kind::Openbox);
    ASSERT_TRUE(wm_);
    backend_ = ts::open_backend();
    ASSERT_TRUE(backend_);
    tree_ = std::make_shared<WatchedTree>(backend_->accessibility);
  }

  // Picks the window under x, y with a click there and starts recording it.
  void record(double x, double y) {
    app_ = engine_on(*backend_, temp_.path(), recorder_, tree_);
    ASSERT_TRUE(pick_window_at(manager_, app_, x, y));
    auto started = manager_.start(app_);
    ASSERT_TRUE(started.has_value()) << started.error().message;
    ASSERT_TRUE(started->automatic_steps);
  }

  std::vector<capture_protocol::NativeStep> finish() {
    auto done = manager_.finalize(app_);
    EXPECT_TRUE(done.has_value());
    if (!done) return {};
    return journal_steps(done->directory);
  }

  // The home of the programs the test starts.
  fs::path home() const { return temp_.path() / "home"; }

  // `program` at home(), without what earlier runs left in a user's settings; nothing (and a
  // test failure) when no window of it showed.
  std::unique_ptr<ts::Program> start_at_home(const std::vector<std::string>& program) const {
    const fs::path home = this->home();
    fs::create_directories(home);
    std::vector<std::string> argv{"env", "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string()};
    argv.insert(argv.end(), program.begin(), program.end());
    return ts::Program::start(argv);
  }

  std::unique_ptr<ts::WindowManager> wm_;
  std::optional<cm::x11::X11Backends> backend_;
  std::shared_ptr<WatchedTree> tree_;
  const test_tools::TempDir temp_{"velotra-e2e"};
  std::shared_ptr<sc::testing::Recorder> recorder_ = std::make_shared<sc::testing::Recorder>();
  sc::AppHandle app_;
  sc::SmartCaptureManager manager_;
};

// A calculator, the keys pressed as its toolkit names them, and their role.
struct Calculator {
  const char* name;
  const char* program;
  std::vector<std::string> presses;
  const char* role;
};
void PrintTo(const Calculator& c, std::ostream* os) { *os << c.name; }

class EngineOnRealCalculators : public EngineOnRealApps, public ::testing::WithParamInterface<Calculator> {};

TEST_P(EngineOnRealCalculators, ClickedOnceASecondAndFasterGivesAStepPerPress) {
  const Calculator& c = GetParam();
  auto calculator = start_at_home({c.program});
  ASSERT_TRUE(calculator);
  const cm::Rect window = settled_frame(*backend_, *calculator);
  const auto& presses = c.presses;
  // Their keys are at least 34 points each way.
  const auto keys = elements_in(*backend_, window, c.role, presses, 20);
  std::vector<cm::Rect> buttons;
  for (const auto& label : presses) {
    ASSERT_TRUE(keys.contains(label)) << label;
    buttons.push_back(keys.at(label));
  }
  ASSERT_NO_FATAL_FAILURE(record(window.x + window.width / 2, window.y + 10));

  // Once a second, then faster than a step's commit (its 600 ms spacing alone) can follow, so
  // that clicks wait behind commits as they did at one a second on slower desktops.
  auto next = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    const auto& b = buttons[i];
    std::this_thread::sleep_until(next);
    next += std::chrono::milliseconds(i < buttons.size() / 2 ? 1000 : 500);
    ASSERT_TRUE(ts::xdotool({"mousemove", "--sync", centre(b.x + b.width / 2), centre(b.y + b.height / 2)}));
    ASSERT_TRUE(ts::xdotool({"click", "1"}));
  }
  ASSERT_TRUE(recorder_->wait_for_steps(presses.size()));
  const auto steps = finish();
  ASSERT_EQ(steps.size(), presses.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].trigger.accessible_name, std::optional<std::string>(presses[i])) << i;
    EXPECT_EQ(steps[i].trigger.role, std::optional<std::string>(c.role)) << i;
  }
}

// galculator's keys are GTK 3 toggle buttons; GTK 4.8 names each of GNOME's calculator's keys
// by its label twice over, and so its steps do.
INSTANTIATE_TEST_SUITE_P(
    EngineOnRealApps, EngineOnRealCalculators,
    ::testing::Values(Calculator{"Galculator", "galculator", {"1", "2", "+", "3", "4", "="}, "AXCheckBox"},
                      Calculator{"GnomeCalculator", "gnome-calculator", {"7 7", "+ +", "8 8", "= ="}, "AXButton"}),
    [](const auto& p) { return std::string(p.param.name); });

// The item closes its menu when it is let go of: the step still names it.
TEST_F(EngineOnRealApps, MousepadsSelectAllMenuItemNamesItsStep) {
  auto editor = start_at_home({"mousepad"});
  ASSERT_TRUE(editor);
  const cm::Rect window = settled_frame(*backend_, *editor);
  const auto bar = elements_in(*backend_, {window.x, window.y, window.width, 60}, "AXMenu", {"Edit"});
  ASSERT_TRUE(bar.contains("Edit"));
  const cm::Rect edit = bar.at("Edit");
  ASSERT_NO_FATAL_FAILURE(record(window.x + window.width / 2, window.y + window.height / 2));

  ASSERT_TRUE(click_at(edit.x + edit.width / 2, edit.y + edit.height / 2));
  ASSERT_TRUE(recorder_->wait_for_steps(1)) << recorder_->last_told();
  std::map<std::string, cm::Rect> menu;
  const bool item_found = ts::eventually(
      [&] {
        menu = elements_in(*backend_, {edit.x, edit.y + edit.height, 300, 500}, "AXMenuItem", {"Select All"});
        return menu.contains("Select All");
      },
      std::chrono::seconds(3));
  ASSERT_TRUE(item_found) << (finish(), "the open menu's item is not found at its place");
  const cm::Rect item = menu.at("Select All");
  // Pressed and let go as a hand does, a tenth of a second apart.
  ASSERT_TRUE(ts::xdotool({"mousemove", "--sync", centre(item.x + item.width / 2), centre(item.y + item.height / 2)}));
  ASSERT_TRUE(ts::xdotool({"mousedown", "1"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(ts::xdotool({"mouseup", "1"}));
  ASSERT_TRUE(recorder_->wait_for_steps(2)) << recorder_->last_told();
  const auto steps = finish();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].trigger.accessible_name, std::optional<std::string>("Edit"));
  EXPECT_EQ(steps[1].trigger.accessible_name, std::optional<std::string>("Select All"));
  EXPECT_EQ(steps[1].trigger.role, std::optional<std::string>("AXMenuItem"));
}

// Pressed and let go in one instant (xdotool's click, a touchpad's tap), an item has closed
// its menu, or opened its dialog, before any read after the press: the step names what the
// pointer rested on when the press came.
TEST_F(EngineOnRealApps, InstantClicksOnMousepadsMenuItemsNameTheItems) {
  auto editor = start_at_home({"mousepad"});
  ASSERT_TRUE(editor);
  const cm::Rect window = settled_frame(*backend_, *editor);
  const std::vector<std::pair<std::string, std::string>> picks{
      {"Edit", "Select All"}, {"Search", "Find"}, {"View", "Line Numbers"}, {"Edit", "Select All"}, {"Help", "About"}};
  std::vector<std::string> menus;
  for (const auto& [menu, item] : picks) menus.push_back(menu);
  const auto bar = elements_in(*backend_, {window.x, window.y, window.width, 60}, "AXMenu", menus);
  for (const auto& menu : menus) ASSERT_TRUE(bar.contains(menu)) << menu;
  ASSERT_NO_FATAL_FAILURE(record(window.x + window.width / 2, window.y + window.height / 2));

  // Moved there as a hand does, and resting there a moment before the press.
  const auto press_at = [&](const cm::Rect& r) {
    const double x = r.x + r.width / 2;
    const double y = r.y + r.height / 2;
    return ts::xdotool({"mousemove", "--sync", centre(x), centre(y)}) && tree_->wait_asked_at(x, y) &&
           ts::xdotool({"click", "1"});
  };
  std::vector<std::string> named;
  for (const auto& [menu, item] : picks) {
    const cm::Rect& opener = bar.at(menu);
    ASSERT_TRUE(press_at(opener)) << menu;
    ASSERT_TRUE(recorder_->wait_for_steps(named.size() + 1)) << recorder_->last_told();
    named.push_back(menu);
    std::map<std::string, cm::Rect> open;
    const bool found = ts::eventually(
        [&] {
          open = elements_in(*backend_, {opener.x, opener.y + opener.height, 300, 600}, "AXMenuItem", {item});
          return open.contains(item);
        },
        std::chrono::seconds(5));
    ASSERT_TRUE(found) << (finish(), item + " is not found in its open menu");
    ASSERT_TRUE(press_at(open.at(item))) << item;
    ASSERT_TRUE(recorder_->wait_for_steps(named.size() + 1)) << recorder_->last_told();
    named.push_back(item);
  }
  // The dialog the last item opened, and its Close, which closes it in the same instant.
  cm::Rect dialog;
  ASSERT_TRUE(ts::eventually([&] {
    auto content = backend_->screen->shareable_content(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    if (!content) return false;
    for (const auto& w : content->windows) {
      if (w.window_id != editor->window() && w.owner_pid && w.frame.width > 100 && w.frame.height > 100) {
        const auto own = std::find_if(content->windows.begin(), content->windows.end(),
                                      [&](const auto& o) { return o.window_id == editor->window(); });
        if (own != content->windows.end() && own->owner_pid == w.owner_pid) dialog = w.frame;
      }
    }
    return dialog.width > 0;
  }));
  std::map<std::string, cm::Rect> close;
  ASSERT_TRUE(ts::eventually([&] {
    close = elements_in(*backend_, dialog, "AXButton", {"Close"});
    return close.contains("Close");
  })) << (finish(), "the dialog's Close is not found");
  ASSERT_TRUE(press_at(close.at("Close")));
  ASSERT_TRUE(recorder_->wait_for_steps(named.size() + 1)) << recorder_->last_told();
  named.emplace_back("Close");
  const auto steps = finish();
  ASSERT_EQ(steps.size(), named.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].trigger.accessible_name, std::optional<std::string>(named[i])) << i;
  }
  for (std::size_t i = 1; i + 1 < steps.size(); i += 2) {
    EXPECT_EQ(steps[i].trigger.role, std::optional<std::string>("AXMenuItem")) << named[i];
  }
  EXPECT_EQ(steps.back().trigger.role, std::optional<std::string>("AXButton"));
}

// A key that changes the window (a dialog opens, a tab) names the element that had the focus
// when it went down, not what took the focus after it.
struct WindowKey {
  const char* name;
  std::vector<std::string> program;
  const char* key;
};
void PrintTo(const WindowKey& k, std::ostream* os) { *os << k.name; }

class EngineOnRealAppsKeys : public EngineOnRealApps, public ::testing::WithParamInterface<WindowKey> {};

TEST_P(EngineOnRealAppsKeys, AKeyThatChangesTheWindowNamesWhatHadTheFocus) {
  const WindowKey& k = GetParam();
  auto program = start_at_home(k.program);
  ASSERT_TRUE(program);
  const cm::Rect window = settled_frame(*backend_, *program);
  const double x = window.x + window.width / 2;
  const double y = window.y + window.height / 2;
  ASSERT_NO_FATAL_FAILURE(record(x, y));

  ASSERT_TRUE(click_at(x, y));
  ASSERT_TRUE(recorder_->wait_for_steps(1)) << recorder_->last_told();
  ASSERT_TRUE(ts::xdotool({"type", "--delay", "50", "ab"}));
  // Every event of the last key comes after this: the focus read a rest after it is the
  // reader's own, as the reads of the presses were all answered before their step.
  const auto last_key = std::chrono::steady_clock::now();
  ASSERT_TRUE(ts::xdotool({"key", "c"}));
  ASSERT_TRUE(recorder_->wait_for_steps(2)) << recorder_->last_told();
  ASSERT_TRUE(tree_->wait_focus_read_after(last_key));
  ASSERT_TRUE(ts::xdotool({"key", k.key}));
  ASSERT_TRUE(recorder_->wait_for_steps(3)) << recorder_->last_told();
  const auto steps = finish();
  ASSERT_GE(steps.size(), 3u);
  const auto& typing = steps[1].trigger;
  ASSERT_TRUE(typing.role.has_value()) << "what was typed into is named";
  EXPECT_EQ(steps[2].step_type, capture_protocol::NativeStepType::Input);
  EXPECT_EQ(steps[2].trigger.role, typing.role);
  EXPECT_EQ(steps[2].trigger.accessible_name, typing.accessible_name);
}

INSTANTIATE_TEST_SUITE_P(
    EngineOnRealApps, EngineOnRealAppsKeys,
    ::testing::Values(WindowKey{"MousepadsOpenFile", {"mousepad"}, "ctrl+o"},
                      WindowKey{"TerminalsNewTab", {"xfce4-terminal", "--disable-server"}, "ctrl+shift+t"}),
    [](const auto& p) { return std::string(p.param.name); });

// Where an element named `name` shows in the part of `area` between the fractions x0..x1 and
// y0..y1 of it, scanned with the hit test in steps of `step` points (a walk of the tree does not
// read where its elements are).
std::optional<cm::Rect> element_named(const cm::x11::X11Backends& backend, const std::string& name,
                                      const cm::Rect& area, std::array<double, 4> part, double step) {
  auto& tree = *backend.accessibility;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto system_wide = tree.system_wide_element(deadline);
  for (double y = area.y + area.height * part[1] + step / 2; y < area.y + area.height * part[3]; y += step) {
    for (double x = area.x + area.width * part[0] + step / 2; x < area.x + area.width * part[2]; x += step) {
      const auto e = tree.element_at_position(system_wide, static_cast<float>(x), static_cast<float>(y), deadline);
      if (!e) continue;
      const auto t = cm::semantic_from_element(tree, e, deadline);
      if (t.label == name && t.bounds) return t.bounds;
    }
  }
  return std::nullopt;
}

// The largest dialog open over `window` of the program, once one is.
std::optional<cm::Rect> open_dialog(const cm::x11::X11Backends& backend, std::uint32_t window) {
  std::optional<cm::Rect> dialog;
  ts::eventually(
      [&] {
        auto content = backend.screen->shareable_content(std::chrono::steady_clock::now() + std::chrono::seconds(5));
        if (!content) return false;
        for (const auto& w : content->windows) {
          if (w.window_id != window) continue;
          for (const auto& c : w.child_frames) {
            if (c.width >= 300 && c.height >= 200 && (!dialog || c.width * c.height > dialog->width * dialog->height)) {
              dialog = c;
            }
          }
        }
        return dialog.has_value();
      },
      std::chrono::seconds(30));
  return dialog;
}

bool inside(const cm::Rect& r, double x, double y) {
  return r.x <= x && x <= r.x + r.width && r.y <= y && y <= r.y + r.height;
}

struct JournalSteps {
  std::map<std::string, capture_protocol::NativeAsset> assets;
  std::vector<capture_protocol::NativeStep> steps;
};
JournalSteps journal_of(const fs::path& dir) {
  JournalSteps out;
  for (const auto& record : sc::read_journal_text(sc::testing::read_text(dir / "journal.jsonl")).records) {
    if (const auto* a = std::get_if<sc::AssetCommitted>(&record)) out.assets[a->asset.id] = a->asset;
    if (const auto* st = std::get_if<sc::StepCommitted>(&record)) out.steps.push_back(st->step);
  }
  return out;
}

// The global point a step was taken at, from its canvas point and the geometry of the frame it
// was mapped on (its after frame, measured last).
cm::Point global_point(const capture_protocol::NativeStep& step, const capture_protocol::NativeAsset& asset) {
  const auto& t = asset.capture.transform;
  const auto& b = asset.capture.source_bounds_points;
  return {b.x + (step.trigger.x - t.offset_x) / t.scale, b.y + (step.trigger.y - t.offset_y) / t.scale};
}

// mousepad's window (640x480) opens a file through a dialog larger than itself, a window of its
// own: every click in it is a step, on frames that cover it and show it.
TEST_F(EngineOnRealApps, MousepadsOpenFileDialogIsPartOfItsRecording) {
  const fs::path home = this->home();
  fs::create_directories(home / "Documents");
  std::FILE* note = std::fopen((home / "Documents" / "notes.txt").c_str(), "w");
  ASSERT_NE(note, nullptr);
  std::fputs("a note\n", note);
  std::fclose(note);
  auto editor = start_at_home({"mousepad"});
  ASSERT_TRUE(editor);
  const cm::Rect window = settled_frame(*backend_, *editor);
  ASSERT_NO_FATAL_FAILURE(record(window.x + window.width / 2, window.y + window.height / 2));

  ASSERT_TRUE(ts::xdotool({"key", "ctrl+o"}));
  const auto dialog = open_dialog(*backend_, editor->window());
  ASSERT_TRUE(dialog) << (finish(), "no dialog opened");
  std::uint64_t steps = recorder_->wait_for_steps(1) ? 1 : 0;
  // Each press in the dialog, when what it names shows.
  // Where each shows: the places at the left, the files right of them, the buttons below.
  struct Press {
    const char* name;
    int clicks;
    std::array<double, 4> part;
    double step;
  };
  const Press presses[] = {{"Home", 1, {0.02, 0, 0.12, 1}, 8},
                           {"Documents", 2, {0.15, 0.05, 0.6, 0.9}, 12},
                           {"notes.txt", 1, {0.15, 0.05, 0.6, 0.9}, 12},
                           {"Open", 1, {0.5, 0.85, 1, 1}, 10}};
  std::vector<cm::Rect> pressed;
  for (const auto& p : presses) {
    std::optional<cm::Rect> at;
    ASSERT_TRUE(ts::eventually(
        [&] {
          at = element_named(*backend_, p.name, *dialog, p.part, p.step);
          return at.has_value();
        },
        std::chrono::seconds(20)))
        << (finish(), p.name);
    // Its text's side of a wide row.
    at->width = std::min(at->width, 80.0);
    pressed.push_back(*at);
    ASSERT_TRUE(ts::xdotool({"mousemove", "--sync", centre(at->x + at->width / 2), centre(at->y + at->height / 2)}));
    ASSERT_TRUE(ts::xdotool({"click", "--repeat", std::to_string(p.clicks), "--delay", "80", "1"}));
    ASSERT_TRUE(recorder_->wait_for_steps(++steps)) << p.name << ": " << recorder_->last_told();
  }
  // The file it opened is shown: the dialog has gone.
  ASSERT_TRUE(ts::eventually([&] {
    auto content = backend_->screen->shareable_content(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    if (!content) return false;
    for (const auto& w : content->windows) {
      if (w.window_id == editor->window()) return w.child_frames.empty();
    }
    return false;
  }));
  auto done = manager_.finalize(app_);
  ASSERT_TRUE(done.has_value()) << done.error().message;
  const auto journal = journal_of(done->directory);
  ASSERT_EQ(journal.steps.size(), steps);
  // The presses in the dialog are the last steps, each shown on a frame that covers the dialog
  // and has it drawn where it was pressed; while the dialog stays, at the point pressed.
  for (std::size_t i = 0; i < pressed.size(); ++i) {
    const auto& step = journal.steps[journal.steps.size() - pressed.size() + i];
    const char* what = presses[i].name;
    ASSERT_TRUE(journal.assets.contains(step.before_asset_id) && journal.assets.contains(step.after_asset_id)) << what;
    const auto& before = journal.assets.at(step.before_asset_id);
    const auto& b = before.capture.source_bounds_points;
    EXPECT_TRUE(inside({b.x, b.y, b.width, b.height}, dialog->x, dialog->y) &&
                inside({b.x, b.y, b.width, b.height}, dialog->x + dialog->width, dialog->y + dialog->height))
        << what;
    const auto& t = before.capture.transform;
    const double cx = t.offset_x + (pressed[i].x + pressed[i].width / 2 - b.x) * t.scale;
    const double cy = t.offset_y + (pressed[i].y + pressed[i].height / 2 - b.y) * t.scale;
    auto png = platform::decode_png(sc::testing::read_text(fs::path(done->directory) / before.file_path));
    ASSERT_TRUE(png.has_value());
    const auto c = ts::pixel(png->rgba, png->width, cx, cy);
    EXPECT_GT(c.r + c.g + c.b, 0) << what << ": the dialog is not drawn where it was pressed";
    if (i + 1 < pressed.size()) {
      const auto point = global_point(step, journal.assets.at(step.after_asset_id));
      EXPECT_TRUE(inside(pressed[i], point.x, point.y)) << what << " at " << point.x << "," << point.y;
    }
  }
  EXPECT_EQ(journal.steps[journal.steps.size() - pressed.size()].trigger.accessible_name,
            std::optional<std::string>("Home"));
}

// gedit's Save As dialog: the name typed into it and its Return are a step, at its name field.
TEST_F(EngineOnRealApps, GeditsSaveAsDialogTakesTheTypedName) {
  auto editor = start_at_home({"gedit", "--new-window"});
  ASSERT_TRUE(editor);
  const cm::Rect window = settled_frame(*backend_, *editor);
  ASSERT_NO_FATAL_FAILURE(record(window.x + window.width / 2, window.y + window.height / 2));
  ASSERT_TRUE(ts::xdotool({"type", "--delay", "50", "words"}));
  ASSERT_TRUE(recorder_->wait_for_steps(1)) << recorder_->last_told();
  ASSERT_TRUE(ts::xdotool({"key", "ctrl+shift+s"}));
  auto dialog = open_dialog(*backend_, editor->window());
  ASSERT_TRUE(dialog) << (finish(), "no dialog opened");
  // Moved beside the window, as a user moves a dialog off what it covers.
  std::optional<std::uint32_t> dialog_id;
  auto content = backend_->screen->shareable_content(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(content);
  for (const auto& w : content->windows) {
    if (w.frame == *dialog) dialog_id = w.window_id;
  }
  ASSERT_TRUE(dialog_id);
  const int beside = static_cast<int>(window.x + window.width) + 40;
  ASSERT_TRUE(ts::xdotool({"windowmove", "--sync", std::to_string(*dialog_id), std::to_string(beside), "20"}));
  ASSERT_TRUE(ts::eventually([&] {
    const auto moved = open_dialog(*backend_, editor->window());
    if (!moved || moved->x < beside) return false;
    dialog = moved;
    return true;
  }));
  // The shortcut that opened it is a step of its own once the keys rest.
  ASSERT_TRUE(recorder_->wait_for_steps(2)) << recorder_->last_told();
  // The whole name, a path the dialog saves at wherever it shows.
  const fs::path saved = temp_.path() / "home" / "saved.txt";
  ASSERT_TRUE(ts::xdotool({"key", "ctrl+a"}));
  ASSERT_TRUE(ts::xdotool({"type", "--delay", "30", saved.string()}));
  ASSERT_TRUE(ts::xdotool({"key", "Return"}));
  ASSERT_TRUE(ts::eventually([&] { return fs::exists(saved); }, std::chrono::seconds(30)));
  ASSERT_TRUE(recorder_->wait_for_steps(3)) << recorder_->last_told();
  auto done = manager_.finalize(app_);
  ASSERT_TRUE(done.has_value()) << done.error().message;
  const auto journal = journal_of(done->directory);
  ASSERT_EQ(journal.steps.size(), 3U);
  // Its typing and its Return; its Return closed the dialog before the step's frame was taken.
  EXPECT_EQ(journal.steps.back().step_type, capture_protocol::NativeStepType::Input);
}

// The X window-manager frame that holds `window` (the window itself without one).
unsigned long frame_of(std::uint32_t window) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 0;
  ::Window current = window;
  for (int guard = 0; guard < 64; ++guard) {
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* kids = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, current, &root, &parent, &kids, &count) == 0) break;
    if (kids != nullptr) XFree(kids);
    if (parent == 0 || parent == root) break;
    current = parent;
  }
  XCloseDisplay(d);
  return current;
}

// Asks the window manager to maximise `window` both ways, as its title bar's button does.
bool maximise(std::uint32_t window) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, "_NET_WM_STATE", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = 1;  // add
  e.xclient.data.l[1] = static_cast<long>(XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False));
  e.xclient.data.l[2] = static_cast<long>(XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
  e.xclient.data.l[3] = 1;  // from an application
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XCloseDisplay(d);
  return true;
}

// galculator under openbox recorded through what a desktop does to it: its keys pressed before
// and after, each press a step named by its key, and the recording still going at the end.
class EngineThroughDesktopHiccups : public EngineOnRealApps {
 protected:
  void SetUp() override {
    EngineOnRealApps::SetUp();
    if (HasFatalFailure()) return;
    calculator_ = start_at_home({"galculator"});
    ASSERT_TRUE(calculator_);
    window_ = settled_frame(*backend_, *calculator_);
    ASSERT_NO_FATAL_FAILURE(record(window_.x + window_.width / 2, window_.y + 10));
    find_keys();
  }

  // Where the keys are now, the window settled where it went: found anew by the hit test (in
  // steps of `step` points, less than a key), or, when only the window moved, moved with it.
  void find_keys(std::optional<double> step = 20) {
    const cm::Rect was = window_;
    window_ = settled_frame(*backend_, *calculator_);
    if (!step) {
      for (auto& [key, r] : keys_) r = cm::Rect{r.x + window_.x - was.x, r.y + window_.y - was.y, r.width, r.height};
      return;
    }
    keys_ = elements_in(*backend_, window_, "AXCheckBox", {"1", "2", "3", "4", "5", "6", "7", "8", "9"}, *step);
  }

  // Presses a key and waits for its step (the next one).
  void press(const std::string& key) {
    ASSERT_TRUE(keys_.contains(key)) << key;
    const cm::Rect b = keys_.at(key);
    ASSERT_TRUE(click_at(b.x + b.width / 2, b.y + b.height / 2)) << key;
    ASSERT_TRUE(recorder_->wait_for_steps(++steps_)) << key << ": " << recorder_->last_told();
  }

  // The recording is still going: the page was last told of a recording, not of a failure.
  void still_recording() {
    const auto told = recorder_->events();
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back().status, sc::SmartCaptureStatus::Recording) << recorder_->last_told();
  }

  std::unique_ptr<ts::Program> calculator_;
  cm::Rect window_;
  std::map<std::string, cm::Rect> keys_;
  std::uint64_t steps_ = 0;
};

// metacity replaces openbox and openbox it again: galculator's window is the same, only put in
// a new frame, and while the new manager takes it its client list lacks it for a moment. The
// recording goes on through both, and follows the window when it is moved and maximised.
TEST_F(EngineThroughDesktopHiccups, ReplacingTheWindowManagerKeepsTheRecordingGoing) {
  ASSERT_NO_FATAL_FAILURE(press("1"));
  for (const auto kind : {ts::WindowManager::Kind::Metacity, ts::WindowManager::Kind::Openbox}) {
    const unsigned long before = frame_of(calculator_->window());
    ASSERT_TRUE(wm_->replace_with(kind));
    ASSERT_TRUE(ts::eventually([&] {
      const unsigned long now = frame_of(calculator_->window());
      return now != before && now != calculator_->window();
    }));
    find_keys(std::nullopt);
    ASSERT_NO_FATAL_FAILURE(press(kind == ts::WindowManager::Kind::Metacity ? "2" : "3"));
  }
  ASSERT_TRUE(ts::xdotool({"windowmove", "--sync", std::to_string(calculator_->window()), "600", "400"}));
  find_keys(std::nullopt);
  const cm::Rect moved = window_;
  ASSERT_NO_FATAL_FAILURE(press("4"));
  ASSERT_TRUE(maximise(calculator_->window()));
  ASSERT_TRUE(ts::eventually([&] { return settled_frame(*backend_, *calculator_).width > moved.width; }));
  find_keys(40);  // its keys grew with it
  const cm::Rect maximised = window_;
  ASSERT_NO_FATAL_FAILURE(press("5"));
  ASSERT_NO_FATAL_FAILURE(still_recording());

  const auto done = manager_.finalize(app_);
  ASSERT_TRUE(done.has_value()) << done.error().message;
  std::map<std::string, capture_protocol::NativeAsset> assets;
  std::vector<capture_protocol::NativeStep> steps;
  for (const auto& r :
       sc::read_journal_text(sc::testing::read_text(fs::path(done->directory) / "journal.jsonl")).records) {
    if (const auto* a = std::get_if<sc::AssetCommitted>(&r)) assets[a->asset.id] = a->asset;
    if (const auto* st = std::get_if<sc::StepCommitted>(&r)) steps.push_back(st->step);
  }
  ASSERT_EQ(steps.size(), 5u);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].trigger.accessible_name, std::optional<std::string>(std::to_string(i + 1))) << i;
  }
  // Each frame is the window where it then was.
  const auto bounds = [&](std::size_t step) { return assets[steps[step].after_asset_id].capture.source_bounds_points; };
  EXPECT_EQ(bounds(3).x, moved.x);
  EXPECT_EQ(bounds(3).y, moved.y);
  EXPECT_EQ(bounds(4).width, maximised.width);
  EXPECT_EQ(bounds(4).height, maximised.height);
}

// Another client holds the server grabbed for longer than a listing may wait (twice its
// deadline): the probes meanwhile go unanswered, which tells nothing of the window, and the
// keys pressed after the grab are steps as before. The grab is a client of the test's own.
TEST_F(EngineThroughDesktopHiccups, AServerGrabbedForSecondsKeepsTheRecordingGoing) {
  ASSERT_NO_FATAL_FAILURE(press("1"));
  Display* grabber = XOpenDisplay(nullptr);
  ASSERT_NE(grabber, nullptr);
  XGrabServer(grabber);
  XSync(grabber, False);
  std::this_thread::sleep_for(2 * cm::timeouts::kShareableContent);
  XUngrabServer(grabber);
  XCloseDisplay(grabber);
  ASSERT_NO_FATAL_FAILURE(press("2"));
  ASSERT_NO_FATAL_FAILURE(press("3"));
  ASSERT_NO_FATAL_FAILURE(still_recording());
  const auto steps = finish();
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[2].trigger.accessible_name, std::optional<std::string>("3"));
}

// The accessibility registry killed mid-recording: steps still come, unnamed while it is gone,
// and the recorder's own lookups have the accessibility bus start it again, so that within a
// few presses the keys are named again with no other client of the bus to start it.
TEST_F(EngineThroughDesktopHiccups, AKilledRegistryComesBackAndNamesTheKeysAgain) {
  ASSERT_NO_FATAL_FAILURE(press("1"));
  const auto registry = ts::accessibility_bus_owner("org.a11y.atspi.Registry");
  ASSERT_TRUE(registry);
  ASSERT_EQ(::kill(*registry, SIGKILL), 0);
  ASSERT_TRUE(ts::eventually([&] { return ts::accessibility_bus_owner("org.a11y.atspi.Registry") != registry; }));

  const std::vector<std::string> presses{"2", "3", "4", "5", "6", "7", "8", "9"};
  std::size_t named_at = presses.size();
  for (std::size_t i = 0; i < presses.size() && named_at == presses.size(); ++i) {
    ASSERT_NO_FATAL_FAILURE(press(presses[i]));
    const auto told = recorder_->events();
    const auto steps = journal_steps(told.back().directory);
    if (!steps.empty() && steps.back().trigger.accessible_name == presses[i]) named_at = i;
  }
  EXPECT_LT(named_at, presses.size()) << "no key was named again";
  std::cout << "named again at press " << named_at + 1 << " after the registry went\n";
  const auto again = ts::accessibility_bus_owner("org.a11y.atspi.Registry");
  ASSERT_TRUE(again);
  EXPECT_NE(again, registry);
  ASSERT_NO_FATAL_FAILURE(still_recording());
}

std::string manager_name(const ::testing::TestParamInfo<ts::WindowManager::Kind>& info) {
  using Kind = ts::WindowManager::Kind;
  switch (info.param) {
    case Kind::Openbox: return "Openbox";
    case Kind::Xfwm4Compositing: return "Xfwm4Compositing";
    case Kind::I3: return "I3";
    case Kind::Fluxbox: return "Fluxbox";
    case Kind::Metacity: return "Metacity";
    case Kind::Kwin: return "Kwin";
  }
  return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(Managers, EngineOnX11Desktop,
                         ::testing::Values(ts::WindowManager::Kind::Openbox, ts::WindowManager::Kind::Xfwm4Compositing,
                                           ts::WindowManager::Kind::I3, ts::WindowManager::Kind::Fluxbox,
                                           ts::WindowManager::Kind::Metacity),
                         manager_name);

}  // namespace
