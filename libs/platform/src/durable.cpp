#include "platform/durable.hpp"

#include <string>
#include <utility>
#include <vector>

namespace platform {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// "17 bytes", "64 KiB", "256 MiB".
std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024;
  constexpr std::uint64_t kMiB = kKiB * kKiB;
  if (bytes != 0 && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes != 0 && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

base::Unexpected<std::string> too_large(const Path& path, std::uint64_t max_bytes) {
  return base::fail(path.filename().string() + " is larger than " + size_text(max_bytes));
}

Result<std::uint64_t> check_size(File& file, std::uint64_t max_bytes, const Path& path) {
  auto status = file.status();
  if (!status) return base::fail(std::move(status.error()));
  if (status->size > max_bytes) return too_large(path, max_bytes);
  return status->size;
}

Result<std::string> read_whole(File& file, std::uint64_t max_bytes, const Path& path) {
  auto size = check_size(file, max_bytes, path);
  if (!size) return base::fail(std::move(size.error()));
  std::string content;
  content.reserve(static_cast<std::size_t>(*size));
  std::vector<char> buffer(kReadChunk);
  for (;;) {
    auto n = file.read(buffer);
    if (!n) return base::fail(std::move(n.error()));
    if (*n == 0) break;
    if (content.size() + *n > max_bytes) return too_large(path, max_bytes);
    content.append(buffer.data(), *n);
  }
  (void)file.close();  // read-only: nothing a close error could lose
  return content;
}

}  // namespace

Path temporary_sibling(const Path& target) {
  Path temporary = target;
  temporary += ".tmp";
  return temporary;
}

Result<void> atomic_write_with(FileSystem& fs, const Path& target, const Producer& produce, ParentSync parent) {
  const Path temporary = temporary_sibling(target);
  // Never opened, only unlinked: a FIFO there would block the open, and a hard link would
  // carry the bytes into a file elsewhere.
  if (auto removed = fs.remove_file(temporary); !removed) return removed;
  auto file = fs.open(temporary, OpenMode::create);
  if (!file) return base::fail(std::move(file.error()));
  FileSink sink(*file);
  if (auto written = produce(sink); !written) return written;
  if (auto synced = file->sync(); !synced) return synced;
  // Closed before the rename: a file whose close reports an error never replaces the target.
  if (auto closed = file->close(); !closed) return closed;
  if (auto renamed = fs.rename(temporary, target); !renamed) return renamed;
  if (parent == ParentSync::flush) return sync_parent(fs, target);
  return {};
}

Result<void> atomic_write(FileSystem& fs, const Path& target, std::string_view bytes, ParentSync parent) {
  return atomic_write_with(
      fs, target, [bytes](json::Sink& out) { return out.write(bytes); }, parent);
}

Result<void> append_journal_line(FileSystem& fs, const Path& journal, std::string_view line) {
  auto file = fs.open(journal, OpenMode::append);
  if (!file) return base::fail(std::move(file.error()));
  auto before = file->status();
  if (!before) return base::fail(std::move(before.error()));
  const std::uint64_t length = before->size;

  auto written = [&]() -> Result<void> {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    if (auto w = file->write(text); !w) return w;
    if (auto s = file->sync(); !s) return s;
    if (length == 0) return sync_parent(fs, journal);
    return {};
  }();
  if (!written) {
    // Best effort: the append already failed, and its error is the one to report.
    if (file->truncate(length)) (void)file->sync();
    return written;
  }
  // The line is on disk; a close error cannot take it back, so it is not a failure.
  (void)file->close();
  return {};
}

Result<void> sync_directory(FileSystem& fs, const Path& directory) {
  auto dir = fs.open(directory, OpenMode::directory);
  if (!dir) return base::fail(std::move(dir.error()));
  if (auto synced = dir->sync(); !synced) return synced;
  (void)dir->close();  // read-only: once the flush is done, a close error loses nothing
  return {};
}

Result<void> sync_parent(FileSystem& fs, const Path& path) {
  if (!path.has_relative_path()) return base::fail(std::string("path has no parent"));
  const Path parent = path.parent_path();
  return sync_directory(fs, parent.empty() ? Path(".") : parent);
}

Result<void> create_directories(FileSystem& fs, const Path& directory) {
  auto made = fs.make_directory(directory);
  if (made) {
    if (*made) return sync_parent(fs, directory);
    return {};
  }
  // Most often a missing parent; if it was not, the second attempt fails the same way.
  const Path parent = directory.parent_path();
  if (parent.empty() || parent == directory) return base::fail(std::move(made.error()));
  if (auto parents = create_directories(fs, parent); !parents) return parents;
  made = fs.make_directory(directory);
  if (!made) return base::fail(std::move(made.error()));
  if (*made) return sync_parent(fs, directory);
  return {};
}

Result<std::string> read_file(FileSystem& fs, const Path& path, std::uint64_t max_bytes) {
  auto file = fs.open(path, OpenMode::read);
  if (!file) return base::fail(std::move(file.error()));
  return read_whole(*file, max_bytes, path);
}

Result<std::string> read_file_beneath(FileSystem& fs, const Path& directory, const Path& relative,
                                      std::uint64_t max_bytes) {
  auto file = fs.open_beneath(directory, relative, OpenMode::read);
  if (!file) return base::fail(std::move(file.error()));
  return read_whole(*file, max_bytes, relative);
}

Result<void> read_lines_beneath(FileSystem& fs, const Path& directory, const Path& relative, std::uint64_t max_bytes,
                                const LineConsumer& consume) {
  auto file = fs.open_beneath(directory, relative, OpenMode::read);
  if (!file) return base::fail(std::move(file.error()));
  if (auto fits = check_size(*file, max_bytes, relative); !fits) return base::fail(std::move(fits.error()));
  std::string line;  // the part of a line that an earlier chunk ended inside
  std::vector<char> buffer(kReadChunk);
  std::uint64_t total = 0;
  for (;;) {
    auto n = file->read(buffer);
    if (!n) return base::fail(std::move(n.error()));
    if (*n == 0) break;
    total += *n;
    if (total > max_bytes) return too_large(relative, max_bytes);
    std::string_view chunk(buffer.data(), *n);
    for (std::size_t nl = chunk.find('\n'); nl != std::string_view::npos; nl = chunk.find('\n')) {
      if (line.empty()) {
        consume(chunk.substr(0, nl), true);
      } else {
        line.append(chunk.substr(0, nl));
        consume(line, true);
        line.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
    line.append(chunk);
  }
  if (!line.empty()) consume(line, false);
  (void)file->close();  // read-only: nothing a close error could lose
  return {};
}

}  // namespace platform
