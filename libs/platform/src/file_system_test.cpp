#include "platform/file_system.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/system_error.hpp"
#include "platform/durable.hpp"
#include "test_tools/temp_dir.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;
using test_tools::mode_of;
using test_tools::slurp;
using test_tools::spit;
using test_tools::TempDir;
using ::testing::UnorderedElementsAre;

class LinuxFileSystemTest : public ::testing::Test {
 protected:
  LinuxFileSystem disk_;
  TempDir dir_;
};

TEST_F(LinuxFileSystemTest, CreatesPrivateDirectoriesAndFiles) {
  const test_tools::ZeroUmask umask;
  ASSERT_EQ(disk_.make_directory(dir_ / "session"), true);
  EXPECT_EQ(disk_.make_directory(dir_ / "session"), false);
  for (const auto mode : {OpenMode::write, OpenMode::append, OpenMode::create}) {
    const fs::path file = dir_ / "session" / std::to_string(static_cast<int>(mode));
    auto handle = disk_.open(file, mode);
    ASSERT_TRUE(handle) << handle.error();
    ASSERT_TRUE(handle->write("x"));
    ASSERT_TRUE(handle->close());
    EXPECT_EQ(mode_of(file), 0600U) << file;
  }
  EXPECT_EQ(mode_of(dir_ / "session"), 0700U);
}

TEST_F(LinuxFileSystemTest, MakeDirectoryRefusesAFileInTheWay) {
  spit(dir_ / "taken", "");
  auto made = disk_.make_directory(dir_ / "taken");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "File exists (os error 17)");
}

TEST_F(LinuxFileSystemTest, FileModesRefuseALinkAndLeaveItsTargetAlone) {
  spit(dir_ / "real", "kept");
  fs::create_symlink(dir_ / "real", dir_ / "link");
  for (const auto mode : {OpenMode::read, OpenMode::write, OpenMode::append}) {
    auto opened = disk_.open(dir_ / "link", mode);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "Too many levels of symbolic links (os error 40)");
  }
  EXPECT_EQ(slurp(dir_ / "real"), "kept");
}

TEST_F(LinuxFileSystemTest, ReadRefusesWhatIsNotARegularFile) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir_ / "dir");
  struct Case {
    const char* name;
    int errnum;
  };
  for (const auto& [name, errnum] : {Case{"fifo", EINVAL}, Case{"dir", EISDIR}}) {
    auto opened = disk_.open(dir_ / name, OpenMode::read);
    ASSERT_FALSE(opened) << name;
    EXPECT_EQ(opened.error(), base::system_error_text(errnum)) << name;
  }
}

// A FIFO planted at a file's name must never stall its opener: without a reader, an open
// for writing would wait forever; with one, it is still no file of ours.
TEST_F(LinuxFileSystemTest, NoModeBlocksOnAFifoOrOpensOne) {
  const fs::path fifo = dir_ / "asset-native-0001.png.tmp";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    OpenMode mode;
    bool reader_waiting;
    int errnum;
  };
  const Case cases[] = {
      {OpenMode::read, false, EINVAL},       {OpenMode::write, false, ENXIO},   {OpenMode::append, false, ENXIO},
      {OpenMode::directory, false, ENOTDIR}, {OpenMode::create, false, EEXIST}, {OpenMode::write, true, EINVAL},
      {OpenMode::append, true, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(c.mode)
                                    << (c.reader_waiting ? " with a reader" : ""));
    const bool refused = test_tools::succeeds_in_child([&] {
      if (c.reader_waiting && ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) < 0) return false;
      auto opened = disk_.open(fifo, c.mode);
      if (!opened && opened.error() == base::system_error_text(c.errnum)) return true;
      std::fprintf(stderr, "%s\n", opened ? "opened" : opened.error().c_str());
      return false;
    });
    EXPECT_TRUE(refused);
  }
}

// Below a session directory no link is followed, at any component, whichever way the
// path is resolved; the directory itself may be reached through one.
TEST(OpenBeneath, FollowsNoLinkAndNeverLeavesTheDirectory) {
  const TempDir outside;
  spit(outside / "a.png", "outside");
  const TempDir root;
  const fs::path session = root / "session";
  fs::create_directories(session / "assets");
  spit(session / "assets" / "a.png", "inside");
  spit(session / "journal.jsonl", "journal");
  fs::create_directory_symlink(outside.path(), session / "linked");
  fs::create_directory_symlink(session / "assets", session / "assets-again");
  fs::create_symlink(session / "journal.jsonl", session / "journal-link");
  fs::create_directory_symlink(session, root / "session-link");
  ASSERT_EQ(::mkfifo((session / "fifo").c_str(), 0600), 0);
  struct Case {
    fs::path directory;
    std::string relative;
    int errnum;  // 0: opens the file inside
  };
  const Case cases[] = {
      {session, "assets/a.png", 0},
      {session, "./assets//a.png", 0},
      {root / "session-link", "assets/a.png", 0},
      {session, "linked/a.png", ELOOP},
      {session, "assets-again/a.png", ELOOP},
      {session, "journal-link", ELOOP},
      {session, "../session/assets/a.png", EXDEV},
      {session, "assets/../assets/a.png", EXDEV},
      {session, (session / "assets" / "a.png").string(), EXDEV},
      {session, "fifo", EINVAL},
      {session, "assets", EISDIR},
      {session, "missing.png", ENOENT},
      {session, "", ENOENT},
      {root / "missing", "assets/a.png", ENOENT},
  };
  for (const auto resolution : {BeneathResolution::kernel, BeneathResolution::walk}) {
    LinuxFileSystem disk(resolution);
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << (resolution == BeneathResolution::kernel ? "openat2 " : "walk ") << c.directory
                                      << " " << c.relative);
      auto read = read_file_beneath(disk, c.directory, c.relative, 1024);
      if (c.errnum == 0) {
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, "inside");
      } else {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), base::system_error_text(c.errnum));
      }
    }
  }
}

