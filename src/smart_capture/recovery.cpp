#include "smart_capture/recovery.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <set>
#include <span>
#include <thread>

#include "base/thread.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "platform/durable.hpp"
#include "platform/uuid.hpp"

namespace velotra_desktop_lib::smart_capture {
namespace {

namespace cp = capture_protocol;
using std::filesystem::path;

constexpr auto kThirtyDays = std::chrono::seconds(2'592'000);

constexpr auto kRecoverableSession = json::record<RecoverableSession>(
    "struct RecoverableSession", json::field("sessionId", &RecoverableSession::session_id),
    json::field("status", &RecoverableSession::status), json::field("assetCount", &RecoverableSession::asset_count),
    json::field("stepCount", &RecoverableSession::step_count), json::field("directory", &RecoverableSession::directory),
    json::field("corrupt", &RecoverableSession::corrupt),
    json::field("olderThan30Days", &RecoverableSession::older_than_30_days));

bool plain_relative(const path& p) {
  if (p.empty() || p.is_absolute() || p.has_root_name() || p.has_root_directory()) return false;
  for (const auto& part : p) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

// True when the asset passes every check but that of its bytes.
bool asset_listed_soundly(const cp::NativeAsset& asset, std::set<std::string>& ids) {
  const path relative(asset.file_path);
  if (!plain_relative(relative)) return false;
  if (asset.sequence != ids.size() + 1 || *relative.begin() != cp::kAssetsFolder) return false;
  return ids.insert(asset.id).second;
}

// True when the asset's bytes are what the journal says. Never through a link, "assets"
// included: a link inside a capture could point anywhere.
bool asset_bytes_sound(platform::FileSystem& fs, const path& directory, const cp::NativeAsset& asset) {
  auto digest = smart_capture::sha256_file(fs, directory, path(asset.file_path));
  return digest && *digest == asset.sha256;
}

// A session read and checked in all but its assets' bytes.
struct Reading {
  path directory;
  Inspection inspection;  // the manifest still to make; corrupt as far as checked
  std::optional<cp::NativeSessionHeader> header;
  std::vector<cp::NativeAsset> assets;
  std::vector<cp::NativeStep> steps;
  // The assets whose bytes are left to decide: none once something else made it corrupt.
  std::vector<std::size_t> unhashed;
};

Reading read_session(platform::FileSystem& fs, const path& directory, const std::string& session_id,
                     std::chrono::system_clock::time_point now) {
  Reading out;
  out.directory = directory;
  JournalContents journal = read_session_journal(fs, directory);
  bool corrupt = journal.damaged;
  SmartCaptureStatus status = SmartCaptureStatus::Failed;
  for (const JournalRecord& record : journal.records) {
    if (const auto* started = std::get_if<SessionStarted>(&record)) {
      if (out.header || started->protocol_version != 1 || started->session_id != session_id) {
        corrupt = true;
      } else {
        out.header = *started;
      }
    } else if (const auto* asset = std::get_if<AssetCommitted>(&record)) {
      out.assets.push_back(asset->asset);
    } else if (const auto* step = std::get_if<StepCommitted>(&record)) {
      out.steps.push_back(step->step);
    } else {
      status = std::get<StateChanged>(record).status;
    }
  }
  out.inspection.records = std::move(journal.records);

  const auto& assets = out.assets;
  std::set<std::string> asset_ids;
  for (std::size_t i = 0; i < assets.size(); ++i) {
    if (asset_listed_soundly(assets[i], asset_ids)) {
      out.unhashed.push_back(i);
    } else {
      corrupt = true;
    }
  }
  if (assets.empty() || !out.header) corrupt = true;
  std::set<std::string> step_ids;
  for (std::size_t i = 0; i < out.steps.size(); ++i) {
    const auto& step = out.steps[i];
    const bool sound = step.index == i && step_ids.insert(step.id).second && i < assets.size() &&
                       assets[i].id == step.before_asset_id && i + 1 < assets.size() &&
                       assets[i + 1].id == step.after_asset_id;
    if (!sound) corrupt = true;
  }
  // Bytes cannot make a corrupt session sound.
  if (corrupt) out.unhashed.clear();

  auto modified = now;
  if (auto st = fs.link_status(directory); st && *st) {
    modified = std::chrono::time_point_cast<std::chrono::system_clock::duration>((*st)->modified);
  }
  RecoverableSession& summary = out.inspection.summary;
  summary.session_id = session_id;
  summary.status = status;
  summary.asset_count = assets.size();
  summary.step_count = out.steps.size();
  summary.directory = path_text(directory);
  summary.corrupt = corrupt;
  summary.older_than_30_days = now > modified && now - modified > kThirtyDays;
  return out;
}

// Bounded: a listing shares the machine with a recording and the page, and eight threads
// already hash the page cache faster than the disk fills it.
constexpr unsigned kMaxHashThreads = 8;

// Runs task(k) for every k below `count` on up to `threads` threads, the caller's among them,
// and returns once every one has ended. A thread that cannot start leaves its share to the
// others. The first exception stops the rest and is rethrown here, after the join.
template <typename Task>
void run_on_threads(std::size_t count, unsigned threads, const Task& task) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stopped{false};
  std::mutex error_mutex;
  std::exception_ptr error;
  const auto work = [&]() noexcept {
    try {
      while (!stopped.load(std::memory_order_relaxed)) {
        const std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
        if (k >= count) break;
        task(k);
      }
    } catch (...) {
      const std::scoped_lock lock(error_mutex);
      if (!error) error = std::current_exception();
      stopped.store(true, std::memory_order_relaxed);
    }
  };
  const std::size_t helpers = count == 0 ? 0 : std::min<std::size_t>(std::max(threads, 1U), count) - 1;
  {
    // Declared after what the threads use, so a caller unwinding from here joins them first.
    std::vector<std::jthread> pool;
    pool.reserve(helpers);
    for (std::size_t i = 0; i < helpers; ++i) {
      auto thread = base::spawn_named("velotra-recovery-hash", work);
      if (!thread) break;
      pool.push_back(std::move(*thread));
    }
    work();
  }
  if (error) std::rethrow_exception(error);
}

// Checks the bytes of every session's unhashed assets, all sessions at once; a session whose
// asset fails is corrupt, and its other assets are left alone from then on.
void check_asset_bytes(platform::FileSystem& fs, std::span<Reading> sessions, unsigned threads) {
  struct Job {
    std::size_t session;
    std::size_t asset;
  };
  std::vector<Job> jobs;
  for (std::size_t s = 0; s < sessions.size(); ++s) {
    for (const std::size_t a : sessions[s].unhashed) jobs.push_back({s, a});
  }
  std::vector<std::atomic<bool>> failed(sessions.size());
  run_on_threads(jobs.size(), threads, [&](std::size_t k) {
    const Job& job = jobs[k];
    if (failed[job.session].load(std::memory_order_relaxed)) return;
    const Reading& session = sessions[job.session];
    if (!asset_bytes_sound(fs, session.directory, session.assets[job.asset])) {
      failed[job.session].store(true, std::memory_order_relaxed);
    }
  });
  for (std::size_t s = 0; s < sessions.size(); ++s) {
    if (failed[s].load(std::memory_order_relaxed)) sessions[s].inspection.summary.corrupt = true;
    sessions[s].unhashed.clear();
  }
}

Inspection finish(Reading&& reading) {
  Inspection out = std::move(reading.inspection);
  // The header was kept only with this session's id and the one protocol version.
  if (reading.header) {
    out.manifest = cp::native_manifest(*reading.header, std::move(reading.assets), std::move(reading.steps));
  }
  return out;
}

}  // namespace

void write_json(json::Writer& out, const RecoverableSession& s) { kRecoverableSession.write(out, s); }

unsigned asset_hash_threads(const platform::FileSystem& fs) {
  if (dynamic_cast<const platform::LinuxFileSystem*>(&fs) == nullptr) return 1;
  return std::clamp(std::thread::hardware_concurrency(), 1U, kMaxHashThreads);
}

Inspection inspect_recoverable_session(platform::FileSystem& fs, const path& directory, const std::string& session_id,
                                       std::chrono::system_clock::time_point now) {
  return inspect_recoverable_session(fs, directory, session_id, now, asset_hash_threads(fs));
}

Inspection inspect_recoverable_session(platform::FileSystem& fs, const path& directory, const std::string& session_id,
                                       std::chrono::system_clock::time_point now, unsigned threads) {
  Reading reading = read_session(fs, directory, session_id, now);
  check_asset_bytes(fs, std::span<Reading>(&reading, 1), threads);
  return finish(std::move(reading));
}

Fallible<std::vector<RecoverableSession>> recoverable_sessions(const EngineContext& app) {
  return recoverable_sessions(app, asset_hash_threads(*app.files));
}

Fallible<std::vector<RecoverableSession>> recoverable_sessions(const EngineContext& app, unsigned threads) {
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
  std::vector<Reading> unfinished;
  for (const auto& entry : *entries) {
    // Session directories only ever carry the canonical name; anything else is not ours.
    if (entry.type != platform::FileType::directory || !platform::is_canonical_uuid(entry.name)) continue;
    Reading reading = read_session(fs, *root / entry.name, entry.name, std::chrono::system_clock::now());
    if (reading.inspection.summary.status == SmartCaptureStatus::Completed) continue;
    // Only the summary is answered; a journal's records can be many.
    reading.inspection.records = {};
    reading.steps = {};
    unfinished.push_back(std::move(reading));
  }
  check_asset_bytes(fs, unfinished, threads);
  std::vector<RecoverableSession> out;
  out.reserve(unfinished.size());
  for (auto& reading : unfinished) out.push_back(std::move(reading.inspection.summary));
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
  auto summary_written =
      with_io_failure(platform::atomic_write_with(fs, partial, [&](json::Sink& sink) -> platform::Result<void> {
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
