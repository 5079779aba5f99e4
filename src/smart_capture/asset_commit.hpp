#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture_macos/accessibility.hpp"
#include "capture_macos/selection.hpp"
#include "platform/digest.hpp"
#include "smart_capture/files.hpp"
#include "smart_capture/session.hpp"

namespace velotra_desktop_lib::smart_capture {

// Captures the target until the picture settles, masks the sensitive areas, writes the PNG
// durably, journals "asset-committed" and appends the asset. The caller holds the
// session's lock (or the session is not shared yet). Answers the new asset's id.
Fallible<std::string> commit_asset(const EngineContext& app, const capture_macos::MacCaptureSelection& selection,
                                   SessionData& data, const std::optional<capture_macos::SemanticTarget>& target);

// SHA-256 of every byte of a frame: two frames are the same picture when these are equal.
platform::Sha256Digest frame_signature(std::span<const std::uint8_t> pixels);

// Replaces the first remembered target with the same label or the same bounds, or appends.
void remember_sensitive_target(std::vector<capture_macos::SemanticTarget>& remembered,
                               capture_macos::SemanticTarget target);

}  // namespace velotra_desktop_lib::smart_capture
