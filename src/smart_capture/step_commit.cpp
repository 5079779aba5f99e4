/*
 * Turns a finished input batch from the capture worker into a recorded step. The target comes from
 * accessibility or from the worker's earlier read. It is then merged with any companion page
 * event, which can also teach where the page sits inside its window. Under the session lock, a
 * commit waits out the spacing and saves a new asset. It maps the step point and target rectangle
 * onto the canvas and journals the step, and only then appends it. Any failure on that path marks
 * the session failed. The resulting snapshot is emitted after the lock is released.
 * SessionWorkerEnvironment exposes this commit and the selection to the worker.
 */
#include "smart_capture/step_commit.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/utf8.hpp"
#include "smart_capture/asset_commit.hpp"
#include "smart_capture/files.hpp"

namespace velotra_desktop_lib::smart_capture {
namespace {

namespace cp = capture_protocol;
using capture_macos::Point;
using capture_macos::Rect;
using capture_macos::SemanticTarget;

// This is the minimum gap between commits, measured from last_commit_at. A commit arriving sooner
// sleeps out the rest while holding the session lock. Example: 250 ms after the last commit, it
// sleeps 350 ms.
constexpr auto kCommitSpacing = std::chrono::milliseconds(600);
using capture_domain::kKindInput;

// fmax returns the other argument when one is NaN, so a NaN v comes out as lo.
double clamp(double v, double lo, double hi) { return std::fmin(std::fmax(v, lo), hi); }

// The full failure path of a commit, the session lock still held by the caller.
SmartCaptureSnapshot fail_locked(const EngineContext& app, SessionData& data, SmartCaptureFailure failure,
                                 capture_domain::TargetKind kind) {
  // The caller still holds the lock and emits the returned snapshot after releasing it.
  mark_failed_locked(*app.files, data, std::move(failure));
  return snapshot_data(data, kind);
}

}  // namespace

SemanticTarget companion_effective_target(const std::optional<SemanticTarget>& native,
                                          const cp::CompanionSemanticEvent& event,
                                          std::optional<ViewportOffset>& viewport_offset) {
  const auto& w = event.window_geometry;
  const bool is_input = event.event_type == cp::CompanionSemanticEventType::Input;
  // An offset is learnt only from a typed-into element whose native screen bounds and page
  // rectangle are both known.
  if (native && native->bounds && is_input && event.target_rect) {
    // Example: native x 500, window screen_x 100 and page rect x 320 give dx 80, the page's
    // horizontal distance from the window origin.
    const double dx = (native->bounds->x - w.screen_x) - event.target_rect->x;
    const double dy = (native->bounds->y - w.screen_y) - event.target_rect->y;
    // If measured_viewport_offset rejects the measurement, the earlier offset stays.
    if (auto learnt = measured_viewport_offset(w, dx, dy)) viewport_offset = learnt;
  }
  // With nothing learnt, a default derived from the window geometry is used.
  const ViewportOffset offset = viewport_offset ? *viewport_offset : default_viewport_offset(w);

  std::optional<Rect> bounds;
  if (event.target_rect) {
    const auto& r = *event.target_rect;
    // The page rectangle is moved to screen coordinates by adding the window origin and the
    // offset. Its size is unchanged.
    const Rect mapped{(w.screen_x + offset.x) + r.x, (w.screen_y + offset.y) + r.y, r.width, r.height};
    // The mapped rectangle is used for non-input events, or once an offset is known, including one
    // learnt just above. Typing with only the default offset needs the checks below.
    if (!is_input || viewport_offset) {
      bounds = mapped;
    } else {
      const bool native_agrees = [&] {
        if (!native || !native->bounds) return false;
        const auto& nb = *native->bounds;
        if (!std::isfinite(nb.width) || !std::isfinite(nb.height)) return false;
        // Native bounds agree when each side is between half and double the page size. Page sizes
        // below 1 count as 1. Example: page width 200 with native 350 gives 1.75, which is
        // accepted, but 450 gives 2.25, which is rejected.
        const double rw = nb.width / std::fmax(r.width, 1);
        const double rh = nb.height / std::fmax(r.height, 1);
        return rw >= 0.5 && rw <= 2.0 && rh >= 0.5 && rh <= 2.0;
      }();
      // The order is: agreeing native bounds, then the widened rectangle for a sensitive field,
      // then the mapped one. The widening adds outer minus inner size, never negative. Example:
      // outer height 900 and inner 780 add 120.
      if (native_agrees) {
        bounds = native->bounds;
      } else if (event.sensitive) {
        // Unsure where the page sits: cover the field wherever the window chrome may put it.
        bounds = Rect{w.screen_x + r.x, w.screen_y + r.y, r.width + std::fmax(w.outer_width - w.inner_width, 0),
                      r.height + std::fmax(w.outer_height - w.inner_height, 0)};
      } else {
        bounds = mapped;
      }
    }
  }

  SemanticTarget target;
  target.bounds = bounds;
  target.role = event.role;
  // Subrole and process id can only come from the native element. Role and sensitivity always come
  // from the page event.
  if (native) target.subrole = native->subrole;
  // Label order: the page's accessible name, then its label, then the native label.
  if (event.accessible_name) {
    target.label = event.accessible_name;
  } else if (event.label) {
    target.label = event.label;
  } else if (native) {
    target.label = native->label;
  }
  if (native) target.process_id = native->process_id;
  target.sensitive = event.sensitive;
  return target;
}

Point step_point(const capture_domain::InteractionBatch& batch, const std::optional<cp::CompanionSemanticEvent>& event,
                 const std::optional<ViewportOffset>& viewport_offset, const std::optional<SemanticTarget>& target) {
  Point p{batch.x, batch.y};
  // The page point replaces the batch point only when both of its coordinates are finite.
  if (event && event->client_point) {
    const Point page = client_point_on_screen(event->window_geometry, *event->client_point, viewport_offset);
    if (std::isfinite(page.x) && std::isfinite(page.y)) p = page;
  }
  if (target && target->bounds) {
    const auto& b = *target->bounds;
    const bool outside = p.x < b.x || p.y < b.y || p.x > b.x + b.width || p.y > b.y + b.height;
    // Example: bounds x 100, width 40, y 200, height 20 give the centre (120, 210). An input batch
    // always gets the centre.
    if (outside || batch.kind == kKindInput) p = {b.x + b.width * 0.5, b.y + b.height * 0.5};
  }
  return p;
}

std::string step_label(const std::optional<SemanticTarget>& target, std::uint8_t kind) {
  // Pages fill empty controls with &nbsp; and wide spaces: those labels are blank too.
  if (target && target->label && !base::is_blank(*target->label)) return *target->label;
  switch (kind) {
    case capture_domain::kKindClick: return "Click";
    case capture_domain::kKindInput: return "Input";
    case capture_domain::kKindScroll: return "Scroll";
    case capture_domain::kKindNavigation: return "Navigation";
    // Unknown kinds get this generic label.
    default: return "Manual step";
  }
}

base::Result<cp::NativeRect, capture_macos::MacCaptureError> map_semantic_rect(
    const capture_macos::MacCaptureSelection& selection, const Rect& rect) {
  // The two corners are mapped separately. The rectangle is rebuilt from their minimum and
  // absolute difference, so a flipped axis still gives a positive size of at least 1.
  auto a = selection.map_global_point(rect.x, rect.y);
  // If either corner fails to map, the whole rectangle fails.
  if (!a) return base::fail(a.error());
  auto b = selection.map_global_point(rect.x + rect.width, rect.y + rect.height);
  if (!b) return base::fail(b.error());
  return cp::NativeRect{std::fmin(a->x, b->x), std::fmin(a->y, b->y), std::fmax(std::fabs(b->x - a->x), 1),
                        std::fmax(std::fabs(b->y - a->y), 1)};
}

std::optional<cp::NativeRect> clip_rect_to_canvas(const cp::NativeRect& r, std::uint32_t canvas_width,
                                                  std::uint32_t canvas_height) {
  const double w = canvas_width;
  const double h = canvas_height;
  const double x1 = clamp(r.x, 0, w);
  const double y1 = clamp(r.y, 0, h);
  const double x2 = clamp(r.x + r.width, 0, w);
  const double y2 = clamp(r.y + r.height, 0, h);
  // Example: x -10, width 30 on a 100-wide canvas clips to x 0, width 20. A rectangle wholly off
  // the canvas collapses and yields nothing.
  if (x2 > x1 && y2 > y1) return cp::NativeRect{x1, y1, x2 - x1, y2 - y1};
  return std::nullopt;
}

bool commit_worker_batch(const EngineContext& app, const capture_macos::MacCaptureSelection& selection,
                         const SharedSessionData& shared, const capture_domain::InteractionBatch& batch,
                         std::optional<cp::CompanionSemanticEvent> event,
                         std::optional<ViewportOffset>& viewport_offset, std::optional<ReadTarget> read_target) {
  // The lock is taken briefly to read the flag, so the accessibility lookups below run without the
  // session lock.
  const bool accessibility = shared->lock()->accessibility_granted;
  std::optional<SemanticTarget> native;
  // Without accessibility there is no native target. Without a read from the worker, typing looks
  // up the focused element and other kinds look up the element under the batch point.
  if (accessibility && read_target) {
    native = std::move(read_target->element);
  } else if (accessibility) {
    const capture_macos::Backends& backends = selection.backends();
    native = batch.kind == kKindInput ? capture_macos::focused_semantic_target(backends)
                                      : capture_macos::semantic_target_at(backends, batch.x, batch.y);
  }
  std::optional<SemanticTarget> target = native;
  if (event) target = companion_effective_target(native, *event, viewport_offset);

  // The selection's kind tags every snapshot from this commit.
  const capture_domain::TargetKind kind = selection.target_kind();
  SmartCaptureSnapshot announce;
  {
    auto data = shared->lock();
    // Batches that arrive while the session is paused, failed or suspended are dropped. Returning
    // true keeps the worker running.
    if (data->input_suspended || data->status != SmartCaptureStatus::Recording) return true;
    if (data->last_commit_at) {
      const auto elapsed = app.clock->now() - *data->last_commit_at;
      if (elapsed < kCommitSpacing) app.clock->sleep_for(kCommitSpacing - elapsed);
    }
    // Records the failure snapshot to announce and returns false, so the worker stops.
    auto fail = [&](SmartCaptureFailure failure) {
      announce = fail_locked(app, *data, std::move(failure), kind);
      return false;
    };
    bool ok = [&] {
      // Each step needs a before image, so a session without its initial screenshot cannot commit.
      if (data->assets.empty()) {
        return fail(SmartCaptureFailure::invalid_state("초기 screenshot이 없습니다."));
      }
      // The current last asset becomes the before image. commit_asset adds the after image and
      // returns its id.
      const std::string before = data->assets.back().id;
      if (target && target->sensitive) remember_sensitive_target(data->remembered_sensitive_targets, *target);
      auto after = commit_asset(app, selection, *data, target);
      if (!after) return fail(std::move(after.error()));

      const Point p = step_point(batch, event, viewport_offset, target);
      auto canvas_point = selection.map_global_point(p.x, p.y);
      if (!canvas_point) return fail(SmartCaptureFailure::capture(canvas_point.error()));

      const double cw = data->header.canvas.width;
      const double ch = data->header.canvas.height;
      cp::NativeStep step;
      // The index is the count before the push, so indices run 0, 1, 2 in commit order.
      const std::size_t index = data->steps.size();
      step.id = cp::native_step_id(index);
      step.index = static_cast<std::uint32_t>(index);
      step.step_type = cp::step_type(batch.kind);
      step.before_asset_id = before;
      step.after_asset_id = *after;
      auto& t = step.trigger;
      t.occurred_at_ms = batch.last_ms;
      // Example: on a canvas 1728 wide, x 864 gives normalized 0.5, and x -5 clamps to 0 in both
      // fields.
      t.x = clamp(canvas_point->x, 0, cw);
      t.y = clamp(canvas_point->y, 0, ch);
      t.normalized_x = clamp(canvas_point->x / cw, 0, 1);
      t.normalized_y = clamp(canvas_point->y / ch, 0, 1);
      t.label = step_label(target, batch.kind);
      if (event) {
        t.selector = event->selector;
        t.url = event->url;
      }
      if (target) {
        t.accessible_name = target->label;
        t.role = target->role;
        if (target->bounds) {
          // A rectangle that fails to map is left out without failing the step. A failed step
          // point, by contrast, fails it.
          if (auto mapped = map_semantic_rect(selection, *target->bounds)) {
            t.rect = clip_rect_to_canvas(*mapped, data->header.canvas.width, data->header.canvas.height);
          }
        }
      }
      // The step is journaled before it is appended, so memory never holds a step the journal
      // lacks.
      if (auto journaled = append_journal(*app.files, data->journal_path, StepCommitted{step}); !journaled) {
        // Told like every other failure: a recording that silently stopped would look
        // like one still running.
        return fail(std::move(journaled.error()));
      }
      data->steps.push_back(std::move(step));
      announce = snapshot_data(*data, kind);
      return true;
    }();
    // Every path reaching here has set announce. Emitting happens only after the session lock is
    // dropped.
    data.unlock();
    emit_snapshot(app, announce);
    return ok;
  }
}

base::Result<capture_macos::MacCaptureMetadata, capture_macos::MacCaptureError> SessionWorkerEnvironment::metadata() {
  // The selection is measured outside the mutex. Only storing the result is locked, so
  // rests_inside never waits for a measure.
  auto measured = selection_.metadata();
  const std::lock_guard lock(measured_mutex_);
  if (measured) {
    measured_ = measured->source_bounds;
  } else {
    // A failed measure clears the stored place, so rests_inside answers false until a measure
    // succeeds.
    measured_.reset();
  }
  return measured;
}
bool SessionWorkerEnvironment::rests_inside(double x, double y) {
  const std::lock_guard lock(measured_mutex_);
  if (!measured_) return false;
  const auto& b = *measured_;
  // Points on the edges count as inside.
  return b.x <= x && x <= b.x + b.width && b.y <= y && y <= b.y + b.height;
}
bool SessionWorkerEnvironment::contains_global_point(double x, double y) {
  return selection_.contains_global_point(x, y);
}
std::optional<SemanticTarget> SessionWorkerEnvironment::semantic_target_at(double x, double y,
                                                                           capture_macos::Deadline deadline) {
  return capture_macos::semantic_target_at(selection_.backends(), x, y, deadline);
}
std::optional<SemanticTarget> SessionWorkerEnvironment::focused_semantic_target(capture_macos::Deadline deadline) {
  return capture_macos::focused_semantic_target(selection_.backends(), deadline);
}
bool SessionWorkerEnvironment::accepts_interaction_target(const std::optional<SemanticTarget>& target) {
  return selection_.accepts_interaction_target(target);
}
// Each call takes the session lock.
bool SessionWorkerEnvironment::input_suspended() { return data_->lock()->input_suspended; }
bool SessionWorkerEnvironment::commit(const capture_domain::InteractionBatch& batch,
                                      std::optional<cp::CompanionSemanticEvent> event,
                                      std::optional<ViewportOffset>& viewport_offset,
                                      std::optional<ReadTarget> target) {
  return commit_worker_batch(*app_, selection_, data_, batch, std::move(event), viewport_offset, std::move(target));
}
// The locking variant is used here, which also journals the failure and emits the snapshot.
void SessionWorkerEnvironment::mark_failed(SmartCaptureFailure failure) {
  smart_capture::mark_failed(data_, std::move(failure), *app_);
}

}  // namespace velotra_desktop_lib::smart_capture
