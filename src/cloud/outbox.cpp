#include "cloud/outbox.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/thread.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "platform/durable.hpp"
#include "platform/file_system.hpp"

namespace velotra_desktop_lib::cloud {

namespace {

constexpr std::uint64_t kOutboxCap = std::uint64_t{16} << 20;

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

base::Result<CloudOutbox, std::string> parse_outbox(std::string_view text) {
  auto document = json::parse(text);
  if (!document) return base::fail(document.error().display());
  auto outbox = kOutbox.read(document->root());
  if (!outbox) return base::fail(outbox.error().display());
  return std::move(*outbox);
}

base::Result<CloudOutbox, CloudError> load_outbox(platform::FileSystem& fs, const std::filesystem::path& path,
                                                  std::string_view project_id) {
  auto status = fs.link_status(path);
  if (!status || !*status) return CloudOutbox{std::string(project_id), false, std::nullopt, {}, {}, false};
  auto text = platform::read_file(fs, path, kOutboxCap);
  if (!text) return base::fail(CloudError::io(std::move(text.error())));
  auto outbox = parse_outbox(*text);
  if (!outbox) return base::fail(CloudError::io(std::move(outbox.error())));
  if (outbox->project_id != project_id) {
    return base::fail(CloudError{"outbox_mismatch", "업로드 outbox의 project id가 일치하지 않습니다.", false});
  }
  return std::move(*outbox);
}

namespace {

// A serialised outbox into the file through its temporary sibling.
base::Result<void, CloudError> write_record(platform::FileSystem& fs, const std::filesystem::path& path,
                                            std::string_view text) {
  std::filesystem::path temporary = path;
  temporary.replace_extension(".tmp");
  // Unlinked, never opened: whatever a crash or anyone else left there is not written through.
  auto step = [&]() -> platform::Result<void> {
    if (auto removed = fs.remove_file(temporary); !removed) return removed;
    auto file = fs.open(temporary, platform::OpenMode::create);
    if (!file) return base::fail(std::move(file.error()));
    if (auto r = file->write(text); !r) return r;
    if (auto r = file->sync(); !r) return r;
    if (auto r = fs.rename(temporary, path); !r) return r;
    return file->close();
  };
  if (auto r = step(); !r) return base::fail(CloudError::io(std::move(r.error())));
  return {};
}

}  // namespace

base::Result<void, CloudError> atomic_json_write(platform::FileSystem& fs, const std::filesystem::path& path,
                                                 const CloudOutbox& outbox) {
  std::string text;
  json::Writer writer(text, json::Style::Indented);
  write_json(writer, outbox);
  if (auto done = writer.finish(); !done) return base::fail(CloudError::io(std::move(done.error())));
  return write_record(fs, path, text);
}

struct OutboxWriter::Queue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> records;  // the front one is being written
  std::optional<CloudError> failure;
  bool closing = false;
  std::jthread thread;
};

OutboxWriter::OutboxWriter(platform::FileSystem& fs, std::filesystem::path path) : fs_(fs), path_(std::move(path)) {}

OutboxWriter::~OutboxWriter() {
  if (!queue_) return;
  (void)finish();
  {
    const std::lock_guard hold(queue_->mutex);
    queue_->closing = true;
  }
  queue_->changed.notify_all();
  if (queue_->thread.joinable()) queue_->thread.join();
}

base::Result<void, CloudError> OutboxWriter::write(const CloudOutbox& outbox) {
  std::string text;
  json::Writer writer(text, json::Style::Indented);
  write_json(writer, outbox);
  if (auto done = writer.finish(); !done) return base::fail(CloudError::io(std::move(done.error())));
  if (!queue_) {
    auto queue = std::make_unique<Queue>();
    Queue& q = *queue;
    auto thread = base::spawn_named("velotra-cloud-outbox", [this, &q] {
      std::unique_lock hold(q.mutex);
      for (;;) {
        q.changed.wait(hold, [&] { return q.closing || !q.records.empty(); });
        if (q.records.empty()) return;
        const std::string& record = q.records.front();
        hold.unlock();
        auto written = write_record(fs_, path_, record);
        hold.lock();
        if (!written) {
          q.failure = std::move(written.error());
          q.records.clear();
        } else {
          q.records.pop_front();
        }
        q.changed.notify_all();
      }
    });
    // Without a thread each record is written at once, as atomic_json_write would.
    if (!thread) return write_record(fs_, path_, text);
    q.thread = std::move(*thread);
    queue_ = std::move(queue);
  }
  Queue& q = *queue_;
  std::unique_lock hold(q.mutex);
  q.changed.wait(hold, [&] { return q.failure || q.records.size() < kMaxQueued; });
  if (q.failure) return base::fail(*q.failure);
  q.records.push_back(std::move(text));
  hold.unlock();
  q.changed.notify_all();
  return {};
}

base::Result<void, CloudError> OutboxWriter::finish() {
  if (!queue_) return {};
  Queue& q = *queue_;
  std::unique_lock hold(q.mutex);
  q.changed.wait(hold, [&] { return q.records.empty(); });
  if (q.failure) return base::fail(*q.failure);
  return {};
}

}  // namespace velotra_desktop_lib::cloud
