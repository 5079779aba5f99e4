/*
 * Checks sha256_file and sha256 against known digests, from an empty file to one of many read
 * chunks. Also checks that a symbolic link and a missing path fail with the system's error text.
 */
#include "platform/digest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_tools/temp_dir.hpp"

namespace platform {
namespace {

using test_tools::spit;
using test_tools::TempDir;

TEST(Sha256File, KnownDigestsInLowerCaseHex) {
  const TempDir dir;
  LinuxFileSystem disk;
  struct Case {
    std::string content;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Many read chunks, the last one partial.
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // Every case rewrites the same file, so each digest covers only that case's content.
  for (const auto& c : cases) {
    spit(dir / "file", c.content);
    auto digest = sha256_file(disk, dir / "file");
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(*digest, c.digest) << c.content.size() << " bytes";
  }
  // The in-memory form must give the same digest as the file form for the same bytes.
  const std::string abc = "abc";
  auto bytes = sha256({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(to_hex(*bytes), cases[1].digest);
}

TEST(Sha256File, RefusesALinkAndAMissingFile) {
  const TempDir dir;
  LinuxFileSystem disk;
  spit(dir / "asset.png", "x");
  std::filesystem::create_symlink(dir / "asset.png", dir / "link.png");
  // The open does not follow a link at the final name, so even a link to an existing file fails
  // rather than hashing its target.
  EXPECT_EQ(sha256_file(disk, dir / "link.png").error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(sha256_file(disk, dir / "absent.png").error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace platform