TEST_F(LinuxFileSystemTest, ListsEntriesAsTheyAreWithoutFollowingLinks) {
  spit(dir_ / "file", "");
  fs::create_directory(dir_ / "sub");
  fs::create_directory_symlink(dir_ / "sub", dir_ / "link-to-dir");
  fs::create_symlink(dir_ / "file", dir_ / "link-to-file");
  auto listed = disk_.list_directory(dir_.path());
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::pair<std::string, FileType>> entries;
  for (const auto& e : *listed) entries.emplace_back(e.name, e.type);
  EXPECT_THAT(entries, UnorderedElementsAre(std::pair{"file", FileType::regular}, std::pair{"sub", FileType::directory},
                                            std::pair{"link-to-dir", FileType::symlink},
                                            std::pair{"link-to-file", FileType::symlink}));
}

TEST_F(LinuxFileSystemTest, LinkStatusDescribesTheLinkAndMissingIsNoError) {
  spit(dir_ / "file", "12345");
  fs::create_symlink(dir_ / "file", dir_ / "link");
  auto file = disk_.link_status(dir_ / "file");
  ASSERT_TRUE(file && *file);
  EXPECT_EQ((*file)->type, FileType::regular);
  EXPECT_EQ((*file)->size, 5U);
  auto link = disk_.link_status(dir_ / "link");
  ASSERT_TRUE(link && *link);
  EXPECT_EQ((*link)->type, FileType::symlink);
  for (const char* missing : {"absent", "file/below-a-file"}) {
    auto none = disk_.link_status(dir_ / missing);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->has_value()) << missing;
  }
}

TEST_F(LinuxFileSystemTest, RemoveTreeDeletesEverythingButWhatLinksPointAt) {
  const TempDir outside;
  spit(outside / "precious", "keep me");
  const fs::path session = dir_ / "session";
  fs::create_directories(session / "assets" / "deeper");
  spit(session / "journal.jsonl", "{}\n");
  spit(session / "assets" / "a.png", "png");
  spit(session / "assets" / "deeper" / "b", "");
  fs::create_directory_symlink(outside.path(), session / "assets" / "escape");
  fs::create_symlink(outside / "precious", session / "file-link");

  ASSERT_TRUE(disk_.remove_tree(session));
  EXPECT_FALSE(fs::exists(fs::symlink_status(session)));
  EXPECT_EQ(slurp(outside / "precious"), "keep me");

  // Called on a link itself, only the link goes.
  fs::create_directory_symlink(outside.path(), dir_ / "link");
  ASSERT_TRUE(disk_.remove_tree(dir_ / "link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "link")));
  EXPECT_EQ(slurp(outside / "precious"), "keep me");
}

// Far deeper than any session, with links at every level: removed whole, never through a
// link, and in a few descriptors (the limit here is far below the depth).
TEST_F(LinuxFileSystemTest, RemoveTreeHasNoDepthLimit) {
  const TempDir outside;
  spit(outside / "precious", "keep me");
  const fs::path top = dir_ / "session";
  ASSERT_EQ(::mkdir(top.c_str(), 0700), 0);
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int depth = 0; depth < 1000; ++depth) {
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
    ASSERT_EQ(::symlinkat(outside.path().c_str(), fd, "escape"), 0);
    ASSERT_EQ(::symlinkat((outside / "precious").c_str(), fd, "file-link"), 0);
    const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ::close(file);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    ::close(fd);
    fd = next;
  }
  ::close(fd);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit few = saved;
  few.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  auto removed = disk_.remove_tree(top);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(fs::exists(fs::symlink_status(top)));
  EXPECT_EQ(slurp(outside / "precious"), "keep me");
  EXPECT_TRUE(fs::is_directory(outside.path()));
}

TEST_F(LinuxFileSystemTest, ClosedHandlesFailInsteadOfTouchingAStrayDescriptor) {
  auto file = disk_.open(dir_ / "f", OpenMode::write);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->close());
  EXPECT_EQ(file->write("x").error(), base::system_error_text(EBADF));
  EXPECT_EQ(file->close().error(), base::system_error_text(EBADF));
}

}  // namespace
}  // namespace platform
