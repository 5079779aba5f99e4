#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace platform {

// Every error of this library is a text; for system errors it is
// base::system_error_text ("No space left on device (os error 28)"), which the
// "disk_full" mapping reads.
template <typename T>
using Result = base::Result<T, std::string>;

using Path = std::filesystem::path;

// Files are opened close-on-exec and non-blocking, so a FIFO planted at a file's name can
// never stall the open. The file modes refuse a symbolic link as the last path component
// (O_NOFOLLOW), so nothing inside a capture directory is read or written through a link.
// New files are 0600.
enum class OpenMode : std::uint8_t {
  read,       // regular files only
  write,      // created or truncated; regular files and character devices only. A hard link
              // at the name is written through: replacing writes use create
  append,     // created, never truncated; regular files and character devices only
  create,     // a new file only (O_EXCL): nothing already at the name is opened
  directory,  // only to flush it; may be reached through a link, which is harmless
};

enum class FileType : std::uint8_t { regular, directory, symlink, other };

struct FileStatus {
  FileType type = FileType::other;
  std::uint64_t size = 0;
  std::chrono::sys_time<std::chrono::nanoseconds> modified{};
};

struct DirectoryEntry {
  std::string name;
  FileType type = FileType::other;  // of the entry itself, never of a link's target
};

class File;

// The one way session files reach the disk, so tests can trace and fail every operation.
// Implementations are safe to use from several threads at once.
class FileSystem {
 public:
  FileSystem() = default;
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;
  virtual ~FileSystem() = default;

  // A handle bound to this file system; it closes itself when dropped.
  Result<File> open(const Path& path, OpenMode mode);

  // Opens `relative` below `directory` through no link at all and without leaving it
  // (`directory` itself may be reached through links; it is the caller's). A link on the way
  // fails with ELOOP's text; an absolute path or a ".." component with EXDEV's.
  Result<File> open_beneath(const Path& directory, const Path& relative, OpenMode mode);

  virtual Result<int> open_descriptor(const Path& path, OpenMode mode) = 0;
  virtual Result<int> open_descriptor_beneath(const Path& directory, const Path& relative, OpenMode mode) = 0;
  // Writes all of `bytes` (short writes and EINTR retried). A failure may leave a prefix.
  virtual Result<void> write(int fd, std::string_view bytes) = 0;
  // One read; 0 at the end of the file.
  virtual Result<std::size_t> read(int fd, std::span<char> buffer) = 0;
  // fsync, retried while interrupted.
  virtual Result<void> sync(int fd) = 0;
  virtual Result<void> truncate(int fd, std::uint64_t length) = 0;
  virtual Result<FileStatus> status(int fd) = 0;
  // The descriptor is released even when this fails.
  virtual Result<void> close(int fd) = 0;

  // mkdir 0700. False when a directory (or a link to one) is already there.
  virtual Result<bool> make_directory(const Path& path) = 0;
  virtual Result<void> rename(const Path& from, const Path& to) = 0;
  // unlink; nothing at the name is no failure, since nothing is what was asked for.
  virtual Result<void> remove_file(const Path& path) = 0;
  // Deletes a directory and everything below it at any depth, never following a link: a link
  // is removed itself. What was deleted before a failure stays deleted.
  virtual Result<void> remove_tree(const Path& path) = 0;
  // lstat; nullopt when nothing is there.
  virtual Result<std::optional<FileStatus>> link_status(const Path& path) = 0;
  // stat, following links: for the app's own folders, which may be links. Nullopt when
  // nothing is there, a dangling link included.
  virtual Result<std::optional<FileStatus>> target_status(const Path& path) = 0;
  // The entries without "." and "..", in no particular order.
  virtual Result<std::vector<DirectoryEntry>> list_directory(const Path& path) = 0;
};

// How LinuxFileSystem resolves a path beneath a directory.
enum class BeneathResolution : std::uint8_t {
  kernel,  // openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS; a walk where the kernel lacks it
  walk,    // component by component with O_NOFOLLOW, as kernels before 5.6 or a seccomp filter leave it
};

// The real thing.
class LinuxFileSystem final : public FileSystem {
 public:
  explicit LinuxFileSystem(BeneathResolution resolution = BeneathResolution::kernel) : resolution_(resolution) {}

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
  BeneathResolution resolution_;
};

// An open descriptor of a FileSystem. Dropping it closes it and ignores the result: the
// paths that drop a handle early are already failing with an error of their own.
class File {
 public:
  File() = default;
  File(FileSystem& fs, int fd) noexcept : fs_(&fs), fd_(fd) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  [[nodiscard]] bool is_open() const { return fd_ >= 0; }
  [[nodiscard]] int descriptor() const { return fd_; }

  // On a closed handle these fail with EBADF's text.
  Result<void> write(std::string_view bytes);
  Result<std::size_t> read(std::span<char> buffer);
  Result<void> sync();
  Result<void> truncate(std::uint64_t length);
  Result<FileStatus> status();
  Result<void> close();

 private:
  FileSystem* fs_ = nullptr;
  int fd_ = -1;
};

}  // namespace platform
