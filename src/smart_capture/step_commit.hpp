#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "capture_domain/interaction_batcher.hpp"
#include "capture_macos/accessibility.hpp"
#include "capture_macos/selection.hpp"
#include "capture_protocol/companion.hpp"
#include "capture_protocol/manifest.hpp"
#include "smart_capture/session.hpp"
#include "smart_capture/worker.hpp"

namespace velotra_desktop_lib::smart_capture {

// Turns a finished batch into a step. True: the worker goes on (a step was recorded, or
// the batch dropped because the recording is not running). False: the recording has just
// failed and the worker must end. `read_target` is what the batch was pressed on, read when
// it happened, even when that read found nothing; only a batch that was never read (a page
// event's own) is looked up now, when what was pressed may have closed or moved.
bool commit_worker_batch(const EngineContext& app, const capture_macos::MacCaptureSelection& selection,
                         const SharedSessionData& data, const capture_domain::InteractionBatch& batch,
                         std::optional<capture_protocol::CompanionSemanticEvent> event,
                         std::optional<ViewportOffset>& viewport_offset, std::optional<ReadTarget> read_target);

// The target a companion event describes, refined with the native one; may learn a new
// viewport offset from a typed-into element.
capture_macos::SemanticTarget companion_effective_target(const std::optional<capture_macos::SemanticTarget>& native,
                                                         const capture_protocol::CompanionSemanticEvent& event,
                                                         std::optional<ViewportOffset>& viewport_offset);

// The step's point in global points: the page point or the batch's, moved to the target's
// centre when it falls outside it or the step is typing.
capture_macos::Point step_point(const capture_domain::InteractionBatch& batch,
                                const std::optional<capture_protocol::CompanionSemanticEvent>& event,
                                const std::optional<ViewportOffset>& viewport_offset,
                                const std::optional<capture_macos::SemanticTarget>& target);

// The target's label unless it is blank, else the kind's own word.
std::string step_label(const std::optional<capture_macos::SemanticTarget>& target, std::uint8_t kind);

base::Result<capture_protocol::NativeRect, capture_macos::MacCaptureError> map_semantic_rect(
    const capture_macos::MacCaptureSelection& selection, const capture_macos::Rect& rect);

std::optional<capture_protocol::NativeRect> clip_rect_to_canvas(const capture_protocol::NativeRect& rect,
                                                                std::uint32_t canvas_width,
                                                                std::uint32_t canvas_height);

// The worker's world: the session and its selection.
class SessionWorkerEnvironment final : public WorkerEnvironment {
 public:
  SessionWorkerEnvironment(std::shared_ptr<const EngineContext> app, capture_macos::MacCaptureSelection selection,
                           SharedSessionData data)
      : app_(std::move(app)), selection_(std::move(selection)), data_(std::move(data)) {}

  base::Result<capture_macos::MacCaptureMetadata, capture_macos::MacCaptureError> metadata() override;
  bool contains_global_point(double x, double y) override;
  std::optional<capture_macos::SemanticTarget> semantic_target_at(double x, double y,
                                                                  capture_macos::Deadline deadline) override;
  std::optional<capture_macos::SemanticTarget> focused_semantic_target(capture_macos::Deadline deadline) override;
  bool accepts_interaction_target(const std::optional<capture_macos::SemanticTarget>& target) override;
  bool rests_inside(double x, double y) override;
  bool input_suspended() override;
  bool commit(const capture_domain::InteractionBatch& batch,
              std::optional<capture_protocol::CompanionSemanticEvent> event,
              std::optional<ViewportOffset>& viewport_offset, std::optional<ReadTarget> target) override;
  void mark_failed(SmartCaptureFailure failure) override;

 private:
  std::shared_ptr<const EngineContext> app_;
  capture_macos::MacCaptureSelection selection_;
  SharedSessionData data_;
  // The recorded window's place at the last measure (the worker's probe, once a second).
  std::mutex measured_mutex_;
  std::optional<capture_domain::SourceBoundsPoints> measured_;
};

}  // namespace velotra_desktop_lib::smart_capture
