/*
 * Implements the page's capture commands that run outside the engines: error records for capture
 * failures, confinement of page-supplied paths, revealing saved files, opening editor links,
 * reading a session manifest and a one-shot picker screenshot. Page paths go through
 * confined_page_path before any other use, and every refusal there looks like a missing file. The
 * picker capture runs pick, kind check, fitted screenshot, optional letterboxing, clock, data
 * directory, directory creation, PNG encoding and an atomic write, stopping at the first failure
 * with that step's record.
 */
#include "lib/commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <mutex>

#include "base/system_error.hpp"
#include "base/utf8.hpp"
#include "capture_macos/error.hpp"
#include "capture_macos/geometry.hpp"
#include "capture_macos/timeouts.hpp"
#include "json/free_form.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "platform/durable.hpp"
#include "platform/png.hpp"
#include "smart_capture/canvas.hpp"

namespace velotra_desktop_lib {

namespace cm = capture_macos;
namespace fs = std::filesystem;
using smart_capture::CaptureTarget;

namespace {

// Whether `inner` lies strictly below `outer`, component by component.
bool strictly_below(const fs::path& inner, const fs::path& outer) {
  // i advances with o, so finishing outer with components left in inner means strictly below.
  // /a/b/c under /a/b is true, /a/b itself is false, and /a/bc is false because bc differs from b.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return i != inner.end();
}

// The system's text for ENOENT, so a refused directory reads like one with no manifest.
std::string not_found_text() { return base::system_error_text(ENOENT); }

}  // namespace

CaptureCommandError map_capture_error(std::string message) {
  // The capture layer's word test decides; the text stays the service's own.
  switch (cm::classify_capture_error(message).kind()) {
    case cm::MacCaptureError::Kind::PermissionDenied:
      return {std::move(message), Recovery::OpenSettings, CaptureErrorCode::PermissionDenied};
    case cm::MacCaptureError::Kind::TargetClosed:
      return {std::move(message), Recovery::ChooseAgain, CaptureErrorCode::TargetClosed};
    default: return {std::move(message), Recovery::Retry, CaptureErrorCode::CaptureFailed};
  }
}

CaptureCommandError file_write_error(std::string_view system_text) {
  return {"PNG를 저장할 수 없습니다: " + std::string(system_text), Recovery::Retry, CaptureErrorCode::FileWriteFailed};
}

std::optional<fs::path> confined_page_path(const smart_capture::EngineContext& app, std::string_view path,
                                           std::initializer_list<std::string_view> folders) {
  // The system's calls would end the path at a NUL and name something else.
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  auto data = app.app_data_dir();
  if (!data) return std::nullopt;
  std::error_code ec;
  // canonical resolves links and dot components and fails on a missing path. Nonexistent files are
  // therefore refused here, and a link is judged by where it points.
  const fs::path resolved = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) return std::nullopt;
  for (const std::string_view folder : folders) {
    // Each folder is resolved too, so both sides compare in the same form. A missing folder is
    // skipped, and the folder itself is never accepted, since the path must lie strictly below it.
    const fs::path root = fs::canonical(*data / std::string(folder), ec);
    if (!ec && strictly_below(resolved, root)) return resolved;
  }
  return std::nullopt;
}

