/*
 * Captures a screenshot from an Android device through adb, or from an iOS simulator through xcrun
 * simctl, and turns it into an RGBA frame with a rotation in degrees. capture_device checks the
 * identifier first and then picks a path by platform. The Android path runs screencap, decodes the
 * PNG from standard output, and reads the rotation from dumpsys input. The simulator path has
 * simctl write the PNG into a fresh private temporary directory, reads it back under a size cap,
 * and turns the pixels by the window angle that PlistBuddy prints. A failed rotation query never
 * fails the capture: the simulator keeps its frame unturned and Android falls back on the frame's
 * aspect.
 */
#include "capture_devices/screenshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "base/system_error.hpp"
#include "base/utf8.hpp"
#include "capture_devices/discovery.hpp"
#include "fmt/format.h"
#include "platform/png.hpp"
#include "png_fast.hpp"
#include "text.hpp"

namespace capture_devices {
namespace {

using Kind = DeviceCaptureError::Kind;

// A process-wide counter, used together with the pid to name each screenshot file. A relaxed
// fetch_add is enough because only the uniqueness of the returned values matters, not their order
// against other memory.
std::atomic<std::uint64_t> temp_sequence{0};

// What dumpsys input, PlistBuddy and simctl's own messages print is a few kilobytes.
constexpr std::size_t kMaxQueryBytes = std::size_t{4} << 20;

DeviceCaptureError invalid_screenshot(std::string detail) { return {Kind::InvalidScreenshot, std::move(detail)}; }

// ---- Android ------------------------------------------------------------------------------

DeviceResult<DeviceFrame> android_screenshot(const DeviceEnvironment& env, const DeviceTarget& target,
                                             const std::optional<std::string>& custom_adb_path) {
  // The private-LAN check runs before adb is resolved or run, so adb is never asked to reach a
  // refused host.
  if (target.connection == DeviceConnection::WirelessLan) {
    if (auto allowed = validate_private_lan_serial(target.id); !allowed) return base::fail(std::move(allowed.error()));
  }
  const std::optional<platform::Path> adb = resolve_adb_path(env, custom_adb_path);
  // AdbNotFound carries an empty detail; the kind alone says what failed.
  if (!adb) return base::fail(DeviceCaptureError{Kind::AdbNotFound, {}});

  const ToolDeadlines deadlines = env.deadlines();
  // Standard output is capped at kMaxScreenshotBytes because the whole PNG arrives on it. "-s"
  // comes before the serial, and the serial was checked by capture_device so that it cannot start
  // with "-".
  auto screencap = run_tool({adb->string(), "-s", target.id, "exec-out", "screencap", "-p"}, deadlines.screenshot,
                            kMaxScreenshotBytes);
  if (!screencap) return base::fail(io_error(screencap.error()));
  if (!screencap->succeeded()) return base::fail(command_error(*screencap));
  auto frame = decode_png(screencap->standard_output);
  // A decoding failure is returned as it is, and no rotation query is made for it.
  if (!frame) return frame;

  std::optional<std::uint16_t> rotation;
  auto dumpsys =
      run_tool({adb->string(), "-s", target.id, "shell", "dumpsys", "input"}, deadlines.query, kMaxQueryBytes);
  // A failed or unreadable dumpsys is not an error. The rotation just stays empty, and the aspect
  // fallback below decides.
  if (dumpsys && dumpsys->succeeded()) {
    rotation = parse_surface_orientation(base::repair_utf8(dumpsys->standard_output));
  }
  // For example, with no orientation found, a 2400x1080 frame gets 90 and a 1080x2400 frame gets
  // 0. The pixels themselves are never turned on this path.
  frame->rotation = rotation.value_or(frame->width > frame->height ? 90 : 0);
  return frame;
}

// ---- simulator ----------------------------------------------------------------------------

// A directory of our own for the screenshot, so nobody else can plant a link or a FIFO at
// the file's name or read the screen before we remove it.
class PrivateDirectory {
 public:
  // An unset or empty TMPDIR falls back on /tmp. mkdtemp replaces the XXXXXX in place in `templ`,
  // which is why the buffer is handed over writable and then reused as the final path.
  static base::Result<PrivateDirectory, std::string> make(const DeviceEnvironment& env) {
    std::string parent = env.variable("TMPDIR").value_or("");
    if (parent.empty()) parent = "/tmp";
    std::string templ = (platform::Path(parent) / "velotra-simctl.XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) return base::fail(base::last_system_error_text());
    return PrivateDirectory(platform::Path(templ));
  }
  // Taking the path leaves `other` empty, so the moved-from object's destructor skips rmdir and
  // the directory is removed only once.
  PrivateDirectory(PrivateDirectory&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateDirectory& operator=(PrivateDirectory&&) = delete;
  // rmdir only removes an empty directory, so any file inside must already have been unlinked.
  // Otherwise the directory is left behind silently.
  ~PrivateDirectory() {
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  [[nodiscard]] const platform::Path& path() const { return path_; }

 private:
  explicit PrivateDirectory(platform::Path path) : path_(std::move(path)) {}
  platform::Path path_;
};

// The file's bytes, up to `max_bytes`: a larger one is refused as a screenshot unread.
DeviceResult<std::string> read_whole_file(const platform::Path& path, std::size_t max_bytes) {
  // O_NOFOLLOW refuses a symlink at the name, O_NONBLOCK keeps an open on a FIFO from hanging, and
  // O_CLOEXEC keeps the descriptor out of child tools.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return base::fail(io_error(base::last_system_error_text()));
  std::string bytes;
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried, not reported as an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may overwrite it.
      const int err = errno;
      ::close(fd);
      return base::fail(io_error(base::system_error_text(err)));
    }
    if (n == 0) break;
    // The limit is checked before appending, so at most max_bytes are ever held. For example, with
    // max 10 and 8 bytes held, a read of 3 gives 11, which is refused.
    if (bytes.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return base::fail(invalid_screenshot(fmt::format("the file is larger than {} bytes", max_bytes)));
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

std::uint16_t simulator_window_angle(const DeviceEnvironment& env, const std::string& udid) {
  const std::optional<std::string> home = env.variable("HOME");
  // With no HOME, no plist can be located, and 0 means the frame is left unturned.
  if (!home) return 0;
  const platform::Path plist = platform::Path(*home) / "Library/Preferences/com.apple.iphonesimulator.plist";
  // The udid goes into the PlistBuddy command text. capture_device has already limited it to plain
  // identifier characters.
  auto printed = run_tool({env.plist_buddy_path().string(), "-c",
                           "Print :DevicePreferences:" + udid + ":SimulatorWindowRotationAngle", plist.string()},
                          env.deadlines().query, kMaxQueryBytes);
  // A missing plist, key or tool gives 0 rather than an error. parse_rotation_angle also returns 0
  // for text it cannot read.
  if (!printed || !printed->succeeded()) return 0;
  return parse_rotation_angle(base::repair_utf8(printed->standard_output));
}

DeviceResult<DeviceFrame> simulator_screenshot(const DeviceEnvironment& env, const DeviceTarget& target) {
  const std::uint64_t sequence = temp_sequence.fetch_add(1, std::memory_order_relaxed);
  auto directory = PrivateDirectory::make(env);
  if (!directory) return base::fail(io_error(directory.error()));
  // The pid and the sequence make the name unique within this directory across processes and
  // calls.
  const platform::Path file = directory->path() / fmt::format("velotra-simctl-{}-{}.png", ::getpid(), sequence);
  // Whatever the tool left is removed before the directory goes.
  struct RemoveFile {
    const platform::Path& file;
    ~RemoveFile() { ::unlink(file.c_str()); }
  } remove_file{file};

  auto shot =
      run_tool({env.xcrun_path().string(), "simctl", "io", target.id, "screenshot", "--type=png", file.string()},
               env.deadlines().screenshot, kMaxQueryBytes);
  if (!shot) return base::fail(io_error(shot.error()));
  if (!shot->succeeded()) return base::fail(command_error(*shot));
  auto bytes = read_whole_file(file, kMaxScreenshotBytes);
  // read_whole_file already returns an I/O or InvalidScreenshot error, so its error is passed on
  // without being wrapped again.
  if (!bytes) return base::fail(std::move(bytes.error()));

  auto frame = decode_png(*bytes);
  if (!frame) return frame;
  const std::uint16_t angle = simulator_window_angle(env, target.id);
  // Only the three quarter turns lead to a rotation. 0 and angles such as 45 return the decoded
  // frame with rotation 0.
  if (angle != 90 && angle != 180 && angle != 270) return frame;
  return rotate_frame(*frame, angle);
}

// The value after `pattern` on `line`, up to a second occurrence of it or the end.
std::optional<std::string_view> value_after(std::string_view line, std::string_view pattern) {
  // For example, value_after("a: b a: c", "a:") finds the first "a:" and returns " b ", which
  // stops where the pattern occurs again.
  const std::size_t at = line.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view value = line.substr(at + pattern.size());
  return value.substr(0, value.find(pattern));
}

}  // namespace

DeviceResult<DeviceFrame> capture_device(const DeviceEnvironment& env, const DeviceTarget& target,
                                         const std::optional<std::string>& custom_adb_path) {
  // Every identifier is checked here, before either path runs a tool, so no caller can pass an
  // option-like id to adb or simctl.
  if (auto valid = validate_device_identifier(target.id); !valid) return base::fail(std::move(valid.error()));
  // Any platform other than Android takes the simulator path.
  if (target.platform == DevicePlatform::Android) return android_screenshot(env, target, custom_adb_path);
  return simulator_screenshot(env, target);
}

DeviceResult<DeviceFrame> decode_png(std::string_view png) {
  // When the fast decoder yields a result, that result is returned as it is. Otherwise the general
  // decoder decides, including for any error.
  if (auto fast = detail::decode_png_fast(png)) return std::move(*fast);
  return detail::decode_png_general(png);
}

std::optional<DeviceCaptureError> detail::check_leading_chunks(std::string_view png) {
  if (auto fault = platform::spng_leading_chunks_fault(png)) return invalid_screenshot(std::move(*fault));
  return std::nullopt;
}

DeviceResult<DeviceFrame> detail::decode_png_general(std::string_view png) {
  const platform::PngLimits limits;
  // The limits default-constructed here are also the ones quoted in the size messages below, so
  // the text matches what was enforced.
  auto image = platform::decode_png_spng(png, {.limits = limits, .palette_transparency_only = true});
  if (!image) {
    const platform::SpngRefusal& refusal = image.error();
    if (refusal.reason == platform::SpngRefusal::Reason::TooLarge) {
      return base::fail(
          invalid_screenshot(fmt::format("image is larger than {} x {} pixels", limits.max_width, limits.max_height)));
    }
    if (refusal.reason == platform::SpngRefusal::Reason::TooManyBytes) {
      // Each RGBA pixel takes 4 bytes, so max_rgba_bytes / 4 is the pixel limit being reported.
      return base::fail(invalid_screenshot(fmt::format("{} x {} image has more than {} pixels", refusal.width,
                                                       refusal.height, limits.max_rgba_bytes / 4)));
    }
    return base::fail(invalid_screenshot(refusal.detail));
  }
  // Decoded frames start with rotation 0; the caller sets or applies any rotation afterwards.
  return DeviceFrame{std::move(image->rgba), image->width, image->height, 0};
}

std::uint16_t parse_rotation_angle(std::string_view text) {
  const std::string repaired = base::repair_utf8(text);
  std::string_view number = base::trim_unicode_whitespace(repaired);
  // from_chars takes no "+" of its own.
  if (number.starts_with('+') && number.size() > 1 && number[1] != '-' && number[1] != '+') number.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // from_chars accepts "nan" and "inf" but reports 1e400 as out of range. A partial parse such as
  // "0x5A" stops at 'x' and fails the end check. All of these give 0.
  if (ec != std::errc() || end != number.data() + number.size() || !std::isfinite(value)) return 0;
  const double rounded = std::round(value);
  constexpr double kMin = std::numeric_limits<std::int32_t>::min();
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  // The clamp keeps the conversion defined for huge values; int64 then takes the negative
  // remainder without overflow.
  const auto whole = static_cast<std::int64_t>(std::clamp(rounded, kMin, kMax));
  // C++'s % keeps the sign of the left operand, so 360 is added back. For example, -90 % 360 =
  // -90, then +360 = 270, then % 360 = 270.
  return static_cast<std::uint16_t>(((whole % 360) + 360) % 360);
}

DeviceFrame rotate_frame(const DeviceFrame& frame, std::uint16_t degrees) {
  // Any other angle returns an unchanged copy, with the rotation field left as it was.
  if (degrees != 90 && degrees != 180 && degrees != 270) return frame;
  const std::size_t w = frame.width;
  const std::size_t h = frame.height;
  DeviceFrame out;
  // The output has the same byte count because only the dimensions swap. This assumes rgba holds
  // exactly width*height*4 bytes.
  out.rgba.resize(frame.rgba.size());
  out.width = degrees == 180 ? frame.width : frame.height;
  out.height = degrees == 180 ? frame.height : frame.width;
  out.rotation = degrees;
  const std::size_t out_w = out.width;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      std::size_t nx = h - 1 - y;  // 270
      std::size_t ny = x;
      if (degrees == 90) {
        nx = y;
        ny = w - 1 - x;
      } else if (degrees == 180) {
        nx = w - 1 - x;
        ny = h - 1 - y;
      }
      // For example, at 90 with w=2 and h=1, source (0,0) lands at (0,1) and source (1,0) lands at
      // (0,0) of a 1x2 output. Each move copies one 4-byte RGBA pixel.
      std::memcpy(&out.rgba[(ny * out_w + nx) * 4], &frame.rgba[(y * w + x) * 4], 4);
    }
  }
  return out;
}

std::optional<std::uint16_t> parse_surface_orientation(std::string_view dumpsys_text) {
  for (const std::string_view line : detail::split_lines(dumpsys_text)) {
    // The ':' form is looked for first, so on a line holding both patterns the ':' value wins,
    // even when "=" comes earlier.
    std::optional<std::string_view> value = value_after(line, "SurfaceOrientation:");
    if (!value) value = value_after(line, "SurfaceOrientation=");
    if (!value) continue;
    const std::string_view trimmed = base::trim_unicode_whitespace(*value);
    // Only the first character is judged, so "10" reads as 1 and gives 90. A value outside 0 to 3
    // ends the search with no value instead of moving on to the next line.
    if (trimmed.empty() || trimmed.front() < '0' || trimmed.front() > '3') return std::nullopt;
    return static_cast<std::uint16_t>((trimmed.front() - '0') * 90);
  }
  return std::nullopt;
}

}  // namespace capture_devices
