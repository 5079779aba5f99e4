/*
 * Wraps another FileSystem so that every call first goes through begin. Under the mutex, begin
 * gives the call the next number, appends a Call to the trace and looks that number up in the
 * planned crashes and failures. Descriptor calls take the path that opened stored at open time, so
 * the trace names files rather than numbers. carry_out then crashes, returns the injected error
 * without touching the inner file system, or runs the inner call. write and close handle their
 * faults themselves, because part of the real work still happens. The mutex is never held while an
 * inner call runs.
 */
#include "platform/faulty_file_system.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/system_error.hpp"

namespace platform::fake {
namespace {

// The error of a planned failure carries only the system text for errnum, with nothing from the
// inner file system.
base::Unexpected<std::string> injected(int errnum) { return base::fail(base::system_error_text(errnum)); }

// _exit ends the process at once, without destructors, atexit handlers or stdio flushes, so
// nothing buffered in the process survives, as in a real crash.
[[noreturn]] void crash() { ::_exit(kCrashExitCode); }

Operation open_operation(OpenMode mode) {
  switch (mode) {
    case OpenMode::read: return Operation::open_read;
    case OpenMode::write: return Operation::open_write;
    case OpenMode::append: return Operation::open_append;
    case OpenMode::create: return Operation::open_create;
    case OpenMode::directory: return Operation::open_directory;
  }
  // Reached only for a mode value outside the enumerators.
  return Operation::open_read;
}

}  // namespace

std::string_view name(Operation op) {
  switch (op) {
    case Operation::open_read: return "open_read";
    case Operation::open_write: return "open_write";
    case Operation::open_append: return "open_append";
    case Operation::open_create: return "open_create";
    case Operation::open_directory: return "open_directory";
    case Operation::write: return "write";
    case Operation::read: return "read";
    case Operation::sync: return "sync";
    case Operation::truncate: return "truncate";
    case Operation::status: return "status";
    case Operation::close: return "close";
    case Operation::make_directory: return "make_directory";
    case Operation::rename: return "rename";
    case Operation::remove_file: return "remove_file";
    case Operation::remove_tree: return "remove_tree";
    case Operation::link_status: return "link_status";
    case Operation::target_status: return "target_status";
    case Operation::list_directory: return "list_directory";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

std::string to_string(const Call& call) {
  std::string text(name(call.op));
  text += ' ';
  text += call.path.string();
  // Only a rename prints a second path. A descriptor operation on a descriptor this wrapper never
  // opened prints an empty path.
  if (call.op == Operation::rename) {
    text += " -> ";
    text += call.to.string();
  }
  return text;
}

void FaultyFileSystem::fail_at(std::uint64_t number, int errnum) {
  const std::scoped_lock lock(mutex_);
  // A later call for the same number replaces the earlier errnum.
  failures_[number] = errnum;
}

void FaultyFileSystem::crash_at(std::uint64_t number) {
  const std::scoped_lock lock(mutex_);
  crashes_.insert(number);
}

std::uint64_t FaultyFileSystem::operation_count() const {
  const std::scoped_lock lock(mutex_);
  return count_;
}

std::vector<Call> FaultyFileSystem::trace() const {
  const std::scoped_lock lock(mutex_);
  return trace_;
}

std::vector<std::string> FaultyFileSystem::trace_lines() const {
  std::vector<std::string> lines;
  // trace copies the calls under the lock, so the formatting here runs without holding it.
  for (const auto& call : trace()) lines.push_back(to_string(call));
  return lines;
}

// open_ and skip_flushes_ are kept, so descriptors opened before a reset still trace with their
// paths and syncs still skip flushing.
void FaultyFileSystem::reset() {
  const std::scoped_lock lock(mutex_);
  count_ = 0;
  trace_.clear();
  failures_.clear();
  crashes_.clear();
}

template <typename F>
auto FaultyFileSystem::carry_out(Step step, F&& op) -> decltype(op()) {
  // On a planned failure the wrapped call never runs, so the inner file system sees nothing of
  // this operation.
  if (step.plan == Plan::crash) crash();
  if (step.plan == Plan::fail) return injected(step.errnum);
  return std::forward<F>(op)();
}

FaultyFileSystem::Step FaultyFileSystem::begin(Operation op, const Path& path, const Path& to) {
  const std::scoped_lock lock(mutex_);
  // count_ is incremented before use, so numbering starts at 1. The call is traced even when it
  // then fails or crashes.
  const std::uint64_t number = ++count_;
  trace_.push_back({number, op, path, to});
  // A number planned both to crash and to fail crashes, because crashes are checked first.
  if (crashes_.contains(number)) return {Plan::crash, 0};
  if (auto it = failures_.find(number); it != failures_.end()) return {Plan::fail, it->second};
  return {};
}

FaultyFileSystem::Step FaultyFileSystem::begin(Operation op, int fd) {
  Path path;
  {
    const std::scoped_lock lock(mutex_);
    // A descriptor not opened through this wrapper, or already closed, is traced with an empty
    // path.
    if (auto it = open_.find(fd); it != open_.end()) path = it->second;
  }
  return begin(op, path);
}

Result<int> FaultyFileSystem::opened(Result<int> fd, const Path& path) {
  // Only a successful open is remembered. A failed one, injected or real, leaves open_ unchanged.
  if (fd) {
    const std::scoped_lock lock(mutex_);
    open_[*fd] = path;
  }
  return fd;
}

Result<int> FaultyFileSystem::open_descriptor(const Path& path, OpenMode mode) {
  return carry_out(begin(open_operation(mode), path), [&] { return opened(inner_.open_descriptor(path, mode), path); });
}

Result<int> FaultyFileSystem::open_descriptor_beneath(const Path& directory, const Path& relative, OpenMode mode) {
  // The trace and open_ get the joined path, e.g. /d and a.json give /d/a.json, while the inner
  // call still gets the two parts.
  const Path path = directory / relative;
  return carry_out(begin(open_operation(mode), path),
                   [&] { return opened(inner_.open_descriptor_beneath(directory, relative, mode), path); });
}

Result<void> FaultyFileSystem::write(int fd, std::string_view bytes) {
  const Step step = begin(Operation::write, fd);
  // Both fail and crash first write half the bytes, rounded down: a 7-byte write puts 3 bytes
  // through. The result of that partial write is ignored.
  if (step.plan != Plan::run) {
    (void)inner_.write(fd, bytes.substr(0, bytes.size() / 2));
    if (step.plan == Plan::crash) crash();
    return injected(step.errnum);
  }
  return inner_.write(fd, bytes);
}

Result<std::size_t> FaultyFileSystem::read(int fd, std::span<char> buffer) {
  return carry_out(begin(Operation::read, fd), [&] { return inner_.read(fd, buffer); });
}

Result<void> FaultyFileSystem::sync(int fd) {
  const Step step = begin(Operation::sync, fd);
  bool skip = false;
  {
    const std::scoped_lock lock(mutex_);
    // The flag is read after begin, so a sync is numbered and traced, and a planned fault still
    // applies, whether or not it flushes.
    skip = skip_flushes_;
  }
  return carry_out(step, [&]() -> Result<void> {
    if (skip) return {};
    return inner_.sync(fd);
  });
}

void FaultyFileSystem::skip_disk_flushes() {
  const std::scoped_lock lock(mutex_);
  skip_flushes_ = true;
}

Result<void> FaultyFileSystem::truncate(int fd, std::uint64_t length) {
  return carry_out(begin(Operation::truncate, fd), [&] { return inner_.truncate(fd, length); });
}

Result<FileStatus> FaultyFileSystem::status(int fd) {
  return carry_out(begin(Operation::status, fd), [&] { return inner_.status(fd); });
}

Result<void> FaultyFileSystem::close(int fd) {
  const Step step = begin(Operation::close, fd);
  // A crash leaves the descriptor open, both in the inner file system and in open_.
  if (step.plan == Plan::crash) crash();
  {
    const std::scoped_lock lock(mutex_);
    // The path is forgotten before the inner close, whatever its outcome, so a descriptor number
    // reused by a later open is traced with the new path.
    open_.erase(fd);
  }
  auto closed = inner_.close(fd);
  // A planned failure is reported only after the inner close ran, so the descriptor is released
  // though the caller sees an error. The inner close's own result is then discarded.
  if (step.plan == Plan::fail) return injected(step.errnum);
  return closed;
}

Result<bool> FaultyFileSystem::make_directory(const Path& path) {
  return carry_out(begin(Operation::make_directory, path), [&] { return inner_.make_directory(path); });
}

Result<void> FaultyFileSystem::rename(const Path& from, const Path& to) {
  return carry_out(begin(Operation::rename, from, to), [&] { return inner_.rename(from, to); });
}

Result<void> FaultyFileSystem::remove_file(const Path& path) {
  return carry_out(begin(Operation::remove_file, path), [&] { return inner_.remove_file(path); });
}

Result<void> FaultyFileSystem::remove_tree(const Path& path) {
  return carry_out(begin(Operation::remove_tree, path), [&] { return inner_.remove_tree(path); });
}

Result<std::optional<FileStatus>> FaultyFileSystem::link_status(const Path& path) {
  return carry_out(begin(Operation::link_status, path), [&] { return inner_.link_status(path); });
}

Result<std::optional<FileStatus>> FaultyFileSystem::target_status(const Path& path) {
  return carry_out(begin(Operation::target_status, path), [&] { return inner_.target_status(path); });
}

Result<std::vector<DirectoryEntry>> FaultyFileSystem::list_directory(const Path& path) {
  return carry_out(begin(Operation::list_directory, path), [&] { return inner_.list_directory(path); });
}

}  // namespace platform::fake
