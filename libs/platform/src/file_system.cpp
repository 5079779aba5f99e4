#include "platform/file_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/system_error.hpp"

namespace platform {
namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirectoryMode = 0700;
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

base::Unexpected<std::string> os_error(int errnum) { return base::fail(base::system_error_text(errnum)); }
base::Unexpected<std::string> last_os_error() { return os_error(errno); }

FileType type_of(mode_t mode) {
  if (S_ISREG(mode)) return FileType::regular;
  if (S_ISDIR(mode)) return FileType::directory;
  if (S_ISLNK(mode)) return FileType::symlink;
  return FileType::other;
}

FileStatus status_of(const struct stat& st) {
  const auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return {type_of(st.st_mode), static_cast<std::uint64_t>(st.st_size),
          std::chrono::sys_time<std::chrono::nanoseconds>(since_epoch)};
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

class DirectoryStream {
 public:
  explicit DirectoryStream(DIR* dir) : dir_(dir) {}
  DirectoryStream(const DirectoryStream&) = delete;
  DirectoryStream& operator=(const DirectoryStream&) = delete;
  ~DirectoryStream() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  [[nodiscard]] DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Reads the entries of an open directory (taking over `fd`), types from lstat when the file
// system does not report them.
Result<std::vector<DirectoryEntry>> read_entries(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return os_error(err);
  }
  DirectoryStream stream(dir);
  std::vector<DirectoryEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return last_os_error();
      return entries;
    }
    if (is_dot_or_dot_dot(entry->d_name)) continue;
    FileType type = FileType::other;
    switch (entry->d_type) {
      case DT_REG: type = FileType::regular; break;
      case DT_DIR: type = FileType::directory; break;
      case DT_LNK: type = FileType::symlink; break;
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return last_os_error();
        type = type_of(st.st_mode);
        break;
      }
      default: break;
    }
    entries.push_back({entry->d_name, type});
  }
}

