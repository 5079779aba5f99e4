/*
 * Gives the device library's tests a fake environment whose variables and tool paths are set by
 * hand, and a FakeTools fixture that builds a private scratch directory with the fake adb, xcrun
 * and PlistBuddy linked into its bin folder. HOME, PATH and TMPDIR in that environment point into
 * the scratch directory. A test writes a scenario of KEY=VALUE lines, runs the code under test
 * against env, then reads back calls() from the log the fakes append to. The PNG helpers use
 * libspng to encode exact raw samples, so decoders can be checked sample by sample.
 */
#pragma once

// Shared by the device library's tests: a scripted environment, a private scratch directory
// with the fake tools linked into it, and PNG fixtures built from exact samples.

#include <spng.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture_devices/canvas.hpp"
#include "capture_devices/tools.hpp"

namespace capture_devices {

// gtest finds PrintTo through argument-dependent lookup and uses it to print values in failure
// messages; the kind is shown as its number.
inline void PrintTo(const DeviceCaptureError& error, std::ostream* out) {
  *out << "{kind " << static_cast<int>(error.kind) << ", \"" << error.display_text() << "\"}";
}

inline void PrintTo(const CanvasSize& size, std::ostream* out) { *out << size.width << " x " << size.height; }

}  // namespace capture_devices

namespace capture_devices::testing {

namespace fs = std::filesystem;

// The environment variable wins at run time; otherwise the path the build defined as a macro is
// used.
inline fs::path source_dir() {
  const char* root = std::getenv("VELOTRA_SOURCE_DIR");
  return root != nullptr ? fs::path(root) : fs::path(VELOTRA_DEVICES_SOURCE_DIR);
}

// Tool paths default to paths under /nonexistent, so code under test finds no tool unless a test
// sets one.
class FakeEnvironment final : public DeviceEnvironment {
 public:
  // The transparent std::less<> lets find take a string_view without building a std::string.
  std::map<std::string, std::string, std::less<>> variables;
  fs::path xcrun = "/nonexistent/xcrun";
  fs::path plist_buddy = "/nonexistent/PlistBuddy";
  ToolDeadlines tool_deadlines;

  // A name that is not in the map gives nullopt, which is distinct from a variable set to an empty
  // value.
  [[nodiscard]] std::optional<std::string> variable(std::string_view name) const override {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  }
  [[nodiscard]] platform::Path xcrun_path() const override { return xcrun; }
  [[nodiscard]] platform::Path plist_buddy_path() const override { return plist_buddy; }
  [[nodiscard]] ToolDeadlines deadlines() const override { return tool_deadlines; }
};

// Parent folders are created first, trunc replaces earlier content, and binary mode keeps bytes
// untranslated.
inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty string, because the unopened buffer yields no
// characters; calls() relies on this after scenario removes the log.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A directory of the test's own, removed with everything in it.
class ScratchDir {
 public:
  // mkdtemp replaces the XXXXXX in place, which is why it gets the string's own writable buffer.
  // canonical stores the path with any symlinks in the temp location resolved.
  ScratchDir() {
    std::string templ = (fs::temp_directory_path() / "velotra-devices-test.XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = fs::canonical(templ);
  }
  // Copying is deleted because two copies would remove the same directory.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The fake adb, xcrun and PlistBuddy linked into <scratch>/bin, driven by a scenario file
// beside them; HOME, PATH and TMPDIR of the environment point into the scratch directory.
class FakeTools {
 public:
  // dir_ is constructed before this body runs, so the body can create folders inside it. The tools
  // are symlinked rather than copied, so they run from the source tree. Ending with scenario({})
  // makes the fakes log from the very first run.
  FakeTools() {
    const fs::path tools = source_dir() / "tools/fake-devices";
    fs::create_directories(bin());
    fs::create_directories(home());
    fs::create_directories(tmp());
    for (const char* tool : {"adb", "xcrun", "PlistBuddy"}) fs::create_symlink(tools / tool, bin() / tool);
    env.xcrun = bin() / "xcrun";
    env.plist_buddy = bin() / "PlistBuddy";
    // PATH holds only bin, so any tool called by name resolves to a fake.
    env.variables = {{"HOME", home().string()}, {"PATH", bin().string()}, {"TMPDIR", tmp().string()}};
    scenario({});
  }

  [[nodiscard]] fs::path bin() const { return dir_.path() / "bin"; }
  [[nodiscard]] fs::path home() const { return dir_.path() / "home"; }
  [[nodiscard]] fs::path tmp() const { return dir_.path() / "tmp"; }
  [[nodiscard]] fs::path root() const { return dir_.path(); }

  // Replaces the scenario: KEY=VALUE lines for the fakes; every run is logged.
  void scenario(const std::vector<std::string>& lines) const {
    // The log line comes first, so every scenario, even an empty one, records runs.
    std::string text = "FAKE_DEVICES_LOG=" + (dir_.path() / "calls.log").string() + "\n";
    for (const auto& line : lines) text += line + "\n";
    write_file(bin() / "fake-devices.env", text);
    std::error_code ec;
    // Removing the old log means calls() only reports runs made under this scenario; a missing log
    // is ignored.
    fs::remove(dir_.path() / "calls.log", ec);
  }

  // One entry per run, each the tool's name and its arguments.
  [[nodiscard]] std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(read_file(dir_.path() / "calls.log"));
    // Each line is split on tabs, with the last field running to the line's end. For example,
    // "adb\tdevices\t-l" gives {"adb", "devices", "-l"}. A line with no tab gives one field, and a
    // trailing tab gives a trailing empty field.
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> call;
      std::size_t start = 0;
      while (true) {
        const std::size_t tab = line.find('\t', start);
        call.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
      }
      out.push_back(std::move(call));
    }
    return out;
  }

