#include "platform/file_system.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/system_error.hpp"
#include "platform/durable.hpp"
#include "test_support.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;
using test::mode_of;
using test::slurp;
using test::spit;
using test::TempDir;
using ::testing::UnorderedElementsAre;

class LinuxFileSystemTest : public ::testing::Test {
 protected:
  LinuxFileSystem disk_;
  TempDir dir_;
};

TEST_F(LinuxFileSystemTest, CreatesPrivateDirectoriesAndFiles) {
  const test::ZeroUmask umask;
  ASSERT_EQ(disk_.make_directory(dir_ / "session"), true);
  EXPECT_EQ(disk_.make_directory(dir_ / "session"), false);
  for (const auto mode : {OpenMode::write, OpenMode::append}) {
    const fs::path file = dir_ / "session" / (mode == OpenMode::write ? "w" : "a");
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

TEST_F(LinuxFileSystemTest, ListsEntriesAsTheyAreWithoutFollowingLinks) {
  spit(dir_ / "file", "");
  fs::create_directory(dir_ / "sub");
  fs::create_directory_symlink(dir_ / "sub", dir_ / "link-to-dir");
  fs::create_symlink(dir_ / "file", dir_ / "link-to-file");
  auto listed = disk_.list_directory(dir_.path());
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::pair<std::string, FileType>> entries;
  for (const auto& e : *listed) entries.emplace_back(e.name, e.type);
  EXPECT_THAT(entries, UnorderedElementsAre(std::pair{"file", FileType::regular},
                                            std::pair{"sub", FileType::directory},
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

TEST_F(LinuxFileSystemTest, ClosedHandlesFailInsteadOfTouchingAStrayDescriptor) {
  auto file = disk_.open(dir_ / "f", OpenMode::write);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->close());
  EXPECT_EQ(file->write("x").error(), base::system_error_text(EBADF));
  EXPECT_EQ(file->close().error(), base::system_error_text(EBADF));
}

}  // namespace
}  // namespace platform
