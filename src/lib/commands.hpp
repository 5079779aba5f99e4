#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/cloud_error.hpp"
#include "lib/permissions.hpp"
#include "platform/opener.hpp"
#include "smart_capture/manager.hpp"

namespace velotra_desktop_lib {

// Classifies a capture failure by the words of its text; the message is kept as given.
CaptureCommandError map_capture_error(std::string message);
// file_write_failed / retry: "PNG를 저장할 수 없습니다: " and the system's text.
CaptureCommandError file_write_error(std::string_view system_text);

// The folders of the app data directory that page-supplied paths may point into.
using smart_capture::kCapturesFolder;
inline constexpr std::string_view kCaptureSpikeFolder = "capture-spike";

// `path` with every link resolved, when it names something strictly below one of `folders`
// of the app data directory (themselves resolved); nothing otherwise, or when it does not
// exist. Links inside those folders may point anywhere inside them, never out.
std::optional<std::filesystem::path> confined_page_path(const smart_capture::EngineContext& app, std::string_view path,
                                                        std::initializer_list<std::string_view> folders);

CommandResult reveal_capture(const smart_capture::EngineContext& app, platform::Opener& opener, std::string_view path);

// Opens an editor link of the configured service in the browser.
base::Result<void, cloud::CloudError> open_marqen_url(platform::Opener& opener, std::string_view service_origin,
                                                      std::string_view url);

// The manifest of a finished session in `directory` as compact JSON text.
base::Result<std::string, cloud::CloudError> read_capture_manifest(const smart_capture::EngineContext& app,
                                                                   std::string_view directory);

smart_capture::Fallible<smart_capture::SmartCaptureSnapshot> create_manual_step(
    smart_capture::SmartCaptureManager& manager);

// ---- One-shot picker capture ---------------------------------------------------------------

struct CaptureArtifact {
  smart_capture::CaptureTarget target = smart_capture::CaptureTarget::Window;
  std::string path;
  std::string source_label;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t captured_at_ms = 0;
};

void write_json(json::Writer& out, const CaptureArtifact& artifact);

// Milliseconds since the Unix epoch, or the reason the clock cannot be read.
using WallClockMs = std::function<base::Result<std::uint64_t, std::string>()>;
WallClockMs system_wall_clock_ms();

// The picked content's pixel size fitted into 1920 × 1080, never enlarged, each side ≥ 1.
capture_domain::PixelSize picker_capture_size(double pixel_width, double pixel_height);

// Shows the picker, takes one screenshot of what was picked and saves it under
// "capture-spike". Blocks until the user has picked.
base::Result<CaptureArtifact, CaptureCommandError> capture_with_picker(const smart_capture::EngineContext& app,
                                                                       smart_capture::CaptureTarget target,
                                                                       const WallClockMs& clock);

}  // namespace velotra_desktop_lib
