#include "smart_capture/worker.hpp"

#include <cmath>
#include <utility>

namespace velotra_desktop_lib::smart_capture {
namespace {

namespace cp = capture_protocol;
using capture_domain::Interaction;
using capture_domain::InteractionBatch;

constexpr std::uint64_t kProbeEveryMs = 1000;
constexpr std::uint64_t kAttachWindowMs = 200;
constexpr std::uint64_t kNativeWaitMs = 200;
constexpr std::uint64_t kViewportPairMs = 500;
using capture_domain::kKindClick;
using capture_domain::kKindInput;
using capture_domain::kKindManual;

std::uint64_t abs_diff(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// A comparison with NaN fails, as it must.
bool within(double a, double b, double tolerance) { return std::fabs(a - b) <= tolerance; }

}  // namespace

bool companion_attaches(const InteractionBatch& batch, std::uint64_t received_ms,
                        const cp::CompanionSemanticEvent& event) {
  const auto kind = cp::interaction_kind(event.event_type);
  return kind == batch.kind && abs_diff(received_ms, batch.last_ms) <= kAttachWindowMs;
}

ViewportOffset default_viewport_offset(const cp::CompanionWindowGeometry& w) {
  const double x = std::fmax((w.outer_width - w.inner_width) * 0.5, 0);
  const double y = std::fmax((w.outer_height - w.inner_height) - x, 0);
  return {x, y};
}

capture_macos::Point client_point_on_screen(const cp::CompanionWindowGeometry& w, const cp::CompanionPoint& p,
                                            const std::optional<ViewportOffset>& offset) {
  const ViewportOffset o = offset ? *offset : default_viewport_offset(w);
  return {p.x + (w.screen_x + o.x), p.y + (w.screen_y + o.y)};
}

std::optional<ViewportOffset> measured_viewport_offset(const cp::CompanionWindowGeometry& w, double dx, double dy) {
  if (!std::isfinite(dx) || !std::isfinite(dy)) return std::nullopt;
  if (dx < 0 || dx > w.outer_width - w.inner_width + 2) return std::nullopt;
  if (dy < 0 || dy > w.outer_height - w.inner_height + 2) return std::nullopt;
  return ViewportOffset{dx, dy};
}

CompanionBacklog::CompanionBacklog(std::function<void()> give_memory_back)
    : give_memory_back_(std::move(give_memory_back)) {}

bool CompanionBacklog::take() {
  std::size_t now = queued_.load();
  do {
    if (now >= kBound) {
      refused_.fetch_add(1);
      return false;
    }
  } while (!queued_.compare_exchange_weak(now, now + 1));
  if (now + 1 >= kBurst) burst_.store(true);
  return true;
}

void CompanionBacklog::release() {
  if (queued_.fetch_sub(1) == 1 && burst_.exchange(false) && give_memory_back_) give_memory_back_();
}

WorkerCore::WorkerCore(WorkerEnvironment& env, std::function<std::uint64_t()> now_ms)
    : env_(env), now_ms_(std::move(now_ms)), last_probe_ms_(now_ms_()) {}

WorkerCore::Next WorkerCore::commit_batch(const InteractionBatch& batch) {
  std::optional<TimedEvent> pending = std::exchange(pending_companion_, std::nullopt);
  std::optional<cp::CompanionSemanticEvent> event;
  if (pending && companion_attaches(batch, pending->received_ms, pending->event)) {
    event = std::move(pending->event);
  }
  return env_.commit(batch, std::move(event), viewport_offset_) ? Next::Continue : Next::End;
}

WorkerCore::Next WorkerCore::commit_taken_pending() {
  if (auto batch = batcher_.take_pending()) return commit_batch(*batch);
  return Next::Continue;
}

WorkerCore::Next WorkerCore::before_receive() {
  const std::uint64_t now = now_ms_();
  if (since(now, last_probe_ms_) < kProbeEveryMs) return Next::Continue;
  auto geometry = env_.metadata();
  if (!geometry) {
    env_.mark_failed(SmartCaptureFailure::capture(geometry.error()));
    return Next::End;
  }
  last_probe_ms_ = now;
  return Next::Continue;
}

WorkerCore::Next WorkerCore::on_timeout() {
  const auto& pending = batcher_.pending();
  if (!pending) return Next::Continue;
  const std::uint64_t now = now_ms_();
  const bool idle = since(now, pending->last_ms) >= batcher_.idle_ms_for(pending->kind);
  const bool too_long = since(now, pending->start_ms) >= batcher_.policy().max_span_ms;
  if (idle || pending->commit_now || too_long) return commit_taken_pending();
  return Next::Continue;
}

void WorkerCore::on_stop() { (void)commit_taken_pending(); }

WorkerCore::Next WorkerCore::on_message(WorkerMessage&& message) {
  if (auto* input = std::get_if<InputMessage>(&message)) return on_input(*input);
  if (auto* companion = std::get_if<CompanionMessage>(&message)) {
    if (!companion->event) return Next::Continue;
    return on_companion(std::move(*companion->event));
  }
  if (std::holds_alternative<ManualStepMessage>(message)) return on_manual_step();
  on_stop();
  return Next::End;
}

WorkerCore::Next WorkerCore::on_manual_step() {
  if (commit_taken_pending() == Next::End) return Next::End;
  auto geometry = env_.metadata();
  if (!geometry) {
    env_.mark_failed(SmartCaptureFailure::capture(geometry.error()));
    return Next::End;
  }
  const auto& b = geometry->source_bounds;
  const std::uint64_t start = now_ms_();
  const std::uint64_t last = now_ms_();
  const InteractionBatch batch{start, last, b.x + b.width * 0.5, b.y + b.height * 0.5, kKindManual, true};
  // The pending companion event waits for the batch it describes.
  return env_.commit(batch, std::nullopt, viewport_offset_) ? Next::Continue : Next::End;
}

WorkerCore::Next WorkerCore::on_input(const InputMessage& input) {
  const bool suspended = env_.input_suspended();
  double x = input.x;
  double y = input.y;
  std::optional<capture_macos::SemanticTarget> target;
  if (input.kind == kKindInput) {
    target = env_.focused_semantic_target();
    if (target && target->bounds) {
      x = target->bounds->x + target->bounds->width * 0.5;
      y = target->bounds->y + target->bounds->height * 0.5;
    }
  } else {
    target = env_.semantic_target_at(x, y);
  }
  if (suspended || !env_.contains_global_point(x, y) || !env_.accepts_interaction_target(target)) {
    return Next::Continue;
  }
  if (input.switch_shortcut) return commit_taken_pending();

  const std::uint64_t now = now_ms_();
  last_native_input_ = NativeInput{now, input.kind};
  if (input.kind == kKindClick) {
    last_native_click_ = NativeClick{now, x, y};
    std::optional<TimedEvent> viewport = std::exchange(pending_viewport_, std::nullopt);
    if (viewport && abs_diff(viewport->received_ms, now) <= kViewportPairMs) {
      // This click only served to locate the page: it is not a step.
      learn_offset(x, y, viewport->event);
      return Next::Continue;
    }
  }
  if (auto flushed = batcher_.ingest(Interaction{now, x, y, input.kind, input.commit_now})) {
    return commit_batch(*flushed);
  }
  return Next::Continue;
}

void WorkerCore::learn_offset(double click_x, double click_y, const cp::CompanionSemanticEvent& viewport) {
  if (!viewport.client_point) return;
  const auto& w = viewport.window_geometry;
  const double dx = (click_x - w.screen_x) - viewport.client_point->x;
  const double dy = (click_y - w.screen_y) - viewport.client_point->y;
  if (auto offset = measured_viewport_offset(w, dx, dy)) viewport_offset_ = offset;
}

WorkerCore::Next WorkerCore::on_companion(cp::CompanionSemanticEvent event) {
  auto geometry = env_.metadata();
  if (!geometry) return Next::Continue;
  const auto& b = geometry->source_bounds;
  const auto& w = event.window_geometry;
  if (!within(b.x, w.screen_x, 32) || !within(b.y, w.screen_y, 32) || !within(b.width, w.outer_width, 64) ||
      !within(b.height, w.outer_height, 64)) {
    return Next::Continue;
  }
  const std::uint64_t now = now_ms_();

  if (event.event_type == cp::CompanionSemanticEventType::Viewport) {
    if (last_native_click_ && abs_diff(last_native_click_->at_ms, now) <= kViewportPairMs) {
      learn_offset(last_native_click_->x, last_native_click_->y, event);
      // The click that located the page is not a step of its own.
      if (batcher_.pending() && batcher_.pending()->kind == kKindClick) (void)batcher_.take_pending();
    } else {
      pending_viewport_ = TimedEvent{now, std::move(event)};
    }
    return Next::Continue;
  }

  if (!event.client_point) return Next::Continue;
  const capture_macos::Point p = client_point_on_screen(w, *event.client_point, viewport_offset_);
  if (!std::isfinite(p.x) || !std::isfinite(p.y) || !env_.contains_global_point(p.x, p.y)) {
    return Next::Continue;
  }
  const capture_domain::InteractionKind kind = *cp::interaction_kind(event.event_type);  // not a viewport here
  const bool navigation = event.event_type == cp::CompanionSemanticEventType::Navigation;
  pending_companion_ = TimedEvent{now, std::move(event)};
  if (last_native_input_ && last_native_input_->kind == kind &&
      abs_diff(last_native_input_->at_ms, now) <= kNativeWaitMs) {
    return Next::Continue;  // it describes the native batch still pending
  }
  if (auto flushed = batcher_.ingest(Interaction{now, p.x, p.y, kind, navigation})) {
    return commit_batch(*flushed);
  }
  return Next::Continue;
}

void run_worker(WorkerEnvironment& env, WorkerReceiver& receiver) {
  const auto start = std::chrono::steady_clock::now();
  WorkerCore core(env, [start] {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  });
  for (;;) {
    if (core.before_receive() == WorkerCore::Next::End) return;
    std::optional<WorkerMessage> message;
    switch (receiver.recv_for(kWorkerReceiveTimeout, message)) {
      case base::RecvStatus::Timeout:
        if (core.on_timeout() == WorkerCore::Next::End) return;
        break;
      case base::RecvStatus::Closed: core.on_stop(); return;
      case base::RecvStatus::Message:
        if (core.on_message(std::move(*message)) == WorkerCore::Next::End) return;
        break;
    }
  }
}

}  // namespace velotra_desktop_lib::smart_capture
