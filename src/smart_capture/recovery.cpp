#include "smart_capture/recovery.hpp"

#include <algorithm>
#include <set>

#include "json/writer.hpp"
#include "platform/durable.hpp"
#include "platform/uuid.hpp"

namespace velotra_desktop_lib::smart_capture {
namespace {

namespace cp = capture_protocol;
using std::filesystem::path;

constexpr auto kThirtyDays = std::chrono::seconds(2'592'000);

bool plain_relative(const path& p) {
  if (p.empty() || p.is_absolute() || p.has_root_name() || p.has_root_directory()) return false;
  for (const auto& part : p) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

// True when the asset passes every check.
bool asset_sound(platform::FileSystem& fs, const path& directory, const cp::NativeAsset& asset,
                 std::set<std::string>& ids) {
  const path relative(asset.file_path);
  if (!plain_relative(relative)) return false;
  if (asset.sequence != ids.size() + 1 || *relative.begin() != "assets") return false;
  if (!ids.insert(asset.id).second) return false;
  // Never through a link, "assets" included: a link inside a capture could point anywhere.
  auto digest = smart_capture::sha256_file(fs, directory, relative);
  return digest && *digest == asset.sha256;
}

}  // namespace

void write_json(json::Writer& out, const RecoverableSession& s) {
  out.begin_object();
  out.key("sessionId");
  out.string(s.session_id);
  out.key("status");
  write_json(out, s.status);
  out.key("assetCount");
  out.u64(s.asset_count);
  out.key("stepCount");
  out.u64(s.step_count);
  out.key("directory");
  out.string(s.directory);
  out.key("corrupt");
  out.boolean(s.corrupt);
  out.key("olderThan30Days");
  out.boolean(s.older_than_30_days);
  out.end_object();
}

Inspection inspect_recoverable_session(platform::FileSystem& fs, const path& directory, const std::string& session_id,
                                       std::chrono::system_clock::time_point now) {
  Inspection out;
  JournalContents journal = read_session_journal(fs, directory);
  bool corrupt = journal.damaged;
  SmartCaptureStatus status = SmartCaptureStatus::Failed;
  std::optional<SessionStarted> header;
  std::vector<cp::NativeAsset> assets;
  std::vector<cp::NativeStep> steps;
  for (const JournalRecord& record : journal.records) {
    if (const auto* started = std::get_if<SessionStarted>(&record)) {
      if (header || started->protocol_version != 1 || started->session_id != session_id) {
        corrupt = true;
      } else {
        header = *started;
      }
    } else if (const auto* asset = std::get_if<AssetCommitted>(&record)) {
      assets.push_back(asset->asset);
    } else if (const auto* step = std::get_if<StepCommitted>(&record)) {
      steps.push_back(step->step);
    } else {
      status = std::get<StateChanged>(record).status;
    }
  }
  out.records = std::move(journal.records);

  std::set<std::string> asset_ids;
  for (const auto& asset : assets) {
    if (!asset_sound(fs, directory, asset, asset_ids)) corrupt = true;
  }
  if (assets.empty()) corrupt = true;
  std::set<std::string> step_ids;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    const bool sound = step.index == i && step_ids.insert(step.id).second && i < assets.size() &&
                       assets[i].id == step.before_asset_id && i + 1 < assets.size() &&
                       assets[i + 1].id == step.after_asset_id;
    if (!sound) corrupt = true;
  }
  if (header) {
    cp::NativeCaptureManifestV1 m;
    m.session_id = session_id;
    m.project_id = header->project_id;
    m.title = header->title;
    m.created_at = header->created_at;
    m.source = header->source;
    m.canvas = header->canvas;
    m.assets = assets;
    m.steps = steps;
    out.manifest = std::move(m);
  } else {
    corrupt = true;
  }

