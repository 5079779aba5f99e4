#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/file_system.hpp"

// A file system for tests that wraps another (normally the real one), numbers every
// operation from 1, records what it did to which path, and fails or crashes at chosen
// operation numbers. Thread-safe.
namespace platform::fake {

enum class Operation : std::uint8_t {
  open_read,
  open_write,
  open_append,
  open_create,
  open_directory,
  write,
  read,
  sync,
  truncate,
  status,
  close,
  make_directory,
  rename,
  remove_file,
  remove_tree,
  link_status,
  target_status,
  list_directory,
};

std::string_view name(Operation op);

struct Call {
  std::uint64_t number = 0;
  Operation op = Operation::open_read;
  Path path;  // for descriptor operations, the path the descriptor was opened with
  Path to;    // rename only
};

// "rename /d/a.json.tmp -> /d/a.json", "sync /d/a.json.tmp".
std::string to_string(const Call& call);

// The exit code of a process ended by crash_at.
inline constexpr int kCrashExitCode = 86;

class FaultyFileSystem final : public FileSystem {
 public:
  explicit FaultyFileSystem(FileSystem& inner) : inner_(inner) {}

  // Operation `number` fails with `errnum`'s system text instead of running. A failing
  // write first writes the first half of its bytes, as a disk that fills up does; a failing
  // close still releases the descriptor.
  void fail_at(std::uint64_t number, int errnum);
  // The process ends with kCrashExitCode at operation `number`, before it runs; a write
  // there first writes the first half of its bytes (a crash in the middle of the write).
  void crash_at(std::uint64_t number);

  // From now on a sync is numbered, traced and faulted as before but flushes nothing: for
  // tests of a process that dies, whose files the kernel keeps, flushed or not.
  void skip_disk_flushes();

  // How many operations have been numbered so far.
  [[nodiscard]] std::uint64_t operation_count() const;
  [[nodiscard]] std::vector<Call> trace() const;
  // The trace as to_string lines.
  [[nodiscard]] std::vector<std::string> trace_lines() const;
  // Forgets the trace and the planned faults; numbering starts again at 1.
  void reset();

  // Traced like open_descriptor, with the joined path.
  Result<int> open_descriptor(const Path& path, OpenMode mode) override;
  Result<int> open_descriptor_beneath(const Path& directory, const Path& relative, OpenMode mode) override;
  Result<void> write(int fd, std::string_view bytes) override;
  Result<std::size_t> read(int fd, std::span<char> buffer) override;
  Result<void> sync(int fd) override;
  Result<void> truncate(int fd, std::uint64_t length) override;
  Result<FileStatus> status(int fd) override;
  Result<void> close(int fd) override;
  Result<bool> make_directory(const Path& path) override;
  Result<void> rename(const Path& from, const Path& to) override;
  Result<void> remove_file(const Path& path) override;
  Result<void> remove_tree(const Path& path) override;
  Result<std::optional<FileStatus>> link_status(const Path& path) override;
  Result<std::optional<FileStatus>> target_status(const Path& path) override;
  Result<std::vector<DirectoryEntry>> list_directory(const Path& path) override;

 private:
  enum class Plan : std::uint8_t { run, fail, crash };
  struct Step {
    Plan plan = Plan::run;
    int errnum = 0;
  };
  // Numbers and records one operation and says what to do with it.
  Step begin(Operation op, const Path& path, const Path& to = {});
  Step begin(Operation op, int fd);
  // Runs `op` unless the step says to fail or crash instead.
  template <typename F>
  static auto carry_out(Step step, F&& op) -> decltype(op());
  // Remembers the path of a descriptor it opened.
  Result<int> opened(Result<int> fd, const Path& path);

  FileSystem& inner_;
  mutable std::mutex mutex_;
  std::uint64_t count_ = 0;
  std::vector<Call> trace_;
  std::map<std::uint64_t, int> failures_;
  std::set<std::uint64_t> crashes_;
  std::map<int, Path> open_;
  bool skip_flushes_ = false;
};

}  // namespace platform::fake
