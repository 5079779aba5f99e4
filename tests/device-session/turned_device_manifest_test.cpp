// The manifest of a device session whose phone turned between two steps, as the page reads it
// (the read_capture_manifest reply), against the files the page's test checks with its schema
// and upload builder. VELOTRA_UPDATE_GOLDEN=1 rewrites them from today's code (review the diff).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "device_capture/testing/device_fixture.hpp"
#include "lib/commands.hpp"
#include "smart_capture/recovery.hpp"
#include "test_tools/golden.hpp"

namespace velotra_desktop_lib::device_capture {
namespace {

namespace sc = smart_capture;
using testing::DeviceFixture;
using testing::patterned_frame;

std::string read_golden(const std::string& name, const std::string& actual) {
  return test_tools::golden("tests/device-session/" + name, actual);
}

// What differs between two runs: the session's id and clock, and the digests (they follow the
// PNG encoder's tuning). Each is replaced only when it has the form the page requires, so a
// malformed one still shows as a difference.
std::string without_run_values(std::string reply) {
  const std::pair<const char*, std::string> rules[] = {
      {R"re("sessionId":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")re",
       R"("sessionId":"00000000-0000-4000-8000-000000000000")"},
      {R"re("projectId":"project-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")re",
       R"("projectId":"project-00000000-0000-4000-8000-000000000000")"},
      {R"re("(createdAt|capturedAt)":"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d+Z")re",
       R"("$1":"2026-01-01T00:00:00.000Z")"},
      {R"re("occurredAtMs":\d{1,15}(?=,))re", R"("occurredAtMs":1767225600000)"},
      {R"re("sha256":"[0-9a-f]{64}")re", R"("sha256":")" + std::string(64, '0') + "\""},
  };
  for (const auto& [pattern, replacement] : rules) reply = std::regex_replace(reply, std::regex(pattern), replacement);
  return reply;
}

// Held upright for the first scene, turned on its side for the step.
std::string turned_session(bool finalized) {
  DeviceFixture f;
  f.device.set_frame(patterned_frame(1080, 2400, 0));
  auto selected = f.select();
  EXPECT_TRUE(selected.has_value());
  if (!selected) return {};
  EXPECT_TRUE(f.start().has_value());
  f.device.set_frame(patterned_frame(2400, 1080, 90));
  EXPECT_TRUE(f.step().has_value());
  if (finalized) {
    EXPECT_TRUE(f.finalize().has_value());
  } else {
    // Left unfinished, then kept from recovery as a partial capture.
    EXPECT_TRUE(f.pause().has_value());
    auto kept = sc::preserve_recovered_capture(f.engine, selected->session_id, std::nullopt);
    EXPECT_TRUE(kept.has_value()) << kept.error().message;
  }
  auto reply = read_capture_manifest(f.engine, selected->directory);
  EXPECT_TRUE(reply.has_value()) << reply.error().message;
  return reply ? *reply : std::string();
}

TEST(TurnedDeviceManifest, IsTheFileThePageAccepts) {
  for (const bool finalized : {true, false}) {
    const std::string name = finalized ? "turned-device-finalized.json" : "turned-device-preserved.json";
    const std::string reply = turned_session(finalized);
    ASSERT_FALSE(reply.empty()) << name;
    const auto manifest = nlohmann::json::parse(reply);
    const auto& turned = manifest["assets"][1]["capture"];
    EXPECT_EQ(turned["rotationDegrees"], 90) << name;
    EXPECT_EQ(turned["sourcePixelSize"], nlohmann::json({{"width", 2400}, {"height", 1080}})) << name;
    // Fills the portrait canvas's width, letterboxed above and below.
    EXPECT_EQ(turned["transform"]["offsetX"].get<double>(), 0.0) << name;
    EXPECT_DOUBLE_EQ(turned["transform"]["offsetY"].get<double>(), (1080 - 1080 * (486.0 / 2400)) * 0.5) << name;
    const std::string stable = without_run_values(reply);
    EXPECT_EQ(stable, read_golden(name, stable)) << name;
  }
}

}  // namespace
}  // namespace velotra_desktop_lib::device_capture
