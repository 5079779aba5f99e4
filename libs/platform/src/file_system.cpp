#include "platform/file_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/system_error.hpp"

namespace platform {
namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirectoryMode = 0700;
// Session trees are two levels deep; this only bounds the recursion of remove_tree.
constexpr int kMaxTreeDepth = 64;

base::Unexpected<std::string> os_error(int errnum) {
  return base::fail(base::system_error_text(errnum));
}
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

// Empties the directory open as `fd` (taking it over), depth first, through *at calls only,
// so a link swapped in anywhere is removed rather than followed.
Result<void> remove_contents(int fd, int depth) {
  if (depth > kMaxTreeDepth) {
    ::close(fd);
    return base::fail(std::string("directory tree too deep to remove"));
  }
  const int parent = ::dup(fd);
  if (parent < 0) {
    const int err = errno;
    ::close(fd);
    return os_error(err);
  }
  Descriptor parent_fd(parent);
  auto entries = read_entries(fd);
  if (!entries) return base::fail(std::move(entries.error()));
  for (const auto& entry : *entries) {
    if (entry.type == FileType::directory) {
      const int child = ::openat(parent, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) return last_os_error();
      if (auto emptied = remove_contents(child, depth + 1); !emptied) return emptied;
      if (::unlinkat(parent, entry.name.c_str(), AT_REMOVEDIR) != 0) return last_os_error();
    } else if (::unlinkat(parent, entry.name.c_str(), 0) != 0) {
      return last_os_error();
    }
  }
  return {};
}

}  // namespace

Result<File> FileSystem::open(const Path& path, OpenMode mode) {
  auto fd = open_descriptor(path, mode);
  if (!fd) return base::fail(std::move(fd.error()));
  return File(*this, *fd);
}

File::File(File&& other) noexcept
    : fs_(std::exchange(other.fs_, nullptr)), fd_(std::exchange(other.fd_, -1)) {}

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
  int flags = O_CLOEXEC;
  switch (mode) {
    // Non-blocking so a FIFO planted where a file should be cannot stall the open.
    case OpenMode::read: flags |= O_RDONLY | O_NOFOLLOW | O_NONBLOCK; break;
    case OpenMode::write: flags |= O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW; break;
    case OpenMode::append: flags |= O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW; break;
    case OpenMode::directory: flags |= O_RDONLY | O_DIRECTORY; break;
  }
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags, kFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_os_error();
  if (mode == OpenMode::read) {
    struct stat st {};
    int err = 0;
    if (::fstat(fd, &st) != 0) {
      err = errno;
    } else if (S_ISDIR(st.st_mode)) {
      err = EISDIR;
    } else if (!S_ISREG(st.st_mode)) {
      err = EINVAL;
    }
    if (err != 0) {
      ::close(fd);
      return os_error(err);
    }
  }
  return fd;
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
  if (::unlink(path.c_str()) != 0) return last_os_error();
  return {};
}

Result<void> LinuxFileSystem::remove_tree(const Path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Not a directory (a link or a file): remove the entry itself.
    if (errno == ENOTDIR || errno == ELOOP) return remove_file(path);
    return last_os_error();
  }
  if (auto emptied = remove_contents(fd, 0); !emptied) return emptied;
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

Result<std::vector<DirectoryEntry>> LinuxFileSystem::list_directory(const Path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_os_error();
  return read_entries(fd);
}

}  // namespace platform
