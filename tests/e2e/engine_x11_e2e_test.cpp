// A window recorded for real: picked with a click, clicked and typed into, finalized.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "capture_macos/x11_backend.hpp"
#include "fixture.hpp"
#include "json/reader.hpp"
#include "platform/png.hpp"
#include "smart_capture/journal.hpp"
#include "smart_capture/manager.hpp"
#include "smart_capture/testing/engine_fixture.hpp"
#include "test_tools/temp_dir.hpp"

namespace sc = velotra_desktop_lib::smart_capture;
namespace cm = capture_macos;
namespace ts = capture_macos::x11::test_support;
namespace fs = std::filesystem;

namespace {

std::string centre(double v) { return std::to_string(static_cast<int>(v)); }

bool click_at(double x, double y) {
  return ts::xdotool({"mousemove", "--sync", centre(x), centre(y)}) && ts::xdotool({"click", "1"});
}

TEST(EngineOnX11, RecordsARealWindowWithLabelsAndAMaskedPassword) {
  auto client = ts::TestClient::start({});
  ASSERT_TRUE(client);
  auto backend = ts::open_backend();
  ASSERT_TRUE(backend);

  const test_tools::TempDir temp("velotra-e2e");
  const fs::path& root = temp.path();
  auto recorder = std::make_shared<sc::testing::Recorder>();
  auto files = std::make_shared<platform::LinuxFileSystem>();
  auto ctx = std::make_shared<sc::EngineContext>();
  ctx->backends = backend->backends();
  ctx->files = files;
  ctx->app_data_dir = [root]() -> base::Result<fs::path, std::string> { return root; };
  ctx->app_identifier = "app.velotra.desktop";
  ctx->status = recorder;
  ctx->events = recorder;
  const sc::AppHandle app = ctx;
  sc::SmartCaptureManager manager;

  auto selecting = std::async(std::launch::async, [&] { return manager.select(app, sc::CaptureTarget::Window); });
  ASSERT_TRUE(ts::eventually([] { return ts::pointer_is_grabbed(); }));
  const cm::Rect colour = client->colour_area();
  ASSERT_TRUE(click_at(colour.x + colour.width / 2, colour.y + colour.height / 2));
  ASSERT_EQ(selecting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto selected = selecting.get();
  ASSERT_TRUE(selected.has_value()) << selected.error().message;
  EXPECT_TRUE(selected->accessibility_granted);

  auto started = manager.start(app);
  ASSERT_TRUE(started.has_value()) << started.error().message;
  ASSERT_TRUE(started->automatic_steps);
  const cm::Rect name = client->name_entry();
  ASSERT_TRUE(click_at(name.x + name.width / 2, name.y + name.height / 2));
  ASSERT_TRUE(recorder->wait_for_steps(1));
  ASSERT_TRUE(ts::xdotool({"type", "--delay", "50", "hello"}));
  ASSERT_TRUE(ts::xdotool({"key", "Return"}));
  ASSERT_TRUE(recorder->wait_for_steps(2));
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

}  // namespace
