#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "json/writer.hpp"
#include "platform/file_system.hpp"

namespace platform {

// Lets a json::Writer stream into an open handle of the seam.
class FileSink final : public json::Sink {
 public:
  explicit FileSink(File& file) : file_(file) {}
  base::Result<void, std::string> write(std::string_view bytes) override { return file_.write(bytes); }

 private:
  File& file_;
};

// The sibling a replacing write goes through first: "manifest-v1.json" →
// "manifest-v1.json.tmp", "journal.jsonl" → "journal.jsonl.tmp", "a.png" → "a.png.tmp".
Path temporary_sibling(const Path& target);

// Device and outbox writes leave out the flush of the directory after the rename.
enum class ParentSync : std::uint8_t { flush, skip };

// Writes what it is given to the open temporary file.
using Producer = std::function<Result<void>(json::Sink& out)>;

// Replaces `target` durably: whatever is at the temporary sibling is removed (a crash's
// leftover, or a FIFO or a link planted there), a new 0600 file is created there
// exclusively, then the bytes, fsync, close, rename over the target, fsync of the parent
// directory. A failure before the rename leaves the target as it was (and possibly the
// temporary file); a failure of the directory flush leaves the new content in place and
// still fails.
Result<void> atomic_write(FileSystem& fs, const Path& target, std::string_view bytes,
                          ParentSync parent = ParentSync::flush);
Result<void> atomic_write_with(FileSystem& fs, const Path& target, const Producer& produce,
                               ParentSync parent = ParentSync::flush);

// Appends `line` and "\n" and fsyncs, opening and closing the file for this one line. Any
// failure truncates the file back to its length before the append, so no partial line is
// left. The journal's first line also flushes the directory, which makes the new file's
// name durable.
Result<void> append_journal_line(FileSystem& fs, const Path& journal, std::string_view line);

// Opens the directory, fsyncs it and closes it.
Result<void> sync_directory(FileSystem& fs, const Path& directory);
// sync_directory of the directory holding `path` ("." for a bare name); "path has no
// parent" for a root.
Result<void> sync_parent(FileSystem& fs, const Path& path);

// Creates `directory` and its missing parents, each 0700, and flushes the parent of each
// one it creates. An existing directory is no failure.
Result<void> create_directories(FileSystem& fs, const Path& directory);

// Readers of files from outside take a cap: a file larger than `max_bytes` is refused
// before a byte of it is read, with a text that names it ("manifest-v1.json is larger than
// 64 MiB"). One that grows past the cap while it is read is refused the same way.

// The whole content of a regular file (never through a link as its last component).
Result<std::string> read_file(FileSystem& fs, const Path& path, std::uint64_t max_bytes);
// The whole content of the regular file `relative` below `directory`, through no link at
// all (FileSystem::open_beneath).
Result<std::string> read_file_beneath(FileSystem& fs, const Path& directory, const Path& relative,
                                      std::uint64_t max_bytes);

// One line without its "\n"; `terminated` is false for a last line the file ends inside.
using LineConsumer = std::function<void(std::string_view line, bool terminated)>;
// Hands each line of the regular file `relative` below `directory` (opened as
// read_file_beneath does) to `consume`, holding one line and one read chunk at a time. An
// empty file hands on nothing.
Result<void> read_lines_beneath(FileSystem& fs, const Path& directory, const Path& relative, std::uint64_t max_bytes,
                                const LineConsumer& consume);

}  // namespace platform
