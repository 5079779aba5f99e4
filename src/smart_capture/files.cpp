/*
 * Wraps platform file, digest, clock and id helpers so that each platform error becomes a
 * SmartCaptureFailure::io result. On top of them it builds the engine's session paths, journal
 * appends, manifest writes, file digests and new session headers. A journal is read by streaming
 * its lines beneath the session directory into a JournalParser, so the damage rules are the
 * parser's.
 */
#include "smart_capture/files.hpp"

#include "base/utf8.hpp"
#include "json/writer.hpp"
#include "platform/digest.hpp"
#include "platform/durable.hpp"
#include "platform/timestamp.hpp"
#include "platform/uuid.hpp"

namespace velotra_desktop_lib::smart_capture {
Fallible<std::filesystem::path> captures_root(const EngineContext& app) {
  auto data = app.app_data_dir();
  if (!data) return base::fail(SmartCaptureFailure::io(std::move(data.error())));
  return *data / std::string(kCapturesFolder);
}

Fallible<void> append_journal(platform::FileSystem& fs, const std::filesystem::path& journal,
                              const JournalRecord& record) {
  // Each record becomes one compact JSON line appended to the journal.
  return with_io_failure(platform::append_journal_line(fs, journal, json::to_compact(record)));
}

Fallible<void> atomic_json_write(platform::FileSystem& fs, const std::filesystem::path& path,
                                 const capture_protocol::NativeCaptureManifestV1& manifest) {
  return with_io_failure(platform::atomic_write_with(fs, path, [&](json::Sink& out) -> platform::Result<void> {
    // A serialize failure returns before the trailing newline is written.
    if (auto written = manifest.serialize(out); !written) return written;
    return out.write("\n");
  }));
}

Fallible<void> sync_parent(platform::FileSystem& fs, const std::filesystem::path& path) {
  return with_io_failure(platform::sync_parent(fs, path));
}

Fallible<std::string> sha256_file(platform::FileSystem& fs, const std::filesystem::path& path) {
  return with_io_failure(platform::sha256_file(fs, path));
}

Fallible<std::string> sha256_file(platform::FileSystem& fs, const std::filesystem::path& directory,
                                  const std::filesystem::path& relative) {
  // Opened beneath the directory rather than by joining the two paths.
  auto file = fs.open_beneath(directory, relative, platform::OpenMode::read);
  if (!file) return base::fail(SmartCaptureFailure::io(std::move(file.error())));
  return with_io_failure(platform::sha256_file(*file));
}

JournalContents read_session_journal(platform::FileSystem& fs, const std::filesystem::path& directory) {
  JournalParser parser;
  auto read = platform::read_lines_beneath(fs, directory, kJournalName, kMaxJournalBytes,
                                           [&](std::string_view line, bool ended) { parser.line(line, ended); });
  JournalContents contents = std::move(parser).finish();
  // A failed or oversized read marks the journal damaged but keeps the records parsed before the
  // read stopped.
  if (!read) contents.damaged = true;
  return contents;
}

Fallible<std::string> timestamp() { return platform::timestamp(); }

Fallible<capture_protocol::NativeSessionHeader> new_session_header(std::string title,
                                                                   capture_protocol::NativeSource source,
                                                                   capture_protocol::NativeCanvas canvas) {
  // A failure of either the id or the clock returns before any header is built.
  auto id = with_io_failure(platform::new_uuid_v4());
  if (!id) return base::fail(std::move(id.error()));
  auto created = timestamp();
  if (!created) return base::fail(std::move(created.error()));
  capture_protocol::NativeSessionHeader header;
  // The project id is derived from the same new id, so the two always correspond.
  header.project_id = capture_protocol::native_project_id(*id);
  header.session_id = std::move(*id);
  header.title = std::move(title);
  header.created_at = std::move(*created);
  header.source = source;
  header.canvas = canvas;
  return header;
}

std::string path_text(const std::filesystem::path& path) { return base::repair_utf8(path.native()); }

}  // namespace velotra_desktop_lib::smart_capture
