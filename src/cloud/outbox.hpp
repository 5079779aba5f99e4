#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "cloud/cloud_error.hpp"

namespace json {
class Writer;
}

namespace platform {
class FileSystem;
}

namespace velotra_desktop_lib::cloud {

inline constexpr std::string_view kOutboxName = "cloud-outbox.json";

// Ids held once each, in ascending byte order.
struct IdSet {
  std::set<std::string> ids;
  [[nodiscard]] bool contains(const std::string& id) const { return ids.count(id) != 0; }
  friend bool operator==(const IdSet&, const IdSet&) = default;
};
void write_json(json::Writer& out, const IdSet& set);

// What one upload of a capture directory has had accepted so far: where the next upload
// command resumes (the retry policy is Upload::apply's, in upload.cpp).
struct CloudOutbox {
  std::string project_id;
  bool project_created = false;
  std::optional<std::uint64_t> project_revision;
  IdSet uploaded_asset_ids;
  IdSet uploaded_step_ids;
  bool finalized = false;
  friend bool operator==(const CloudOutbox&, const CloudOutbox&) = default;
};
void write_json(json::Writer& out, const CloudOutbox& outbox);
base::Result<CloudOutbox, std::string> parse_outbox(std::string_view text);

// The outbox to go on with: a fresh one when nothing is at `path`.
base::Result<CloudOutbox, CloudError> load_outbox(platform::FileSystem& fs, const std::filesystem::path& path,
                                                  std::string_view project_id);

// Replaces the file through its sibling with the extension "tmp"; the directory is not
// flushed, since a lost rename only repeats a request, as the retry policy allows.
base::Result<void, CloudError> atomic_json_write(platform::FileSystem& fs, const std::filesystem::path& path,
                                                 const CloudOutbox& outbox);

// The upload's outbox writes, each the same as atomic_json_write's, made by a thread of their
// own while the upload goes on with its next requests: `write` serialises the record and
// queues it, waiting only while kMaxQueued records are still on their way. The thread writes
// them in order, each whole and flushed before its rename, so the file only ever holds a
// whole record; after a failed one it writes no more. A crash leaves the last record renamed:
// what the records after it held goes out once more from the next upload, as after any lost
// record, and the service takes it as a repeat.
class OutboxWriter {
 public:
  // How many requests a crash may leave unrecorded at most.
  static constexpr std::size_t kMaxQueued = 8;

  OutboxWriter(platform::FileSystem& fs, std::filesystem::path path);
  OutboxWriter(const OutboxWriter&) = delete;
  OutboxWriter& operator=(const OutboxWriter&) = delete;
  ~OutboxWriter();  // waits for the records queued

  // The failure of a record before, if any (this one is then not written); else queues it.
  base::Result<void, CloudError> write(const CloudOutbox& outbox);
  // Waits until every record queued is on disk; the first failure, if any.
  base::Result<void, CloudError> finish();

 private:
  struct Queue;
  platform::FileSystem& fs_;
  std::filesystem::path path_;
  std::unique_ptr<Queue> queue_;
};

}  // namespace velotra_desktop_lib::cloud
