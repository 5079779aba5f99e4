/*
 * Unit tests that pin the JSON contract of capture failures, snapshots and statuses. They check
 * how io classifies error texts by substring and case. They check how each macOS capture error
 * kind maps to code, message and recovery. They check a snapshot's full key order and null
 * handling, and which status inputs the reader accepts or rejects, with what message.
 */
#include "smart_capture/snapshot.hpp"

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace sc = velotra_desktop_lib::smart_capture;
using capture_macos::MacCaptureError;

namespace {

TEST(SmartCaptureFailure, FileErrorsMapByTheirText) {
  // Each case pairs an error text with the code and recovery io must choose. The message must come
  // back unchanged.
  const struct {
    std::string text;
    std::string_view code, recovery;
  } cases[] = {
      {"No space left on device (os error 28)", "disk_full", "free_space"},
      {"something (os error 280)", "disk_full", "free_space"},
      {"quota: No space left here", "disk_full", "free_space"},
      {"no space left on device", "file_write_failed", "retry"},
      {"No such file or directory (os error 2)", "file_write_failed", "retry"},
      {"Permission denied (os error 13)", "file_write_failed", "retry"},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE adds the case's text to any failed assertion in this iteration.
    SCOPED_TRACE(c.text);
    const auto f = sc::SmartCaptureFailure::io(c.text);
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.recovery, c.recovery);
    EXPECT_EQ(f.message, c.text);
  }
  // The text of closed_channel matches no disk-full pattern, so it lands in file_write_failed.
  EXPECT_EQ(json::to_compact(sc::SmartCaptureFailure::closed_channel()),
            R"({"code":"file_write_failed","message":"sending on a closed channel","recovery":"retry"})");
}

TEST(SmartCaptureFailure, CaptureErrorsMapByVariant) {
  const struct {
    MacCaptureError error;
    std::string json;
  } cases[] = {
      {MacCaptureError::picker_cancelled(),
       R"({"code":"picker_cancelled","message":"capture picker cancelled","recovery":"choose_again"})"},
      {MacCaptureError::target_kind_mismatch(),
       R"({"code":"invalid_target","message":"picker returned a different target kind","recovery":"choose_again"})"},
      {MacCaptureError::permission_denied(),
       R"({"code":"permission_denied","message":"capture permission denied","recovery":"open_settings"})"},
      {MacCaptureError::target_closed(),
       R"({"code":"target_closed","message":"selected target is closed","recovery":"choose_again"})"},
      {MacCaptureError::failed("screen recording permission missing"),
       R"({"code":"capture_failed","message":"screen recording permission missing","recovery":"retry"})"},
      {MacCaptureError::event_tap_unavailable(),
       R"({"code":"input_monitoring_unavailable","message":"input monitoring event tap unavailable","recovery":"manual_mode"})"},
  };
  for (const auto& c : cases) {
    // Comparing compact JSON checks code, message, recovery and their key order in one string.
    EXPECT_EQ(json::to_compact(sc::SmartCaptureFailure::capture(c.error)), c.json);
  }
}

TEST(SmartCaptureSnapshot, WritesEveryKeyInOrder) {
  // Only a few fields are set. The rest keep their defaults, which the first expectation shows as
  // ready, window, zero steps, false flags and nulls.
  sc::SmartCaptureSnapshot s;
  s.session_id = "0b6f5f5e-8d55-4c43-9a3b-3f4d1f0c2a11";
  s.canvas = {1728, 1080};
  s.asset_count = 1;
  s.directory = "/home/u/.config/app/captures/0b6f5f5e";
  s.last_asset_path = s.directory + "/assets/asset-native-0000.png";
  // The exact string fixes every key's name and position, including the nested canvas object.
  EXPECT_EQ(
      json::to_compact(s),
      R"({"sessionId":"0b6f5f5e-8d55-4c43-9a3b-3f4d1f0c2a11","status":"ready","targetKind":"window",)"
      R"("canvas":{"width":1728,"height":1080},"assetCount":1,"stepCount":0,"lastStepType":null,)"
      R"("automaticSteps":false,"accessibilityGranted":false,"directory":"/home/u/.config/app/captures/0b6f5f5e",)"
      R"("lastAssetPath":"/home/u/.config/app/captures/0b6f5f5e/assets/asset-native-0000.png","lastError":null})");
  // The second half sets non-default values and checks them by substring only, so key order is
  // pinned by the first half alone.
  s.status = sc::SmartCaptureStatus::Failed;
  s.target_kind = capture_domain::TargetKind::MirroredDevice;
  s.last_step_type = capture_protocol::NativeStepType::Scroll;
  // The expected output holds the message's non-ASCII characters unescaped.
  s.last_error = sc::SmartCaptureFailure::invalid_state("활성 세션이 없습니다.");
  const std::string text = json::to_compact(s);
  // MirroredDevice is written as "mirrored-device".
  EXPECT_NE(text.find(R"("status":"failed","targetKind":"mirrored-device")"), std::string::npos);
  EXPECT_NE(text.find(R"("lastStepType":"scroll")"), std::string::npos);
  EXPECT_NE(text.find(R"("lastError":{"code":"invalid_state","message":"활성 세션이 없습니다.","recovery":"retry"})"),
            std::string::npos);
}

TEST(SmartCaptureStatus, ReadsItsSixWordsOnly) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {R"("finalizing")", "finalizing"},
      {R"({"paused":null})", "paused"},
      {R"({"failed":{}})", "failed"},
      {R"("Recording")",
       "unknown variant `Recording`, expected one of `ready`, `recording`, `paused`, `finalizing`, `completed`, "
       "`failed`"},
      {R"("done")",
       "unknown variant `done`, expected one of `ready`, `recording`, `paused`, `finalizing`, `completed`, `failed`"},
  };
  // The reader also accepts a one-key object whose key is the word, whatever the value. A
  // capitalised or unknown word is rejected with a message that lists all six words.
  for (const auto& c : cases) {
    auto doc = json::parse(c.text);
    ASSERT_TRUE(doc.has_value());
    auto status = sc::read_smart_capture_status(doc->root());
    // On success the word is compared, and on failure the error message is. Both outcomes share
    // one expected column.
    EXPECT_EQ(status ? std::string(sc::to_string(*status)) : status.error().message, c.expected);
  }
  // This pins Finalizing at 3, since tables such as the menu bar labels are indexed by these
  // numbers.
  EXPECT_EQ(static_cast<int>(sc::SmartCaptureStatus::Finalizing), 3);
}

}  // namespace