int open_at(int dir, const char* name, int flags, mode_t mode = 0) {
  int fd = -1;
  do {
    fd = ::openat(dir, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Empties a directory tree through *at calls only, so a link swapped in anywhere is removed
// rather than followed. The way down is a stack of names; only the root and the directory
// being emptied hold a descriptor, so no depth runs out of them. The way up is "..", taken
// only when it is the directory that was come down from, else the names again from the root.
class TreeRemoval {
 public:
  static Result<TreeRemoval> of(int root) {
    TreeRemoval removal;
    removal.levels_.push_back({{}, root, {}, {}});
    if (auto known = identify(root, removal.levels_[0]); !known) return base::fail(std::move(known.error()));
    return removal;
  }
  TreeRemoval(TreeRemoval&&) = default;
  TreeRemoval(const TreeRemoval&) = delete;
  TreeRemoval& operator=(const TreeRemoval&) = delete;
  ~TreeRemoval() {
    for (const Level& level : levels_) {
      if (level.fd >= 0) ::close(level.fd);
    }
  }

  Result<void> empty_root() {
    for (;;) {
      const std::size_t top = levels_.size() - 1;
      auto fd = descriptor(top);
      if (!fd) return base::fail(std::move(fd.error()));
      if (levels_[top].subdirectories.empty()) {
        // Scanned again after its subdirectories went, so what appeared meanwhile goes too.
        if (auto scanned = scan(*fd, levels_[top].subdirectories); !scanned) return scanned;
      }
      if (levels_[top].subdirectories.empty()) {
        if (top == 0) return {};
        if (auto climbed = climb(); !climbed) return climbed;
        continue;
      }
      std::string name = std::move(levels_[top].subdirectories.back());
      levels_[top].subdirectories.pop_back();
      const int child = open_at(*fd, name.c_str(), kDirectoryFlags);
      if (child < 0) {
        if (errno == ENOENT) continue;
        // Swapped for a link or a file since the scan: the entry itself goes.
        if (errno != ELOOP && errno != ENOTDIR) return last_os_error();
        if (::unlinkat(*fd, name.c_str(), 0) != 0 && errno != ENOENT) return last_os_error();
        continue;
      }
      levels_.push_back({std::move(name), child, {}, {}});
      if (auto known = identify(child, levels_.back()); !known) return known;
      release(top);
    }
  }

 private:
  struct Level {
    std::string name;  // in the level above; empty for the root
    int fd = -1;       // -1 while released
    struct stat identity;
    std::vector<std::string> subdirectories;  // still to empty
  };

  TreeRemoval() = default;

  static Result<void> identify(int fd, Level& level) {
    if (::fstat(fd, &level.identity) != 0) return last_os_error();
    return {};
  }

  void release(std::size_t index) {
    if (index != 0 && levels_[index].fd >= 0) ::close(std::exchange(levels_[index].fd, -1));
  }

  // Leaves the emptied top directory for its parent and removes it there.
  Result<void> climb() {
    const std::size_t top = levels_.size() - 1;
    Level& parent = levels_[top - 1];
    if (parent.fd < 0) {
      const int up = open_at(levels_[top].fd, "..", kDirectoryFlags);
      struct stat st {};
      if (up >= 0 && ::fstat(up, &st) == 0 && st.st_dev == parent.identity.st_dev &&
          st.st_ino == parent.identity.st_ino) {
        parent.fd = up;
      } else if (up >= 0) {
        ::close(up);  // moved meanwhile: descriptor() takes the names from the root instead
      }
    }
    const std::string name = std::move(levels_[top].name);
    release(top);
    levels_.pop_back();
    auto fd = descriptor(top - 1);
    if (!fd) return base::fail(std::move(fd.error()));
    if (::unlinkat(*fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return last_os_error();
    return {};
  }

  // The level's descriptor, re-opened by name down from the root when released.
  Result<int> descriptor(std::size_t index) {
    if (levels_[index].fd >= 0) return levels_[index].fd;
    std::size_t held = index;
    while (levels_[held].fd < 0) --held;  // the root always holds one
    for (std::size_t i = held + 1; i <= index; ++i) {
      levels_[i].fd = open_at(levels_[i - 1].fd, levels_[i].name.c_str(), kDirectoryFlags);
      if (levels_[i].fd < 0) return last_os_error();
      release(i - 1);
    }
    return levels_[index].fd;
  }

  // Unlinks every entry but the subdirectories, which it lists in `subdirectories`.
  static Result<void> scan(int fd, std::vector<std::string>& subdirectories) {
    // A descriptor of its own, so each scan starts at the first entry.
    const int listing = open_at(fd, ".", kDirectoryFlags);
    if (listing < 0) return last_os_error();
    auto entries = read_entries(listing);
    if (!entries) return base::fail(std::move(entries.error()));
    for (auto& entry : *entries) {
      if (entry.type == FileType::directory) {
        subdirectories.push_back(std::move(entry.name));
      } else if (::unlinkat(fd, entry.name.c_str(), 0) != 0) {
        if (errno == EISDIR) {
          subdirectories.push_back(std::move(entry.name));
        } else if (errno != ENOENT) {
          return last_os_error();
        }
      }
    }
    return {};
  }

  std::vector<Level> levels_;
};

int open_flags(OpenMode mode) {
  int flags = O_CLOEXEC | O_NONBLOCK;
  switch (mode) {
    case OpenMode::read: flags |= O_RDONLY | O_NOFOLLOW; break;
    case OpenMode::write: flags |= O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW; break;
    case OpenMode::append: flags |= O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW; break;
    case OpenMode::create: flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW; break;
    case OpenMode::directory: flags |= O_RDONLY | O_DIRECTORY; break;
  }
  return flags;
}

// Refuses what a mode may not hand out. Writers take character devices (/dev/full, /dev/null),
// which keep nobody's data; a FIFO is refused, since a reader at its far end would take it.
Result<int> checked(int fd, OpenMode mode) {
  if (mode == OpenMode::directory || mode == OpenMode::create) return fd;
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (S_ISDIR(st.st_mode)) {
    err = EISDIR;
  } else if (!S_ISREG(st.st_mode) && (mode == OpenMode::read || !S_ISCHR(st.st_mode))) {
    err = EINVAL;
  }
  if (err != 0) {
    ::close(fd);
    return os_error(err);
  }
  return fd;
}

// Set once openat2 answers that it is missing (ENOSYS: before 5.6) or filtered (EPERM: a
// seccomp profile that predates it).
std::atomic<bool> openat2_missing{false};

// Nothing when openat2 cannot be used here.
std::optional<Result<int>> open_with_openat2(int dir, const Path& relative, int flags) {
  if (openat2_missing.load(std::memory_order_relaxed)) return std::nullopt;
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & O_CREAT) != 0 ? kFileMode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = -1;
  do {
    fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return Result<int>(static_cast<int>(fd));
  if (errno == ENOSYS || errno == EPERM || errno == E2BIG) {
    openat2_missing.store(true, std::memory_order_relaxed);
    return std::nullopt;
  }
  return Result<int>(last_os_error());
}

// Component by component: each directory on the way opened O_NOFOLLOW in the one before.
Result<int> open_by_walking(int dir, const Path& relative, int flags) {
  std::vector<std::string> names;
  for (const auto& part : relative) {
    if (!part.empty() && part != ".") names.push_back(part.string());
  }
  if (names.empty()) names.emplace_back(".");
  Descriptor walked(-1);
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const int at = walked.get() >= 0 ? walked.get() : dir;
    const int next = open_at(at, names[i].c_str(), kDirectoryFlags);
    if (next < 0) {
      // O_DIRECTORY answers a link with ENOTDIR; openat2 answers it with ELOOP.
      const int err = errno;
      struct stat st {};
      if (err == ENOTDIR && ::fstatat(at, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return os_error(ELOOP);
      }
      return os_error(err);
    }
    walked.reset(next);
  }
  const int fd = open_at(walked.get() >= 0 ? walked.get() : dir, names.back().c_str(), flags, kFileMode);
  if (fd < 0) return last_os_error();
  return fd;
}

}  // namespace

Result<File> FileSystem::open(const Path& path, OpenMode mode) {
  auto fd = open_descriptor(path, mode);
  if (!fd) return base::fail(std::move(fd.error()));
  return File(*this, *fd);
}

Result<File> FileSystem::open_beneath(const Path& directory, const Path& relative, OpenMode mode) {
  auto fd = open_descriptor_beneath(directory, relative, mode);
  if (!fd) return base::fail(std::move(fd.error()));
  return File(*this, *fd);
}

File::File(File&& other) noexcept : fs_(std::exchange(other.fs_, nullptr)), fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (is_open()) (void)fs_->close(fd_);
    fs_ = std::exchange(other.fs_, nullptr);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (is_open()) (void)fs_->close(fd_);
}

Result<void> File::write(std::string_view bytes) {
  if (!is_open()) return os_error(EBADF);
  return fs_->write(fd_, bytes);
}

Result<std::size_t> File::read(std::span<char> buffer) {
  if (!is_open()) return os_error(EBADF);
  return fs_->read(fd_, buffer);
}

Result<void> File::sync() {
  if (!is_open()) return os_error(EBADF);
  return fs_->sync(fd_);
}

Result<void> File::truncate(std::uint64_t length) {
  if (!is_open()) return os_error(EBADF);
  return fs_->truncate(fd_, length);
}

Result<FileStatus> File::status() {
  if (!is_open()) return os_error(EBADF);
  return fs_->status(fd_);
}

Result<void> File::close() {
  if (!is_open()) return os_error(EBADF);
  return fs_->close(std::exchange(fd_, -1));
}

Result<int> LinuxFileSystem::open_descriptor(const Path& path, OpenMode mode) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), open_flags(mode), kFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_os_error();
  return checked(fd, mode);
}

Result<int> LinuxFileSystem::open_descriptor_beneath(const Path& directory, const Path& relative, OpenMode mode) {
  // Refused before any lookup, so both ways of resolving answer alike.
  if (relative.empty()) return os_error(ENOENT);
  if (relative.has_root_directory()) return os_error(EXDEV);
  for (const auto& part : relative) {
    if (part == "..") return os_error(EXDEV);
  }
  int dir_fd = -1;
  do {
    dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (dir_fd < 0 && errno == EINTR);
  if (dir_fd < 0) return last_os_error();
  const Descriptor dir(dir_fd);
  const int flags = open_flags(mode) | O_NOFOLLOW;
  std::optional<Result<int>> fd;
  if (resolution_ == BeneathResolution::kernel) fd = open_with_openat2(dir.get(), relative, flags);
  if (!fd) fd = open_by_walking(dir.get(), relative, flags);
  if (!*fd) return base::fail(std::move(fd->error()));
  return checked(**fd, mode);
}

Result<void> LinuxFileSystem::write(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) return os_error(EIO);  // no progress and no error: do not spin
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> LinuxFileSystem::read(int fd, std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_os_error();
  }
}

Result<void> LinuxFileSystem::sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return last_os_error();
  }
  return {};
}

