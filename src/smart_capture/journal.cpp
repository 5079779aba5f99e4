/*
 * Describes the JSON form of the four journal record kinds, tagged by "type", in one table that
 * serves both to write records and to read them back. JournalParser takes a journal one line at a
 * time and keeps the records that parse, plus a damaged flag. It tells a torn final append, which
 * is ignored, apart from damage inside the file. read_journal_text feeds it a whole text split at
 * each newline.
 */
#include "smart_capture/journal.hpp"

#include "base/utf8.hpp"
#include "json/record.hpp"

namespace velotra_desktop_lib::smart_capture {
namespace {

namespace cp = capture_protocol;

// Unknown keys at the record's own level are ignored; inside the embedded records they are not.
constexpr json::RecordOptions kSkipUnknown{.unknown = json::UnknownKeys::Skip};

constexpr auto kJournalRecord = json::tagged<JournalRecord>(
    "JournalRecord", {},
    json::record<SessionStarted>(
        "struct variant JournalRecord::SessionStarted", kSkipUnknown, json::tag("type", "session-started"),
        json::field("protocol_version", &SessionStarted::protocol_version),
        json::field("session_id", &SessionStarted::session_id), json::field("project_id", &SessionStarted::project_id),
        json::field("title", &SessionStarted::title), json::field("created_at", &SessionStarted::created_at),
        json::field("source", &SessionStarted::source, cp::read_native_source),
        json::field("canvas", &SessionStarted::canvas, cp::read_native_canvas)),
    json::record<AssetCommitted>(
        "struct variant JournalRecord::AssetCommitted", kSkipUnknown, json::tag("type", "asset-committed"),
        json::field("asset", &AssetCommitted::asset, cp::read_native_asset),
        json::field("masked_sensitive_rect_count", &AssetCommitted::masked_sensitive_rect_count)),
    json::record<StepCommitted>("struct variant JournalRecord::StepCommitted", kSkipUnknown,
                                json::tag("type", "step-committed"),
                                json::field("step", &StepCommitted::step, cp::read_native_step)),
    json::record<StateChanged>("struct variant JournalRecord::StateChanged", kSkipUnknown,
                               json::tag("type", "state-changed"),
                               json::field("status", &StateChanged::status, read_smart_capture_status)));

}  // namespace

void write_json(json::Writer& out, const JournalRecord& record) { kJournalRecord.write(out, record); }

base::Result<JournalRecord, json::Error> read_journal_record(std::string_view line) {
  auto doc = json::parse(line);
  if (!doc) return base::fail(doc.error());
  return kJournalRecord.read(doc->root());
}

void JournalParser::line(std::string_view text, bool terminated) {
  // Set for every line, even rejected ones, so finish marks damage only for input with no line at
  // all.
  saw_line_ = true;
  if (not_utf8_) return;
  if (!base::is_valid_utf8(text)) {
    // A crash can cut the last append inside a character: that piece is a torn line like
    // any other, not a reason to throw the whole journal away.
    if (!terminated) return;
    not_utf8_ = true;
    // Once any terminated line is not UTF-8, earlier records are dropped and every later line is
    // ignored.
    out_.records.clear();
    out_.damaged = true;
    return;
  }
  while (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (text.empty()) {
    out_.damaged = true;
    return;
  }
  auto record = read_journal_record(text);
  if (record) {
    out_.records.push_back(std::move(*record));
  } else if (terminated) {
    out_.damaged = true;
  }  // else: a torn final append, ignored
}

JournalContents JournalParser::finish() && {
  // An empty text gives no line at all and so reads as damaged.
  if (!saw_line_) out_.damaged = true;
  return std::move(out_);
}

JournalContents read_journal_text(std::string_view text) {
  JournalParser parser;
  // A text ending in a newline leaves nothing after the last split, so no empty final line reaches
  // the parser.
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      parser.line(text, false);
      break;
    }
    parser.line(text.substr(0, nl), true);
    text.remove_prefix(nl + 1);
  }
  return std::move(parser).finish();
}

}  // namespace velotra_desktop_lib::smart_capture
