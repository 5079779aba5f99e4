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

// The upload's outbox writes, each the same as atomic_json_write's, with the wait for the disk
// taken off the upload's way: `write` writes the temporary file whole at once (a full disk
// fails it there), and a thread flushes it and renames it over the outbox while the upload
// sends its next request. Each write, and `finish`, first waits for the one before, so the
// renames come in order and the file only ever holds a whole, flushed record. A crash before
// a rename leaves the record before it; what the lost records held goes out once more from
// the next upload, as after any lost record, and the service takes it as a repeat.
class OutboxWriter {
 public:
  OutboxWriter(platform::FileSystem& fs, std::filesystem::path path);
  OutboxWriter(const OutboxWriter&) = delete;
  OutboxWriter& operator=(const OutboxWriter&) = delete;
  ~OutboxWriter();  // waits for a write under way

  // The write before must have succeeded (else its failure is the answer and nothing is
  // written); then this one starts.
  base::Result<void, CloudError> write(const CloudOutbox& outbox);
  // Waits for the write under way; its failure, if any.
  base::Result<void, CloudError> finish();

 private:
  struct Pending;
  platform::FileSystem& fs_;
  std::filesystem::path path_;
  std::unique_ptr<Pending> pending_;
};

}  // namespace velotra_desktop_lib::cloud