  // Only file names are returned, in the directory iterator's unspecified order, so a test can
  // check what was left in the temp folder.
  [[nodiscard]] std::vector<std::string> tmp_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp())) names.push_back(entry.path().filename().string());
    return names;
  }

  // Public so that tests can hand it to the code under test and adjust variables or deadlines.
  FakeEnvironment env;

 private:
  ScratchDir dir_;
};

struct PngSpec {
  // The defaults let a test write {w, h} for an 8-bit RGBA image and fill in the samples
  // afterwards.
  PngSpec(std::uint32_t w, std::uint32_t h, std::uint8_t type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, std::uint8_t depth = 8,
          std::vector<std::uint8_t> data = {}, std::vector<spng_plte_entry> plte = {},
          std::optional<spng_trns> transparency = {})
      : width(w),
        height(h),
        color_type(type),
        bit_depth(depth),
        samples(std::move(data)),
        palette(std::move(plte)),
        trns(transparency) {}
  std::uint32_t width;
  std::uint32_t height;
  std::uint8_t color_type;
  std::uint8_t bit_depth;
  std::vector<std::uint8_t> samples;  // packed rows as they are stored, 16-bit samples big-endian
  std::vector<spng_plte_entry> palette;
  // When empty, no transparency chunk is set.
  std::optional<spng_trns> trns;
};

// A PNG holding exactly the given samples.
inline std::string encode_fixture(const PngSpec& spec) {
  // The encoder writes into memory rather than to a file.
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = spec.width;
  ihdr.height = spec.height;
  ihdr.color_type = spec.color_type;
  ihdr.bit_depth = spec.bit_depth;
  spng_set_ihdr(ctx, &ihdr);
  if (!spec.palette.empty()) {
    spng_plte plte{};
    plte.n_entries = static_cast<std::uint32_t>(spec.palette.size());
    // The palette entries are copied into the plte struct's fixed entries array.
    std::copy(spec.palette.begin(), spec.palette.end(), plte.entries);
    spng_set_plte(ctx, &plte);
  }
  if (spec.trns) {
    spng_trns trns = *spec.trns;
    spng_set_trns(ctx, &trns);
  }
  // SPNG_FMT_RAW takes the samples exactly as packed for the header's type and depth, and FINALIZE
  // completes the file. A non-zero rc is reported without stopping the test.
  const int rc = spng_encode_image(ctx, spec.samples.data(), spec.samples.size(), SPNG_FMT_RAW, SPNG_ENCODE_FINALIZE);
  EXPECT_EQ(rc, 0) << spng_strerror(rc);
  std::size_t size = 0;
  int error = 0;
  // The caller owns the returned buffer, which is why it is freed once it has been copied into the
  // string.
  void* buffer = spng_get_png_buffer(ctx, &size, &error);
  std::string png(static_cast<const char*>(buffer), size);
  std::free(buffer);
  spng_ctx_free(ctx);
  return png;
}

// An 8-bit RGBA PNG whose pixel i is (i, i + 1, i + 2, 255 - i), in row order.
inline std::string numbered_rgba_png(std::uint32_t width, std::uint32_t height) {
  PngSpec spec{width, height};
  // Values wrap because of the uint8 casts. Pixel 255 is (255, 0, 1, 0), and pixel 300 is (44, 45,
  // 46, 211).
  for (std::uint32_t i = 0; i < width * height; ++i) {
    const auto v = static_cast<std::uint8_t>(i);
    spec.samples.insert(spec.samples.end(), {v, static_cast<std::uint8_t>(v + 1), static_cast<std::uint8_t>(v + 2),
                                             static_cast<std::uint8_t>(255 - v)});
  }
  return encode_fixture(spec);
}

}  // namespace capture_devices::testing
