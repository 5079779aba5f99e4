/*
 * Tests the indented manifest writer against golden files, the session-header builder, the layout
 * of empty lists and error reporting from a failing sink. filled_manifest builds a fixed manifest
 * with two assets and one step joining them, and serialized writes it to an in-memory sink,
 * failing the test if the writer reports an error. read_golden compares the output with the stored
 * file under libs/capture-protocol/testdata.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "capture_protocol/manifest.hpp"
#include "capture_protocol/session.hpp"
#include "json/writer.hpp"
#include "test_tools/golden.hpp"

namespace cp = capture_protocol;

namespace {

using json::StringSink;

// VELOTRA_UPDATE_GOLDEN=1 rewrites the golden files from the writer (review the diff).
std::string read_golden(const std::string& name, const std::string& actual) {
  return test_tools::golden("libs/capture-protocol/testdata/" + name, actual);
}

// Asset i gets id native_asset_id(i) and sequence i + 1, so ids start at 0000 and sequences at 1.
// The single step points its before and after ids at the two assets in order.
cp::NativeCaptureManifestV1 filled_manifest() {
  cp::NativeCaptureManifestV1 m;
  m.session_id = "0b6f5f5e-8d55-4c43-9a3b-3f4d1f0c2a11";
  m.project_id = "project-" + m.session_id;
  m.title = "Velotra Desktop Capture";
  m.created_at = "2026-12-15T12:00:00.000Z";
  m.source.variant = cp::NativeSource::Desktop{capture_domain::Platform::Macos, capture_domain::TargetKind::Window};
  m.canvas = cp::NativeCanvas{1728, 1080, 30};
  for (std::uint64_t i = 0; i < 2; ++i) {
    cp::NativeAsset a;
    a.id = cp::native_asset_id(i);
    a.sequence = i + 1;
    a.file_name = a.id + ".png";
    a.file_path = "assets/" + a.file_name;
    a.mime_type = "image/png";
    a.width = 1728;
    a.height = 1080;
    // The two assets get distinct 64-character digest texts, 'a' repeated for the first and 'b'
    // for the second.
    a.sha256 = std::string(64, i == 0 ? 'a' : 'b');
    // Only one digit is spliced into the seconds, so this form holds only while i stays below 10.
    a.captured_at = "2026-12-15T12:00:0" + std::to_string(i) + ".000Z";
    a.capture = cp::NativeCaptureMetadata{capture_domain::TargetKind::Window,
                                          {100, 80, 1440, 900},
                                          {2880, 1800},
                                          2.0,
                                          {1728, 1080, 0.6, 0, 0},
                                          std::uint16_t{0}};
    m.assets.push_back(a);
  }
  cp::NativeStep s;
  s.id = cp::native_step_id(0);
  s.step_type = cp::NativeStepType::Click;
  s.before_asset_id = m.assets[0].id;
  s.after_asset_id = m.assets[1].id;
  s.trigger.occurred_at_ms = 1250;
  s.trigger.x = 864;
  s.trigger.y = 540;
  s.trigger.normalized_x = 0.5;
  s.trigger.normalized_y = 0.5;
  // The quotes in the label exercise escaping in the indented output.
  s.trigger.label = "저장 \"버튼\"";
  s.trigger.role = "AXButton";
  m.steps.push_back(s);
  return m;
}

std::string serialized(const cp::NativeCaptureManifestV1& m) {
  StringSink sink;
  // A failed write is recorded as a test failure, but the text written so far is still returned.
  EXPECT_TRUE(m.serialize(sink).has_value());
  return sink.text;
}

TEST(Manifest, FilledManifestMatchesGoldenFile) {
  // The golden file is the manifest as it lies on disk: the text plus the one line feed
  // that the durable write appends.
  const std::string on_disk = serialized(filled_manifest()) + "\n";
  EXPECT_EQ(on_disk, read_golden("manifest-filled.json", on_disk));
}

// Building from a header plus the two lists must give the same text as filling every field
// directly, so the builder keeps the header fields at the head in the same order.
TEST(Manifest, TheBuilderPutsTheSessionHeaderAtTheHead) {
  const cp::NativeCaptureManifestV1 filled = filled_manifest();
  const cp::NativeSessionHeader header{filled.protocol_version, filled.session_id, filled.project_id, filled.title,
                                       filled.created_at,       filled.source,     filled.canvas};
  EXPECT_EQ(serialized(cp::native_manifest(header, filled.assets, filled.steps)), serialized(filled));
}

// Empty arrays must print as [] on their key's line with no trailing spaces, checked on an
// emulator source, which writes no targetKind.
TEST(Manifest, EmptyListsStayOnTheirKeysLine) {
  cp::NativeCaptureManifestV1 m = filled_manifest();
  m.assets.clear();
  m.steps.clear();
  m.source.variant = cp::NativeSource::Emulator{capture_domain::Platform::Android};
  m.title = "Velotra Device Capture";
  const std::string text = serialized(m);
  EXPECT_EQ(text + "\n", read_golden("manifest-empty.json", text + "\n"));
  EXPECT_TRUE(text.ends_with("  \"assets\": [],\n  \"steps\": []\n}"));
  EXPECT_EQ(text.find(" \n"), std::string::npos);  // no trailing spaces
  EXPECT_EQ(text.front(), '{');
}

// Every write to /dev/full fails with "No space left on device", and serialize must return that OS
// message as its error.
TEST(Manifest, WriteIntoAFullDiskStopsWithTheOutputError) {
  const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  cp::NativeCaptureManifestV1 m = filled_manifest();
  for (int i = 0; i < 300; ++i) m.assets.push_back(m.assets[0]);  // beyond one buffer
  json::FileSink sink(fd);
  const auto result = m.serialize(sink);
  // The descriptor is closed before the assertions, so a failing ASSERT does not leak it.
  close(fd);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "No space left on device (os error 28)");
}

}  // namespace
