/*
 * Keeps the resume record of one cloud upload as JSON on disk. Reading and writing share a single
 * record description. load_outbox starts a fresh record when nothing is at the path and rejects
 * one that names another project. Every write serialises the record, writes it whole to a sibling
 * .tmp file, then syncs it, renames it over the outbox and closes it. atomic_json_write does all
 * of this in one call, while OutboxWriter does the first part on the caller's thread and hands
 * sync, rename and close to a named thread, whose result the next write or finish collects.
 */
#include "cloud/outbox.hpp"

#include <thread>
#include <utility>

#include "base/thread.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "platform/durable.hpp"
#include "platform/file_system.hpp"

namespace velotra_desktop_lib::cloud {

namespace {

// 16 << 20 = 16,777,216, the limit handed to read_file when an outbox is loaded.
constexpr std::uint64_t kOutboxCap = std::uint64_t{16} << 20;

// Anything but an array fails as "a sequence". Elements are read as strings and the first failure
// is returned. Duplicates collapse and the ids come out sorted, so ["b","a","b"] becomes
// {"a","b"}.
base::Result<IdSet, json::Error> read_id_set(const json::Value& value) {
  if (!value.is_array()) return base::fail(json::invalid_type(value, "a sequence"));
  IdSet out;
  for (const json::Value element : value.elements()) {
    std::string id;
    if (auto r = json::read_into(element, id); !r) return base::fail(std::move(r.error()));
    out.ids.insert(std::move(id));
  }
  return out;
}

// Unknown keys are skipped when reading; the six keys are written in this order, with both id sets
// going through read_id_set and write_json.
constexpr auto kOutbox = json::record<CloudOutbox>(
    "struct CloudOutbox", json::RecordOptions{json::UnknownKeys::Skip, true},
    json::field("projectId", &CloudOutbox::project_id), json::field("projectCreated", &CloudOutbox::project_created),
    json::field("projectRevision", &CloudOutbox::project_revision),
    json::field("uploadedAssetIds", &CloudOutbox::uploaded_asset_ids, &read_id_set),
    json::field("uploadedStepIds", &CloudOutbox::uploaded_step_ids, &read_id_set),
    json::field("finalized", &CloudOutbox::finalized));

}  // namespace

void write_json(json::Writer& out, const IdSet& set) {
  out.begin_array();
  for (const std::string& id : set.ids) out.string(id);
  out.end_array();
}

void write_json(json::Writer& out, const CloudOutbox& outbox) { kOutbox.write(out, outbox); }

// JSON syntax errors and field errors both come back as their display text.
base::Result<CloudOutbox, std::string> parse_outbox(std::string_view text) {
  auto document = json::parse(text);
  if (!document) return base::fail(document.error().display());
  auto outbox = kOutbox.read(document->root());
  if (!outbox) return base::fail(outbox.error().display());
  return std::move(*outbox);
}

base::Result<CloudOutbox, CloudError> load_outbox(platform::FileSystem& fs, const std::filesystem::path& path,
                                                  std::string_view project_id) {
  // A failed status query counts the same as no file: the fresh record names the given project,
  // has nothing uploaded and is not finalised.
  auto status = fs.link_status(path);
  if (!status || !*status) return CloudOutbox{std::string(project_id), false, std::nullopt, {}, {}, false};
  auto text = platform::read_file(fs, path, kOutboxCap);
  if (!text) return base::fail(CloudError::io(std::move(text.error())));
  auto outbox = parse_outbox(*text);
  if (!outbox) return base::fail(CloudError::io(std::move(outbox.error())));
  // Unlike the io errors above, a record for another project comes back as a non-retryable
  // "outbox_mismatch".
  if (outbox->project_id != project_id) {
    return base::fail(CloudError{"outbox_mismatch", "업로드 outbox의 project id가 일치하지 않습니다.", false});
  }
  return std::move(*outbox);
}

namespace {

// The record written whole to the temporary sibling, not yet flushed nor renamed.
struct Started {
  platform::File file;
  std::filesystem::path temporary;
};

// Serialising comes first, so a writer failure leaves every file untouched; the temporary path
// swaps the extension, so cloud-outbox.json is written through cloud-outbox.tmp.
base::Result<Started, CloudError> start_write(platform::FileSystem& fs, const std::filesystem::path& path,
                                              const CloudOutbox& outbox) {
  std::string text;
  json::Writer writer(text, json::Style::Indented);
  write_json(writer, outbox);
  if (auto done = writer.finish(); !done) return base::fail(CloudError::io(std::move(done.error())));
  std::filesystem::path temporary = path;
  temporary.replace_extension(".tmp");
  // Unlinked, never opened: whatever a crash or anyone else left there is not written through.
  auto step = [&]() -> platform::Result<platform::File> {
    if (auto removed = fs.remove_file(temporary); !removed) return base::fail(std::move(removed.error()));
    auto file = fs.open(temporary, platform::OpenMode::create);
    if (!file) return base::fail(std::move(file.error()));
    if (auto r = file->write(text); !r) return base::fail(std::move(r.error()));
    return std::move(*file);
  };
  auto file = step();
  if (!file) return base::fail(CloudError::io(std::move(file.error())));
  return Started{std::move(*file), std::move(temporary)};
}

// Syncing before the rename means the outbox path only ever names a flushed file. The close comes
// last, so its failure is reported after the rename has already taken effect; the first failing
// step is returned as an io error.
base::Result<void, CloudError> complete_write(platform::FileSystem& fs, Started& started,
                                              const std::filesystem::path& path) {
  auto step = [&]() -> platform::Result<void> {
    if (auto r = started.file.sync(); !r) return r;
    if (auto r = fs.rename(started.temporary, path); !r) return r;
    return started.file.close();
  };
  if (auto r = step(); !r) return base::fail(CloudError::io(std::move(r.error())));
  return {};
}

}  // namespace

base::Result<void, CloudError> atomic_json_write(platform::FileSystem& fs, const std::filesystem::path& path,
                                                 const CloudOutbox& outbox) {
  auto started = start_write(fs, path, outbox);
  if (!started) return base::fail(std::move(started.error()));
  return complete_write(fs, *started, path);
}

// result is set by the thread and read only after the join in finish.
struct OutboxWriter::Pending {
  Started started;
  base::Result<void, CloudError> result;
  std::jthread thread;
};

OutboxWriter::OutboxWriter(platform::FileSystem& fs, std::filesystem::path path) : fs_(fs), path_(std::move(path)) {}

// The result of the last write is dropped here; callers that need it call finish first.
OutboxWriter::~OutboxWriter() { (void)finish(); }

base::Result<void, CloudError> OutboxWriter::write(const CloudOutbox& outbox) {
  // A failure of the earlier write is returned, and nothing new is written.
  if (auto before = finish(); !before) return before;
  auto started = start_write(fs_, path_, outbox);
  if (!started) return base::fail(std::move(started.error()));
  // The Pending lives on the heap, so the reference the thread captures stays valid when the
  // pointer is moved into pending_.
  auto pending = std::make_unique<Pending>(Pending{std::move(*started), {}, {}});
  Pending& p = *pending;
  auto thread =
      base::spawn_named("velotra-cloud-outbox", [this, &p] { p.result = complete_write(fs_, p.started, path_); });
  // Without a thread the record is finished here, as atomic_json_write would.
  if (!thread) return complete_write(fs_, p.started, path_);
  p.thread = std::move(*thread);
  pending_ = std::move(pending);
  return {};
}

base::Result<void, CloudError> OutboxWriter::finish() {
  if (!pending_) return {};
  // Waiting on the join makes the thread's write to result visible before it is moved out.
  pending_->thread.join();
  auto result = std::move(pending_->result);
  pending_.reset();
  return result;
}

}  // namespace velotra_desktop_lib::cloud