Result<void> LinuxFileSystem::truncate(int fd, std::uint64_t length) {
  while (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return last_os_error();
  }
  return {};
}

Result<FileStatus> LinuxFileSystem::status(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_os_error();
  return status_of(st);
}

Result<void> LinuxFileSystem::close(int fd) {
  // Linux releases the descriptor even when close reports EINTR, so never retry.
  if (::close(fd) != 0) return last_os_error();
  return {};
}

Result<bool> LinuxFileSystem::make_directory(const Path& path) {
  if (::mkdir(path.c_str(), kDirectoryMode) == 0) return true;
  const int err = errno;
  if (err == EEXIST) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
  }
  return os_error(err);
}

Result<void> LinuxFileSystem::rename(const Path& from, const Path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return last_os_error();
  return {};
}

Result<void> LinuxFileSystem::remove_file(const Path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_os_error();
  return {};
}

Result<void> LinuxFileSystem::remove_tree(const Path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), kDirectoryFlags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Not a directory (a link or a file): remove the entry itself.
    if (errno == ENOTDIR || errno == ELOOP) {
      if (::unlink(path.c_str()) != 0) return last_os_error();
      return {};
    }
    return last_os_error();
  }
  {
    auto removal = TreeRemoval::of(fd);
    if (!removal) return base::fail(std::move(removal.error()));
    if (auto emptied = removal->empty_root(); !emptied) return emptied;
  }
  if (::rmdir(path.c_str()) != 0) return last_os_error();
  return {};
}

Result<std::optional<FileStatus>> LinuxFileSystem::link_status(const Path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<FileStatus>();
    return last_os_error();
  }
  return std::optional<FileStatus>(status_of(st));
}

Result<std::optional<FileStatus>> LinuxFileSystem::target_status(const Path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<FileStatus>();
    return last_os_error();
  }
  return std::optional<FileStatus>(status_of(st));
}

Result<std::vector<DirectoryEntry>> LinuxFileSystem::list_directory(const Path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_os_error();
  return read_entries(fd);
}

}  // namespace platform
