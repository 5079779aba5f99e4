/*
 * Captures a frame of the selection and keeps re-capturing until its pixel hash has stayed the
 * same for 250 ms, or until 1.5 s have passed since entry. It then masks the remembered sensitive
 * targets, plus the current target if it is sensitive, and commits the frame as the session's next
 * numbered PNG asset. The steps run in a fixed order: the PNG is written atomically, its digest is
 * read back from disk, an asset-committed record is journaled, and only then is the asset appended
 * to data.assets. Any failure before the end therefore leaves the in-memory session unchanged.
 */
#include "smart_capture/asset_commit.hpp"

#include <chrono>

#include "capture_protocol/session.hpp"
#include "platform/durable.hpp"
#include "platform/png.hpp"

namespace velotra_desktop_lib::smart_capture {
namespace {

namespace cp = capture_protocol;
using namespace std::chrono_literals;

// With a clock that moves only on sleeps, an unchanging picture is taken after three pauses, at
// 300 ms, since 200 ms is still short of this.
constexpr auto kStableFor = 250ms;
// Measured from entry, so on such a clock a picture that keeps changing is taken after fifteen
// pauses.
constexpr auto kSettleAtMost = 1500ms;
constexpr auto kSettlePause = 100ms;

class RealClock final : public EngineClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::steady_clock::duration d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

std::shared_ptr<EngineClock> real_clock() {
  static const auto clock = std::make_shared<RealClock>();
  return clock;
}

platform::Sha256Digest frame_signature(std::span<const std::uint8_t> pixels) {
  auto digest = platform::sha256(pixels);
  // A failed hash yields a default digest, so two frames whose hashing both fail count as the same
  // picture.
  return digest ? *digest : platform::Sha256Digest{};
}

void remember_sensitive_target(std::vector<capture_macos::SemanticTarget>& remembered,
                               capture_macos::SemanticTarget target) {
  for (auto& entry : remembered) {
    const bool same_label = target.label && entry.label && *entry.label == *target.label;
    const bool same_bounds = target.bounds && entry.bounds && entry.bounds->x == target.bounds->x &&
                             entry.bounds->y == target.bounds->y && entry.bounds->width == target.bounds->width &&
                             entry.bounds->height == target.bounds->height;
    // Either match alone is enough, and only the first matching entry is replaced; a label or
    // bounds missing on either side never matches.
    if (same_label || same_bounds) {
      entry = std::move(target);
      return;
    }
  }
  remembered.push_back(std::move(target));
}

Fallible<std::string> commit_asset(const EngineContext& app, const capture_macos::MacCaptureSelection& selection,
                                   SessionData& data, const std::optional<capture_macos::SemanticTarget>& target) {
  EngineClock& clock = *app.clock;
  // Taken before the first capture, so the 1.5 s cap includes it.
  const auto started = clock.now();
  auto frame = selection.capture_frame();
  if (!frame) return base::fail(SmartCaptureFailure::capture(frame.error()));

  // Settle: wait until the picture has not changed for a while, or give up and take the
  // latest one.
  auto signature = frame_signature(frame->pixels);
  auto stable_since = clock.now();
  for (;;) {
    const auto now = clock.now();
    if (now - stable_since >= kStableFor || now - started >= kSettleAtMost) break;
    clock.sleep_for(kSettlePause);
    auto next = selection.capture_frame();
    if (!next) return base::fail(SmartCaptureFailure::capture(next.error()));
    const auto next_signature = frame_signature(next->pixels);
    if (next_signature != signature) {
      signature = next_signature;
      stable_since = clock.now();
    }
    // The newest capture is always kept, even when unchanged, so the saved frame is the latest
    // one.
    frame = std::move(next);
  }

  // A copy: the current target joins this commit's mask list but not the session's remembered
  // list.
  std::vector<capture_macos::SemanticTarget> to_mask = data.remembered_sensitive_targets;
  if (target && target->sensitive) remember_sensitive_target(to_mask, *target);
  const std::uint64_t masked = selection.mask_sensitive_targets(*frame, to_mask);

  // Numbered by the current asset count, which grows only at the end of a successful commit.
  cp::NativeAsset asset = cp::numbered_png_asset(data.assets.size());
  const std::filesystem::path final_path = data.directory / asset.file_path;

  platform::FileSystem& fs = *app.files;
  auto png = platform::encode_png(frame->pixels, frame->width, frame->height);
  if (!png) return base::fail(SmartCaptureFailure::io(std::move(png.error())));
  if (auto written = with_io_failure(platform::atomic_write(fs, final_path, *png)); !written) {
    return base::fail(std::move(written.error()));
  }
  // Hashed from the written file rather than from the encoded buffer.
  auto digest = smart_capture::sha256_file(fs, final_path);
  if (!digest) return base::fail(std::move(digest.error()));
  auto captured_at = timestamp();
  if (!captured_at) return base::fail(std::move(captured_at.error()));

  asset.width = frame->width;
  asset.height = frame->height;
  asset.sha256 = std::move(*digest);
  asset.captured_at = std::move(*captured_at);
  asset.producer = cp::NativeProducer::MacosScreencapturekit;
  const auto& m = frame->metadata;
  asset.capture = cp::NativeCaptureMetadata{m.target_kind,       m.source_bounds, m.source_pixel_size,
                                            m.point_pixel_scale, m.transform,     std::uint16_t{0}};

  if (auto journaled = append_journal(fs, data.journal_path, AssetCommitted{asset, masked}); !journaled) {
    return base::fail(std::move(journaled.error()));
  }
  data.last_commit_at = clock.now();
  std::string id = asset.id;
  data.assets.push_back(std::move(asset));
  return id;
}

}  // namespace velotra_desktop_lib::smart_capture
