#include "smart_capture/journal.hpp"

#include <array>

#include "base/utf8.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace velotra_desktop_lib::smart_capture {
namespace {

namespace cp = capture_protocol;

constexpr std::array<std::string_view, 4> kTags = {"session-started", "asset-committed",
                                                   "step-committed", "state-changed"};
constexpr json::EnumSpec kTagSpec{"variant identifier", kTags, false, false};

constexpr std::array<std::string_view, 8> kSessionStartedKeys = {
    "type", "protocol_version", "session_id", "project_id", "title", "created_at", "source", "canvas"};
constexpr std::array<std::string_view, 3> kAssetCommittedKeys = {"type", "asset",
                                                                 "masked_sensitive_rect_count"};
constexpr std::array<std::string_view, 2> kStepCommittedKeys = {"type", "step"};
constexpr std::array<std::string_view, 2> kStateChangedKeys = {"type", "status"};

// Unknown keys at the record's own level are ignored; inside the embedded records they are not.
constexpr json::RecordSpec kSpecs[] = {
    {"struct variant JournalRecord::SessionStarted", kSessionStartedKeys, 0, json::UnknownKeys::Skip},
    {"struct variant JournalRecord::AssetCommitted", kAssetCommittedKeys, 0, json::UnknownKeys::Skip},
    {"struct variant JournalRecord::StepCommitted", kStepCommittedKeys, 0, json::UnknownKeys::Skip},
    {"struct variant JournalRecord::StateChanged", kStateChangedKeys, 0, json::UnknownKeys::Skip},
};

base::Result<JournalRecord, json::Error> read_record(const json::Value& value) {
  std::optional<json::Value> tag;
  if (value.is_object()) {
    for (const json::Member& member : value.members()) {
      if (member.key != "type") continue;
      if (tag) return base::fail(member.key_value.error("duplicate field `type`"));
      tag = member.value;
    }
    if (!tag) return base::fail(value.error_at_end("missing field `type`"));
  } else if (value.is_array()) {
    if (value.size() == 0) {
      return base::fail(value.error_at_end("invalid length 0, expected tag of JournalRecord"));
    }
    tag = *value.elements().begin();
  } else {
    return base::fail(json::invalid_type(value, "internally tagged enum JournalRecord"));
  }
  auto kind = json::read_enum(*tag, kTagSpec);
  if (!kind) return base::fail(kind.error());

  switch (*kind) {
    case 0: {
      SessionStarted r;
      auto on_field = [&](std::size_t i, const json::Value& f) -> json::ReadResult {
        switch (i) {
          case 0: return {};
          case 1: return json::read_into(f, r.protocol_version);
          case 2: return json::read_into(f, r.session_id);
          case 3: return json::read_into(f, r.project_id);
          case 4: return json::read_into(f, r.title);
          case 5: return json::read_into(f, r.created_at);
          case 6: return json::read_with(f, r.source, cp::read_native_source);
          default: return json::read_with(f, r.canvas, cp::read_native_canvas);
        }
      };
      if (auto ok = json::read_record(value, kSpecs[0], on_field); !ok) return base::fail(ok.error());
      return r;
    }
    case 1: {
      AssetCommitted r;
      auto on_field = [&](std::size_t i, const json::Value& f) -> json::ReadResult {
        if (i == 0) return {};
        if (i == 1) return json::read_with(f, r.asset, cp::read_native_asset);
        return json::read_into(f, r.masked_sensitive_rect_count);
      };
      if (auto ok = json::read_record(value, kSpecs[1], on_field); !ok) return base::fail(ok.error());
      return r;
    }
    case 2: {
      StepCommitted r;
      auto on_field = [&](std::size_t i, const json::Value& f) -> json::ReadResult {
        if (i == 0) return {};
        return json::read_with(f, r.step, cp::read_native_step);
      };
      if (auto ok = json::read_record(value, kSpecs[2], on_field); !ok) return base::fail(ok.error());
      return r;
    }
    default: {
      StateChanged r;
      auto on_field = [&](std::size_t i, const json::Value& f) -> json::ReadResult {
        if (i == 0) return {};
        return json::read_with(f, r.status, read_smart_capture_status);
      };
      if (auto ok = json::read_record(value, kSpecs[3], on_field); !ok) return base::fail(ok.error());
      return r;
    }
  }
}

}  // namespace

void write_json(json::Writer& out, const JournalRecord& record) {
  out.begin_object();
  out.key("type");
  out.string(kTags[record.index()]);
  if (const auto* s = std::get_if<SessionStarted>(&record)) {
    out.key("protocol_version");
    out.u64(s->protocol_version);
    out.key("session_id");
    out.string(s->session_id);
    out.key("project_id");
    out.string(s->project_id);
    out.key("title");
    out.string(s->title);
    out.key("created_at");
    out.string(s->created_at);
    out.key("source");
    cp::write_json(out, s->source);
    out.key("canvas");
    cp::write_json(out, s->canvas);
  } else if (const auto* a = std::get_if<AssetCommitted>(&record)) {
    out.key("asset");
    cp::write_json(out, a->asset);
    out.key("masked_sensitive_rect_count");
    out.u64(a->masked_sensitive_rect_count);
  } else if (const auto* st = std::get_if<StepCommitted>(&record)) {
    out.key("step");
    cp::write_json(out, st->step);
  } else {
    out.key("status");
    write_json(out, std::get<StateChanged>(record).status);
  }
  out.end_object();
}

base::Result<JournalRecord, json::Error> read_journal_record(std::string_view line) {
  auto doc = json::parse(line);
  if (!doc) return base::fail(doc.error());
  return read_record(doc->root());
}

void JournalParser::line(std::string_view text, bool terminated) {
  saw_line_ = true;
  if (not_utf8_) return;
  if (!base::is_valid_utf8(text)) {
    // A crash can cut the last append inside a character: that piece is a torn line like
    // any other, not a reason to throw the whole journal away.
    if (!terminated) return;
    not_utf8_ = true;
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
  if (!saw_line_) out_.damaged = true;
  return std::move(out_);
}

JournalContents read_journal_text(std::string_view text) {
  JournalParser parser;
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
