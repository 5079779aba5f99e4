// Which adb runs: the candidate order over a fake HOME, SDK variables and PATH.

#include <gtest/gtest.h>

#include "capture_devices/discovery.hpp"
#include "capture_devices/test_support.hpp"

namespace capture_devices {
namespace {

using testing::FakeEnvironment;
using testing::ScratchDir;
using testing::write_file;
namespace fs = std::filesystem;

// Runs the test from inside the scratch directory, where the relative candidates would land.
class InDirectory {
 public:
  // Saves the working directory before switching into dir so the destructor can restore it. The
  // working directory belongs to the whole process, so leaving it changed would move every
  // relative path in later tests.
  explicit InDirectory(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
  // Copying is deleted so that exactly one object restores the saved directory.
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;
  ~InDirectory() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

// Each round expects the first candidate still on disk, then deletes it so the next one in the
// order is found. After the seventh deletion nothing is left and the result must be none.
TEST(AdbPath, FollowsTheCandidateOrder) {
  ScratchDir dir;
  const fs::path& root = dir.path();
  FakeEnvironment env;
  // ANDROID_HOME carries a trailing slash, and the returned path must still equal the expected one
  // built without it.
  env.variables = {{"HOME", (root / "home").string()},
                   {"ANDROID_SDK_ROOT", (root / "sdk-root").string()},
                   {"ANDROID_HOME", (root / "android-home/").string()},
                   {"PATH", (root / "bin1").string() + ":" + (root / "bin2").string()}};
  const fs::path order[] = {
      root / "home/custom/adb",
      root / "sdk-root/platform-tools/adb",
      root / "android-home/platform-tools/adb",
      root / "home/Library/Android/sdk/platform-tools/adb",
      root / "home/Library/Android/Sdk/platform-tools/adb",
      root / "bin1/adb",
      root / "bin2/adb",
  };
  for (const auto& path : order) write_file(path, "");
  // With no permission bits the first candidate is still returned, because the resolver only asks
  // stat whether the path names a regular file.
  fs::permissions(order[0], fs::perms::none);  // permission bits are not looked at

  // The "~/" prefix is expanded under HOME, giving root/home/custom/adb, which is the first entry
  // of the order.
  const std::optional<std::string> custom = "~/custom/adb";
  for (const auto& expected : order) {
    EXPECT_EQ(resolve_adb_path(env, custom), std::optional(expected));
    fs::remove(expected);
  }
  EXPECT_EQ(resolve_adb_path(env, custom), std::nullopt);
}

// Relative candidates are never taken, even though a matching file exists under the working
// directory. Each case must therefore give the absolute fallback or none.
TEST(AdbPath, TakesOnlyAbsoluteRegularFiles) {
  ScratchDir dir;
  const fs::path& root = dir.path();
  // Makes the scratch root the working directory, so every stray file written below would be found
  // if a relative candidate were tried.
  InDirectory inside(root);
  const fs::path fallback = root / "sdk/platform-tools/adb";
  write_file(fallback, "");
  // Everything a relative candidate could name, relative to the working directory.
  for (const char* stray : {"adb", "bin/adb", "rel-sdk/platform-tools/adb", "platform-tools/adb",
                            "Library/Android/sdk/platform-tools/adb", "~/adb", " /adb"}) {
    write_file(root / stray, "");
  }
  fs::create_directories(root / "a-directory");
  // stat follows symbolic links, so a link to a regular file counts as one, while the dangling
  // link below fails stat.
  fs::create_symlink(fallback, root / "link-to-adb");
  fs::create_symlink(root / "missing", root / "dangling");

  struct Case {
    const char* what;
    std::map<std::string, std::string, std::less<>> variables;
    std::optional<std::string> custom;
    std::optional<fs::path> expected;
  };
  const std::string sdk = (root / "sdk").string();
  // Worked cases. PATH ":" + dir splits into "" and dir; "" / "adb" is relative and skipped, so
  // dir/adb wins. " /adb" starts with a space and is relative. "~/adb" without HOME stays literal
  // and relative. HOME set to root/sdk turns "~/platform-tools/adb" into the fallback itself.
  const Case cases[] = {
      {"empty PATH entry", {{"PATH", ":" + (root / "sdk/platform-tools").string()}}, {}, fallback},
      {"relative PATH entry", {{"PATH", "bin"}}, {}, std::nullopt},
      {"relative SDK variable", {{"ANDROID_SDK_ROOT", "rel-sdk"}, {"ANDROID_HOME", sdk}}, {}, fallback},
      {"empty SDK variable", {{"ANDROID_HOME", ""}, {"PATH", (root / "sdk/platform-tools").string()}}, {}, fallback},
      {"empty HOME", {{"HOME", ""}}, {}, std::nullopt},
      {"relative custom path", {{"ANDROID_HOME", sdk}}, "adb", fallback},
      {"tilde without HOME", {{"ANDROID_HOME", sdk}}, "~/adb", fallback},
      {"custom path is not trimmed", {{"ANDROID_HOME", sdk}}, " /adb", fallback},
      {"tilde under HOME", {{"HOME", (root / "sdk").string()}}, "~/platform-tools/adb", fallback},
      {"custom directory", {{"ANDROID_HOME", sdk}}, (root / "a-directory").string(), fallback},
      {"custom dangling link", {{"ANDROID_HOME", sdk}}, (root / "dangling").string(), fallback},
      {"custom link to a file", {}, (root / "link-to-adb").string(), root / "link-to-adb"},
      {"nothing set", {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeEnvironment env;
    env.variables = c.variables;
    // Streams the case's name so a failure says which case broke.
    EXPECT_EQ(resolve_adb_path(env, c.custom), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace capture_devices