  auto modified = now;
  if (auto st = fs.link_status(directory); st && *st) {
    modified = std::chrono::time_point_cast<std::chrono::system_clock::duration>((*st)->modified);
  }
  out.summary.session_id = session_id;
  out.summary.status = status;
  out.summary.asset_count = assets.size();
  out.summary.step_count = steps.size();
  out.summary.directory = path_text(directory);
  out.summary.corrupt = corrupt;
  out.summary.older_than_30_days = now > modified && now - modified > kThirtyDays;
  return out;
}

Fallible<std::vector<RecoverableSession>> recoverable_sessions(const EngineContext& app) {
  platform::FileSystem& fs = *app.files;
  auto root = captures_root(app);
  if (!root) return base::fail(std::move(root.error()));
  // The root may be a link (the data directory moved to another disk); the sessions below
  // it may not.
  auto root_status = with_io_failure(fs.target_status(*root));
  if (!root_status) return base::fail(std::move(root_status.error()));
  if (!*root_status || (**root_status).type != platform::FileType::directory) return std::vector<RecoverableSession>{};
  auto entries = with_io_failure(fs.list_directory(*root));
  if (!entries) return base::fail(std::move(entries.error()));
  std::vector<RecoverableSession> out;
  for (const auto& entry : *entries) {
    // Session directories only ever carry the canonical name; anything else is not ours.
    if (entry.type != platform::FileType::directory || !platform::is_canonical_uuid(entry.name)) continue;
    Inspection inspection = inspect_recoverable_session(fs, *root / entry.name, entry.name);
    if (inspection.summary.status == SmartCaptureStatus::Completed) continue;
    out.push_back(std::move(inspection.summary));
  }
  std::sort(out.begin(), out.end(),
            [](const RecoverableSession& a, const RecoverableSession& b) { return a.session_id < b.session_id; });
  return out;
}

Fallible<path> validated_session_directory(const EngineContext& app, std::string_view session_id,
                                           const std::optional<std::string>& live_session_id) {
  const auto canonical = platform::canonical_uuid(session_id);
  if (!canonical) return base::fail(SmartCaptureFailure::invalid_state("유효하지 않은 session ID입니다."));
  auto root = captures_root(app);
  if (!root) return base::fail(std::move(root.error()));
  // The recording in progress writes this directory right now.
  if (live_session_id && *live_session_id == *canonical) {
    return base::fail(SmartCaptureFailure::invalid_state("녹화 중인 세션은 복구하거나 삭제할 수 없습니다."));
  }
  const path directory = *root / *canonical;
  auto status = app.files->link_status(directory);
  if (!status || !*status || (**status).type != platform::FileType::directory) {
    return base::fail(SmartCaptureFailure::invalid_state("복구 세션을 찾을 수 없습니다."));
  }
  return directory;
}

Fallible<std::string> preserve_recovered_capture(const EngineContext& app, const std::string& session_id,
                                                 const std::optional<std::string>& live_session_id) {
  auto directory = validated_session_directory(app, session_id, live_session_id);
  if (!directory) return base::fail(std::move(directory.error()));
  platform::FileSystem& fs = *app.files;
  Inspection inspection = inspect_recoverable_session(fs, *directory, session_id);
  if (inspection.summary.corrupt || !inspection.manifest) {
    return base::fail(SmartCaptureFailure::invalid_state("journal 또는 PNG hash가 손상되어 부분 완료할 수 없습니다."));
  }
  if (auto written = atomic_json_write(fs, *directory / kManifestName, *inspection.manifest); !written) {
    return base::fail(std::move(written.error()));
  }
  RecoverableSession summary = inspection.summary;
  summary.status = SmartCaptureStatus::Completed;
  const path partial = *directory / kRecoveredPartialName;
  auto summary_written = with_io_failure(platform::atomic_write_with(fs, partial, [&](json::Sink& sink) -> platform::Result<void> {
    json::Writer writer(sink, json::Style::Indented);
    write_json(writer, summary);
    if (auto finished = writer.finish(); !finished) return finished;
    return sink.write("\n");
  }));
  if (!summary_written) return base::fail(std::move(summary_written.error()));

  inspection.records.emplace_back(StateChanged{SmartCaptureStatus::Completed});
  // Journals are small: the rewrite is built whole and written in one go.
  std::string journal;
  for (const auto& record : inspection.records) journal += json::to_compact(record) + "\n";
  auto journal_written = with_io_failure(platform::atomic_write(fs, *directory / kJournalName, journal));
  if (!journal_written) return base::fail(std::move(journal_written.error()));
  return path_text(partial);
}

Fallible<void> discard_recovered_capture(const EngineContext& app, const std::string& session_id,
                                         const std::optional<std::string>& live_session_id) {
  auto directory = validated_session_directory(app, session_id, live_session_id);
  if (!directory) return base::fail(std::move(directory.error()));
  return with_io_failure(app.files->remove_tree(*directory));
}

}  // namespace velotra_desktop_lib::smart_capture
