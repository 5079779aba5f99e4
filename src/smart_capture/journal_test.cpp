/*
 * Tests the journal's line format against fixed golden bytes and a round trip. It also covers
 * which single lines read as records, the damage rules, and a cut at every byte of a golden
 * journal. Finally, it checks that reading a session's journal from disk agrees with reading its
 * whole text.
 */
#include "smart_capture/journal.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "platform/file_system.hpp"
#include "smart_capture/files.hpp"
#include "test_tools/temp_dir.hpp"

namespace sc = velotra_desktop_lib::smart_capture;
namespace cp = capture_protocol;

namespace {

// A journal as the engine writes it: creation, one step, a pause.
std::string golden_journal() {
  // Built field by field so that the expected lines below can be compared byte for byte.
  sc::SessionStarted started;
  started.session_id = "0b6f5f5e-8d55-4c43-9a3b-3f4d1f0c2a11";
  started.project_id = "project-" + started.session_id;
  started.title = "Velotra Desktop Capture";
  started.created_at = "2026-12-15T12:00:00.12Z";
  started.source.variant =
      cp::NativeSource::Desktop{capture_domain::Platform::Macos, capture_domain::TargetKind::Window};
  // Width, height and frames per second, matching the canvas object in the expected first line.
  started.canvas = {1728, 1080, 30};
  sc::AssetCommitted asset;
  asset.asset.id = cp::native_asset_id(0);
  asset.asset.sequence = 1;
  asset.asset.file_name = asset.asset.id + ".png";
  asset.asset.file_path = "assets/" + asset.asset.file_name;
  asset.asset.mime_type = "image/png";
  asset.asset.width = 1728;
  asset.asset.height = 1080;
  // Any 64-character string fills the digest field; nothing here hashes a file.
  asset.asset.sha256 = std::string(64, 'f');
  asset.asset.captured_at = "2026-12-15T12:00:01Z";
  asset.asset.capture = {capture_domain::TargetKind::Window,
                         {0, 0, 1440, 900},
                         {2880, 1800},
                         2.0,
                         {1728, 1080, 0.6, 0, 0},
                         std::uint16_t{0}};
  // Checked below as the last field of the asset line.
  asset.masked_sensitive_rect_count = 2;
  sc::StepCommitted step;
  step.step.id = cp::native_step_id(0);
  step.step.before_asset_id = "asset-native-0000";
  step.step.after_asset_id = "asset-native-0001";
  step.step.trigger.label = "저장";
  std::string text;
  // Five records in this order: start, asset, ready, step, paused; the round trip below expects
  // exactly five.
  for (const sc::JournalRecord& r :
       std::initializer_list<sc::JournalRecord>{started, asset, sc::StateChanged{sc::SmartCaptureStatus::Ready}, step,
                                                sc::StateChanged{sc::SmartCaptureStatus::Paused}}) {
    // Each record is one compact line ended by a newline, as the engine appends them.
    text += json::to_compact(r) + "\n";
  }
  return text;
}

TEST(JournalRecord, GoldenLinesAndRoundTrip) {
  const std::string text = golden_journal();
  // The exact bytes fix key order and spelling: snake_case keys at the record level, camelCase
  // inside source and canvas.
  EXPECT_TRUE(text.starts_with(
      R"({"type":"session-started","protocol_version":1,"session_id":"0b6f5f5e-8d55-4c43-9a3b-3f4d1f0c2a11",)"
      R"("project_id":"project-0b6f5f5e-8d55-4c43-9a3b-3f4d1f0c2a11","title":"Velotra Desktop Capture",)"
      R"("created_at":"2026-12-15T12:00:00.12Z","source":{"kind":"desktop","platform":"macos","targetKind":"window"},)"
      R"("canvas":{"width":1728,"height":1080,"framesPerSecond":30}})"
      "\n"));
  EXPECT_NE(text.find(R"("masked_sensitive_rect_count":2})"), std::string::npos);
  EXPECT_TRUE(text.ends_with("{\"type\":\"state-changed\",\"status\":\"paused\"}\n"));
  const auto contents = sc::read_journal_text(text);
  EXPECT_FALSE(contents.damaged);
  ASSERT_EQ(contents.records.size(), 5u);
  std::string rewritten;
  for (const auto& r : contents.records) rewritten += json::to_compact(r) + "\n";
  EXPECT_EQ(rewritten, text);  // preserve re-encodes what it read: it must be canonical
}

// Key order is free and unknown record-level keys are skipped. Duplicate keys, a missing field, a
// differently cased or non-string tag, a wrong-length array form, trailing text and an unknown key
// inside the embedded step are rejected. A protocol_version of -1 or 65536 fails while 2 parses,
// so only its range is checked here.
TEST(JournalRecord, LineAcceptance) {
  const struct {
    std::string line;
    bool parses;
  } cases[] = {
      {R"({"status":"ready","type":"state-changed"})", true},
      {R"({"type":"state-changed","status":"ready","note":1})", true},
      {R"( {"type":"state-changed","status":{"ready":null}} )", true},
      {R"(["state-changed","recording"])", true},
      {R"({"type":"state-changed","status":"ready","status":"paused"})", false},
      {R"({"type":"state-changed","type":"state-changed","status":"ready"})", false},
      {R"({"type":"state-changed"})", false},
      {R"({"type":"State-Changed","status":"ready"})", false},
      {R"({"type":3,"status":"ready"})", false},
      {R"({"status":"ready"})", false},
      {R"([])", false},
      {R"(["state-changed"])", false},
      {R"(["state-changed","ready","extra"])", false},
      {R"({"type":"session-started","protocol_version":-1,"session_id":"a","project_id":"b","title":"c","created_at":"d","source":{"kind":"emulator","platform":"ios"},"canvas":[1,1,30]})",
       false},
      {R"({"type":"session-started","protocol_version":65536,"session_id":"a","project_id":"b","title":"c","created_at":"d","source":{"kind":"emulator","platform":"ios"},"canvas":[1,1,30]})",
       false},
      {R"({"type":"session-started","protocol_version":2,"session_id":"a","project_id":"b","title":"c","created_at":"d","source":{"kind":"emulator","platform":"ios"},"canvas":[1,1,30]})",
       true},
      {R"({"type":"step-committed","step":{"id":"s","index":0,"stepType":"click","beforeAssetId":"a","afterAssetId":"b","trigger":{"occurredAtMs":0,"x":0,"y":0,"normalizedX":0,"normalizedY":0,"label":"l"}},"extra":true})",
       true},
      {R"({"type":"step-committed","step":{"id":"s","index":0,"stepType":"click","beforeAssetId":"a","afterAssetId":"b","extra":true,"trigger":{"occurredAtMs":0,"x":0,"y":0,"normalizedX":0,"normalizedY":0,"label":"l"}}})",
       false},
      {R"({"type":"state-changed","status":"ready"} x)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Only whether a record comes out is checked, not its content.
    EXPECT_EQ(sc::read_journal_record(c.line).has_value(), c.parses);
  }
}

// Two cases show the limit of the torn-line rule. A torn piece followed by a good record joins it
// on one terminated line, which fails to parse and counts as damage. A second newline at the end
// makes a terminated blank line, which is also damage.
TEST(JournalReading, DamageRules) {
  const std::string a = R"({"type":"state-changed","status":"ready"})";
  const std::string b = R"({"type":"state-changed","status":"recording"})";
  const struct {
    const char* name;
    std::string text;
    std::size_t records;
    bool damaged;
  } cases[] = {
      {"empty", "", 0, true},
      {"clean", a + "\n" + b + "\n", 2, false},
      {"last line without newline that parses", a + "\n" + b, 2, false},
      {"torn final line", a + "\n" + b.substr(0, 20), 1, false},
      {"torn line followed by a good line", a + "\n" + b.substr(0, 20) + a + "\n", 1, true},
      {"broken line then more", a + "\n{oops\n" + b + "\n", 2, true},
      {"blank line inside", a + "\n\n" + b + "\n", 2, true},
      {"second newline at the end", a + "\n" + b + "\n\n", 2, true},
      {"CRLF line ends", a + "\r\n" + b + "\r\n", 2, false},
      {"not UTF-8 anywhere", a + "\n\xFF\n" + b + "\n", 0, true},
      {"torn final line cut inside a character", a + "\n{\"type\":\"\xEC\xA0", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto contents = sc::read_journal_text(c.text);
    EXPECT_EQ(contents.records.size(), c.records);
    EXPECT_EQ(contents.damaged, c.damaged);
  }
}

TEST(JournalReading, EveryCutOfTheGoldenJournalReadsItsCompleteLines) {
  // A crash can stop an append at any byte: what was fully written must survive, the cut
  // line must not count as damage.
  const std::string text = golden_journal();
  // The cut starts at 1 because an empty text reads as damaged.
  for (std::size_t cut = 1; cut <= text.size(); ++cut) {
    const std::string_view prefix(text.data(), cut);
    std::size_t complete = 0;
    // Every newline inside the prefix ends a complete record.
    for (std::size_t i = 0; i < cut; ++i) complete += text[i] == '\n' ? 1 : 0;
    // For example, a cut at the first line's length, just before its newline, gives 0 complete
    // lines plus 1 whole unterminated record.
    const bool ends_record = cut < text.size() && text[cut] == '\n';  // cut just before a "\n"
    const auto contents = sc::read_journal_text(prefix);
    ASSERT_FALSE(contents.damaged) << cut;
    ASSERT_EQ(contents.records.size(), complete + (ends_record ? 1 : 0)) << cut;
  }
}

// Streamed from a session directory, a journal reads as its whole text does, wherever the
// read chunks cut it; a journal that is not there is damaged.
TEST(JournalReading, FromDiskAsFromTheWholeText) {
  const test_tools::TempDir temp("velotra-journal");
  const std::filesystem::path& dir = temp.path();
  platform::LinuxFileSystem disk;
  sc::StepCommitted step;
  step.step.id = cp::native_step_id(1);
  step.step.trigger.label = std::string(150'000, 'L');  // a line longer than two read chunks
  const std::string golden = golden_journal();
  const std::string long_line = json::to_compact(sc::JournalRecord{step}) + "\n";
  // Beside the golden journal: the long line between two copies, a long line torn midway, a tail
  // torn inside a character, a non-UTF-8 line between two copies, a CRLF blank tail, and an empty
  // file.
  const std::string texts[] = {
      golden,
      golden + long_line + golden,
      golden + long_line.substr(0, 100'000),
      golden + "{\"type\":\"\xEC\xA0",
      golden + "\xFF\n" + golden,
      golden + "\r\n\n",
      "",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.size());
    // Binary and truncating, so the file holds exactly the case's bytes.
    std::ofstream(dir / "journal.jsonl", std::ios::binary | std::ios::trunc) << text;
    const auto from_disk = sc::read_session_journal(disk, dir);
    const auto whole = sc::read_journal_text(text);
    EXPECT_EQ(from_disk.records, whole.records);
    EXPECT_EQ(from_disk.damaged, whole.damaged);
  }
  std::filesystem::remove(dir / "journal.jsonl");
  // A missing file reads as damaged with no records, as an empty one does.
  const auto missing = sc::read_session_journal(disk, dir);
  EXPECT_TRUE(missing.damaged);
  EXPECT_TRUE(missing.records.empty());
}

}  // namespace