CommandResult reveal_capture(const smart_capture::EngineContext& app, platform::Opener& opener, std::string_view path) {
  const CaptureCommandError not_found{"저장된 캡처 파일을 찾을 수 없습니다.", Recovery::None,
                                      CaptureErrorCode::CaptureFailed};
  // Only files the app saved itself are shown: a page-supplied path elsewhere is not found.
  const auto file = confined_page_path(app, path, {kCapturesFolder, kCaptureSpikeFolder});
  struct stat st {};
  // Directories and other non-regular entries get the same not-found record as paths outside the
  // folders, so the two cannot be told apart.
  if (!file || ::stat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return base::fail(not_found);
  if (auto shown = opener.reveal(*file); !shown) {
    return base::fail(CaptureCommandError{"Finder를 열 수 없습니다: " + shown.error(), Recovery::Retry,
                                          CaptureErrorCode::CaptureFailed});
  }
  return {};
}

base::Result<void, cloud::CloudError> open_marqen_url(platform::Opener& opener, std::string_view service_origin,
                                                      std::string_view url) {
  const std::string prefix = std::string(service_origin) + "/projects/";
  // The slash that ends the prefix may also begin the suffix.
  const bool allowed = url.size() >= prefix.size() && url.starts_with(prefix) && url.ends_with("/edit");
  if (!allowed) return base::fail(cloud::CloudError{"invalid_marqen_url", "허용되지 않은 Marqen URL입니다.", false});
  if (auto opened = opener.open_url(std::string(url)); !opened) {
    return base::fail(cloud::CloudError{"open_marqen_failed", opened.error(), true});
  }
  return {};
}

base::Result<std::string, cloud::CloudError> read_capture_manifest(const smart_capture::EngineContext& app,
                                                                   std::string_view directory) {
  // Every failure here, including a refused directory, is a retryable local_io_failed error.
  auto io_failed = [](std::string text) { return cloud::CloudError{"local_io_failed", std::move(text), true}; };
  // A directory outside the captures folder reads as one without a manifest.
  const auto dir = confined_page_path(app, directory, {kCapturesFolder});
  if (!dir) return base::fail(io_failed(not_found_text()));
  // The file is read beneath the resolved directory with the kMaxManifestBytes cap; read failures
  // carry the file system's text unchanged.
  auto text =
      platform::read_file_beneath(*app.files, *dir, smart_capture::kManifestName, smart_capture::kMaxManifestBytes);
  if (!text) return base::fail(io_failed(std::move(text.error())));
  // Any single JSON value is accepted, not only an object; parse errors keep the parser's display
  // text.
  auto doc = json::parse(*text);
  if (!doc) return base::fail(io_failed(doc.error().display()));
  // Answered as a free-form value: keys in byte order, the last of a repeated key winning.
  std::string out;
  json::Writer writer(out);
  json::write_value(writer, doc->root(), json::MemberOrder::Sorted);
  return out;
}

smart_capture::Fallible<smart_capture::SmartCaptureSnapshot> create_manual_step(
    smart_capture::SmartCaptureManager& manager) {
  // The manager's refusal passes through unchanged. After a successful request the current
  // snapshot is the answer, and its absence means there is no active session.
  if (auto requested = manager.manual_step(); !requested) return base::fail(std::move(requested.error()));
  if (auto snapshot = manager.snapshot()) return std::move(*snapshot);
  return base::fail(smart_capture::SmartCaptureFailure::invalid_state("활성 세션이 없습니다."));
}

// ---- One-shot picker capture ---------------------------------------------------------------

namespace {

// The table fixes the JSON keys and their order when an artifact is written; the target goes out
// as its word.
constexpr auto kCaptureArtifact = json::record<CaptureArtifact>(
    "struct CaptureArtifact",
    json::field("target", &CaptureArtifact::target,
                json::EnumSpec{"enum CaptureTarget", smart_capture::kCaptureTargetWords}),
    json::field("path", &CaptureArtifact::path), json::field("sourceLabel", &CaptureArtifact::source_label),
    json::field("width", &CaptureArtifact::width), json::field("height", &CaptureArtifact::height),
    json::field("capturedAtMs", &CaptureArtifact::captured_at_ms));

}  // namespace

void write_json(json::Writer& out, const CaptureArtifact& artifact) { kCaptureArtifact.write(out, artifact); }

WallClockMs system_wall_clock_ms() {
  // Reads the clock on each call; a time before the epoch is refused rather than cast to a huge
  // unsigned count.
  return []() -> base::Result<std::uint64_t, std::string> {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return base::fail(std::string("the system clock is before the Unix epoch"));
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  };
}

capture_domain::PixelSize picker_capture_size(double pixel_width, double pixel_height) {
  // Non-finite or sub-1 sides become at least 1, so the divisions below never divide by zero.
  const double w = std::isfinite(pixel_width) ? std::max(1.0, pixel_width) : 1.0;
  const double h = std::isfinite(pixel_height) ? std::max(1.0, pixel_height) : 1.0;
  // One scale for both sides keeps the aspect ratio, and the 1.0 term never enlarges. 3840×2160
  // scales by 0.5 to 1920×1080; 4000×1000 scales by 0.48 to 1920×480.
  const double scale = std::min({smart_capture::kMaxCanvasWidth / w, smart_capture::kMaxCanvasHeight / h, 1.0});
  // Each side is rounded to nearest and kept at least 1. 1×100000 scales by 0.0108: the width
  // rounds to 0 and is raised to 1, and the height becomes 1080.
  auto side = [scale](double v) { return static_cast<std::uint32_t>(std::max(1L, std::lround(scale * v))); };
  return {side(w), side(h)};
}

base::Result<CaptureArtifact, CaptureCommandError> capture_with_picker(const smart_capture::EngineContext& app,
                                                                       CaptureTarget target, const WallClockMs& clock) {
  cm::ScreenCapture& screen = *app.backends.screen;
  const cm::PickerOutcome outcome = cm::pick_content(
      screen, target == CaptureTarget::Window ? cm::PickerMode::SingleWindow : cm::PickerMode::SingleDisplay,
      app.app_identifier);

  if (std::holds_alternative<cm::PickerCancelled>(outcome)) {
    return base::fail(CaptureCommandError{"캡처 대상 선택을 취소했습니다.", Recovery::ChooseAgain,
                                          CaptureErrorCode::PickerCancelled});
  }
  if (const auto* failure = std::get_if<cm::PickerFailure>(&outcome)) {
    return base::fail(map_capture_error("캡처 대상을 선택하지 못했습니다: " + failure->text));
  }
  const auto& picked = std::get<cm::PickerResult>(outcome);
  // A picked result of the other kind, such as a window for a display request, is refused.
  const bool right_kind = target == CaptureTarget::Window ? !picked.windows.empty() : !picked.display_ids.empty();
  if (!right_kind) {
    return base::fail(CaptureCommandError{"요청한 유형과 다른 캡처 대상이 선택되었습니다.", Recovery::ChooseAgain,
                                          CaptureErrorCode::InvalidTarget});
  }
  auto capture_failed = [](const std::string& text) {
    return map_capture_error("선택한 대상을 캡처할 수 없습니다: " + text);
  };
  if (!picked.filter) return base::fail(capture_failed("the picked content has no filter"));

  const cm::Rect content = picked.filter->content_rect();
  const double point_scale = picked.filter->point_pixel_scale();
  // The content size times the point-to-pixel scale is what gets fitted: 1920×1080 at scale 2
  // becomes 3840×2160, then 1920×1080.
  const capture_domain::PixelSize size = picker_capture_size(content.width * point_scale, content.height * point_scale);
  cm::StreamConfiguration stream;
  stream.width = size.width;
  stream.height = size.height;
  stream.shows_cursor = false;
  stream.scales_to_fit = true;
  stream.preserves_aspect_ratio = true;
  auto shot = screen.screenshot(picked.filter, stream, cm::timeouts::deadline_in(cm::timeouts::kScreenshot));
  if (!shot) return base::fail(capture_failed(shot.error()));
  if (!shot->rgba) return base::fail(capture_failed(shot->rgba.error()));
  std::vector<std::uint8_t> pixels = std::move(*shot->rgba);
  // The image fills the requested size: a smaller answer is centred on black, as a scaled
  // capture that keeps its aspect ratio would be.
  if (shot->width != size.width || shot->height != size.height) {
    // Only smaller answers are padded; a larger one fails. For example, 300×100 inside 320×200 is
    // placed at offset (10, 50).
    if (shot->width > size.width || shot->height > size.height) {
      return base::fail(capture_failed("the image is larger than requested"));
    }
    auto boxed = cm::composite_letterbox(pixels, shot->width, shot->height, size.width, size.height,
                                         (size.width - shot->width) / 2.0, (size.height - shot->height) / 2.0);
    if (!boxed) return base::fail(capture_failed(boxed.error()));
    pixels = std::move(*boxed);
  }

  // The clock and data directory are read only after a good screenshot, so any earlier failure
  // writes nothing.
  auto now = clock();
  if (!now) {
    return base::fail(CaptureCommandError{"시스템 시간을 읽을 수 없습니다: " + now.error(), Recovery::None,
                                          CaptureErrorCode::CaptureFailed});
  }
  auto data = app.app_data_dir();
  if (!data) {
    return base::fail(CaptureCommandError{"캡처 저장 경로를 만들 수 없습니다: " + data.error(), Recovery::None,
                                          CaptureErrorCode::FileWriteFailed});
  }
  const fs::path folder = *data / std::string(kCaptureSpikeFolder);
  if (auto made = platform::create_directories(*app.files, folder); !made) {
    return base::fail(file_write_error(made.error()));
  }
  const fs::path final_path = folder / ("capture-" + std::to_string(*now) + ".png");
  auto png = platform::encode_png(pixels, size.width, size.height);
  // A one-off on a command thread: its encoder's buffers need not outlive it.
  platform::release_png_encoder();
  // The encoder is released before the check, so it is freed on failure too.
  if (!png) return base::fail(file_write_error(png.error()));
  {
    // Two captures in one millisecond share a name: one whole file wins, never a mix.
    static std::mutex write_lock;
    // The lock is static, so it serializes every save made through this function in the process,
    // not only saves whose names clash.
    std::lock_guard lock(write_lock);
    if (auto written = platform::atomic_write(*app.files, final_path, *png); !written) {
      return base::fail(file_write_error(written.error()));
    }
  }
  CaptureArtifact artifact;
  artifact.target = target;
  artifact.path = base::repair_utf8(final_path.string());
  artifact.source_label = target == CaptureTarget::Window ? "선택한 창" : "선택한 디스플레이";
  // The reported size is the fitted request, which the letterboxing above makes the saved image's
  // size as well.
  artifact.width = size.width;
  artifact.height = size.height;
  artifact.captured_at_ms = *now;
  return artifact;
}

}  // namespace velotra_desktop_lib
