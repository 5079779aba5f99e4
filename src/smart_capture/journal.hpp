#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "capture_protocol/manifest.hpp"
#include "capture_protocol/session.hpp"
#include "smart_capture/snapshot.hpp"

namespace velotra_desktop_lib::smart_capture {

// The journal's first line: the session's header.
using SessionStarted = capture_protocol::NativeSessionHeader;

struct AssetCommitted {
  capture_protocol::NativeAsset asset;
  std::uint64_t masked_sensitive_rect_count = 0;
  friend bool operator==(const AssetCommitted&, const AssetCommitted&) = default;
};

struct StepCommitted {
  capture_protocol::NativeStep step;
  friend bool operator==(const StepCommitted&, const StepCommitted&) = default;
};

struct StateChanged {
  SmartCaptureStatus status = SmartCaptureStatus::Ready;
  friend bool operator==(const StateChanged&, const StateChanged&) = default;
};

// One line of "journal.jsonl", tagged by "type".
using JournalRecord = std::variant<SessionStarted, AssetCommitted, StepCommitted, StateChanged>;

void write_json(json::Writer& out, const JournalRecord& record);

// One line's record: an object with "type" anywhere (unknown keys of the record itself are
// ignored) or an array whose first value is the tag.
base::Result<JournalRecord, json::Error> read_journal_record(std::string_view line);

struct JournalContents {
  std::vector<JournalRecord> records;  // the lines that parse, in file order
  bool damaged = false;
};

// Reads a journal line by line, so a journal is never held whole. Not valid UTF-8 (then no
// record is kept), empty, a blank line or a line that does not parse make it damaged; a
// final line without its "\n" that does not parse, or ends inside a character, is a torn
// append and is ignored.
class JournalParser {
 public:
  // One line without its "\n"; `terminated` is false for a final line the text ends inside.
  void line(std::string_view text, bool terminated);
  // What the lines so far make; a parser that saw no line is an empty journal.
  [[nodiscard]] JournalContents finish() &&;

 private:
  JournalContents out_;
  bool saw_line_ = false;
  bool not_utf8_ = false;
};

// A whole journal text through JournalParser.
JournalContents read_journal_text(std::string_view text);

}  // namespace velotra_desktop_lib::smart_capture
