#include "smart_capture/worker.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "base/thread.hpp"
#include "capture_macos/timeouts.hpp"

namespace velotra_desktop_lib::smart_capture {
namespace {

namespace cp = capture_protocol;
using capture_domain::Interaction;
using capture_domain::InteractionBatch;
using capture_macos::SemanticTarget;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kProbeEveryMs = 1000;
constexpr auto kWorkerLookup = capture_macos::timeouts::kAccessibilityLookup;
constexpr std::uint64_t kAttachWindowMs = 200;
constexpr std::uint64_t kNativeWaitMs = 200;
constexpr std::uint64_t kViewportPairMs = 500;
// Presses this close are at one place: a toolkit's double-click distance.
constexpr double kOnePlace = 5;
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

WorkerCore::WorkerCore(WorkerEnvironment& env, std::function<std::uint64_t()> now_ms,
                       std::chrono::steady_clock::time_point origin)
    : env_(env), now_ms_(std::move(now_ms)), origin_(origin), last_probe_ms_(now_ms_()) {}

WorkerCore::Next WorkerCore::commit_batch(const InteractionBatch& batch, std::optional<ReadTarget> target) {
  std::optional<TimedEvent> pending = std::exchange(pending_companion_, std::nullopt);
  std::optional<cp::CompanionSemanticEvent> event;
  if (pending && companion_attaches(batch, pending->received_ms, pending->event)) {
    event = std::move(pending->event);
  }
  return env_.commit(batch, std::move(event), viewport_offset_, std::move(target)) ? Next::Continue : Next::End;
}

std::optional<InteractionBatch> WorkerCore::take_pending() {
  pending_target_ = {};
  return batcher_.take_pending();
}

WorkerCore::Next WorkerCore::commit_taken_pending() {
  std::optional<ReadTarget> target = std::move(pending_target_.read);
  if (auto batch = take_pending()) return commit_batch(*batch, std::move(target));
  return Next::Continue;
}

WorkerCore::Next WorkerCore::offer(const Interaction& interaction, std::optional<ReadTarget> target) {
  const bool joins = batcher_.pending().has_value();
  auto flushed = batcher_.ingest(interaction);
  if (joins && !flushed) {
    join_target(interaction, std::move(target));
    return Next::Continue;
  }
  // It began a batch.
  std::optional<ReadTarget> flushed_target =
      std::exchange(pending_target_, PendingTarget{std::move(target), interaction.x, interaction.y}).read;
  if (flushed) return commit_batch(*flushed, std::move(flushed_target));
  return Next::Continue;
}

void WorkerCore::join_target(const Interaction& in, std::optional<ReadTarget> target) {
  PendingTarget& pending = pending_target_;
  const bool found = pending.read && pending.read->element;
  const bool one_place = std::fabs(in.x - pending.x) <= kOnePlace && std::fabs(in.y - pending.y) <= kOnePlace;
  if (in.kind == kKindClick && !one_place) {
    // The batch is at this click's place now, and on what this click was on.
    pending = PendingTarget{std::move(target), in.x, in.y};
    return;
  }
  // What was never read (a page event's share of the batch) leaves the read in place.
  if (!target) return;
  if (in.kind == kKindClick && found) {
    // Clicks at one place are on what the first of them was on: the second press of a double
    // click may land on what the first opened.
    return;
  }
  if (in.kind == kKindInput && found && !target->element) {
    // Typing goes on in one element: the Return that closed its window leaves it named.
    return;
  }
  pending.read = std::move(target);
}

bool WorkerCore::pending_settled_at(std::uint64_t at_ms, std::uint64_t commit_now_after_ms) const {
  const auto& pending = batcher_.pending();
  if (!pending) return false;
  const bool idle = since(at_ms, pending->last_ms) >= batcher_.idle_ms_for(pending->kind);
  const bool commit_now = pending->commit_now && since(at_ms, pending->last_ms) >= commit_now_after_ms;
  return idle || commit_now;
}

WorkerCore::Next WorkerCore::settle_pending_before(std::uint64_t at_ms) {
  // Had the worker been free (not committing) when this happened, its periodic check would
  // have finished the pending batch by then; a commit_now batch waits for one receive
  // time-out, as it would for that check. Whether the span is over is the batcher's to say,
  // as it says for an input taken at once: a free worker takes an input that comes rather
  // than time out.
  const auto check = static_cast<std::uint64_t>(kWorkerReceiveTimeout.count());
  const auto& pending = batcher_.pending();
  if (!pending) return Next::Continue;
  if (pending_settled_at(at_ms, check) || !batcher_.within_span(*pending, at_ms)) return commit_taken_pending();
  return Next::Continue;
}

std::uint64_t WorkerCore::time_of(const std::optional<std::chrono::steady_clock::time_point>& at) {
  const std::uint64_t now = now_ms_();
  if (!at) return now;
  if (*at <= origin_) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*at - origin_).count();
  return std::min(static_cast<std::uint64_t>(ms), now);
}

WorkerCore::Next WorkerCore::before_receive() {
  const std::uint64_t now = now_ms_();
  if (since(now, last_probe_ms_) < kProbeEveryMs) return Next::Continue;
  auto geometry = env_.metadata();
  if (!geometry) {
    if (capture_macos::went_unanswered(geometry.error())) return on_unanswered(now);
    env_.mark_failed(SmartCaptureFailure::capture(geometry.error()));
    return Next::End;
  }
  last_probe_ms_ = now;
  unanswered_since_ms_.reset();
  return Next::Continue;
}

WorkerCore::Next WorkerCore::on_unanswered(std::uint64_t asked_ms) {
  if (!unanswered_since_ms_) unanswered_since_ms_ = asked_ms;
  // Asked again a second after this one gave up, not on every turn of the loop.
  const std::uint64_t now = now_ms_();
  last_probe_ms_ = now;
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kDisplayUnansweredLimit);
  if (since(now, *unanswered_since_ms_) < static_cast<std::uint64_t>(limit.count())) return Next::Continue;
  env_.mark_failed(SmartCaptureFailure::capture(capture_macos::MacCaptureError::failed(
      "the display did not answer for " + std::to_string(kDisplayUnansweredLimit.count()) + " s")));
  return Next::End;
}

std::chrono::milliseconds WorkerCore::receive_wait() const {
  if (batcher_.pending()) return kWorkerReceiveTimeout;
  const std::uint64_t probed = since(now_ms_(), last_probe_ms_);
  // One more: the clock counts whole milliseconds, and a wait that ends a fraction short of
  // the probe would take a second turn for it.
  return std::chrono::milliseconds(kProbeEveryMs - std::min(probed, kProbeEveryMs) + 1);
}

WorkerCore::Next WorkerCore::on_timeout() {
  const auto& pending = batcher_.pending();
  if (!pending) return Next::Continue;
  const std::uint64_t now = now_ms_();
  // Its whole span old: an input at this very time would still join, but none came.
  const bool full = since(now, pending->start_ms) >= batcher_.policy().max_span_ms;
  if (full || pending_settled_at(now, 0)) return commit_taken_pending();
  return Next::Continue;
}

void WorkerCore::on_stop() { (void)commit_taken_pending(); }

WorkerCore::Next WorkerCore::on_message(WorkerMessage&& message) {
  if (auto* input = std::get_if<InputMessage>(&message)) return on_input(*input);
  if (auto* companion = std::get_if<CompanionMessage>(&message)) {
    if (!companion->event) return Next::Continue;
    return on_companion(std::move(*companion->event), companion->sent_at);
  }
  if (std::holds_alternative<ManualStepMessage>(message)) return on_manual_step();
  on_stop();
  return Next::End;
}

WorkerCore::Next WorkerCore::on_manual_step() {
  if (commit_taken_pending() == Next::End) return Next::End;
  const std::uint64_t asked = now_ms_();
  auto geometry = env_.metadata();
  if (!geometry) {
    // No step can be taken of a target the display does not describe; it may still be there.
    if (capture_macos::went_unanswered(geometry.error())) return on_unanswered(asked);
    env_.mark_failed(SmartCaptureFailure::capture(geometry.error()));
    return Next::End;
  }
  unanswered_since_ms_.reset();
  const auto& b = geometry->source_bounds;
  const std::uint64_t start = now_ms_();
  const std::uint64_t last = now_ms_();
  const InteractionBatch batch{start, last, b.x + b.width * 0.5, b.y + b.height * 0.5, kKindManual, true};
  // The pending companion event waits for the batch it describes.
  return env_.commit(batch, std::nullopt, viewport_offset_, std::nullopt) ? Next::Continue : Next::End;
}

ReadTarget WorkerCore::target_of(const InputMessage& message) {
  if (message.target.valid() && message.target.wait_for(kTargetReadWait) == std::future_status::ready) {
    try {
      return ReadTarget{message.target.get()};
    } catch (...) {
      // The reader went before it read this one.
    }
  }
  const auto& input = message.input;
  const capture_macos::Deadline deadline = capture_macos::timeouts::deadline_in(kWorkerLookup);
  return ReadTarget{input.kind == kKindInput ? env_.focused_semantic_target(deadline)
                                             : env_.semantic_target_at(input.x, input.y, deadline)};
}

WorkerCore::Next WorkerCore::on_input(const InputMessage& message) {
  const capture_macos::Input& input = message.input;
  const bool suspended = env_.input_suspended();
  double x = input.x;
  double y = input.y;
  ReadTarget read = target_of(message);
  const std::optional<SemanticTarget>& target = read.element;
  if (input.kind == kKindInput && target && target->bounds) {
    x = target->bounds->x + target->bounds->width * 0.5;
    y = target->bounds->y + target->bounds->height * 0.5;
  }
  if (suspended || !env_.contains_global_point(x, y) || !env_.accepts_interaction_target(target)) {
    return Next::Continue;
  }
  if (input.switch_shortcut) return commit_taken_pending();

  // Timed by when it happened: it may have waited in the channel behind a commit.
  const std::uint64_t now = time_of(input.occurred_at);
  if (settle_pending_before(now) == Next::End) return Next::End;
  // The page's event of this very press may have come first: it is timed by when it arrived,
  // this by when it happened, perhaps before it. The press takes the batch the event began
  // (the event still waits to be attached to it), not a step of its own beside it.
  if (const auto& pending = batcher_.pending(); pending && !pending_target_.read && pending->kind == input.kind &&
                                                pending_companion_ &&
                                                abs_diff(pending->last_ms, now) <= kNativeWaitMs) {
    (void)take_pending();
  }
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
  return offer(Interaction{now, x, y, input.kind, input.commit_now}, std::move(read));
}

void WorkerCore::learn_offset(double click_x, double click_y, const cp::CompanionSemanticEvent& viewport) {
  if (!viewport.client_point) return;
  const auto& w = viewport.window_geometry;
  const double dx = (click_x - w.screen_x) - viewport.client_point->x;
  const double dy = (click_y - w.screen_y) - viewport.client_point->y;
  if (auto offset = measured_viewport_offset(w, dx, dy)) viewport_offset_ = offset;
}

WorkerCore::Next WorkerCore::on_companion(cp::CompanionSemanticEvent event,
                                          const std::optional<std::chrono::steady_clock::time_point>& sent_at) {
  auto geometry = env_.metadata();
  if (!geometry) return Next::Continue;
  const auto& b = geometry->source_bounds;
  const auto& w = event.window_geometry;
  if (!within(b.x, w.screen_x, 32) || !within(b.y, w.screen_y, 32) || !within(b.width, w.outer_width, 64) ||
      !within(b.height, w.outer_height, 64)) {
    return Next::Continue;
  }
  // Timed as the native inputs are, by when it came rather than when the worker got to it.
  const std::uint64_t now = time_of(sent_at);
  if (settle_pending_before(now) == Next::End) return Next::End;

  if (event.event_type == cp::CompanionSemanticEventType::Viewport) {
    if (last_native_click_ && abs_diff(last_native_click_->at_ms, now) <= kViewportPairMs) {
      learn_offset(last_native_click_->x, last_native_click_->y, event);
      // The click that located the page is not a step of its own.
      if (batcher_.pending() && batcher_.pending()->kind == kKindClick) (void)take_pending();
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
  return offer(Interaction{now, p.x, p.y, kind, navigation}, std::nullopt);
}

struct TargetReader::Reads {
  struct Read {
    capture_macos::Input input;
    std::promise<std::optional<SemanticTarget>> answer;
  };
  // What a press would be on, read while nothing happened; it holds for as long as `epoch` is
  // the current one. A read not made (the pointer outside the window) is not valid.
  struct Rested {
    std::uint64_t epoch = 0;
    TargetRead read;
    Clock::time_point started;
    capture_macos::Point at;  // the pointer's read: where
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Read> waiting;
  bool stop = false;

  std::optional<capture_macos::Point> pointer;
  Clock::time_point still_since = Clock::now();
  // Each moves on with whatever may change what a press of its kind is on: the pointer's
  // with everything the tap sees, the focus's with all but the pointer's moves and crossings.
  std::uint64_t pointer_epoch = 0;
  std::uint64_t focus_epoch = 0;
  std::optional<Rested> under_pointer;
  std::optional<Rested> focused;
  // The reader waits with no rest to come: the next activity wakes it.
  bool idle = false;

  void changed_at(Clock::time_point now, bool focus_too) {
    ++pointer_epoch;
    if (focus_too) ++focus_epoch;
    still_since = std::max(still_since, now);
    if (idle) changed.notify_all();
  }

  // The tap's times are whole milliseconds: an event within one of a read's start may have
  // come after it.
  static constexpr std::chrono::milliseconds kTapTick{1};
  // An event that happened before a read began does not make it stale, however late the tap
  // saw it (a busy machine delivers a release or a crossing well after it happened): the read
  // already saw what it left. A pointer's read must still be where the event left the pointer.
  void changed_at(Clock::time_point happened, bool focus_too, const std::optional<capture_macos::Point>& at) {
    const auto holds = [&](const std::optional<Rested>& rested, std::uint64_t epoch) {
      return rested && rested->epoch == epoch && happened + kTapTick < rested->started;
    };
    const bool pointer_holds =
        holds(under_pointer, pointer_epoch) &&
        (!at || (std::fabs(at->x - under_pointer->at.x) < 1 && std::fabs(at->y - under_pointer->at.y) < 1));
    const bool focus_holds = !focus_too || holds(focused, focus_epoch);
    changed_at(happened, focus_too);
    if (pointer_holds) under_pointer->epoch = pointer_epoch;
    if (focus_too && focus_holds) focused->epoch = focus_epoch;
  }
};

namespace {

using Reads = TargetReader::Reads;

TargetRead answer_into(std::promise<std::optional<SemanticTarget>>& answer) { return answer.get_future().share(); }

void answer_with(std::promise<std::optional<SemanticTarget>>& answer,
                 const std::function<std::optional<SemanticTarget>()>& read) {
  try {
    answer.set_value(read());
  } catch (...) {
    // Left unanswered: the worker reads it itself.
  }
}

// The reader's body: the presses' reads in the order they came, and when all is still, what
// the pointer rests on and the focus.
void read_targets(Reads& reads, WorkerEnvironment& env) {
  const auto budget = [] { return Clock::now() + TargetReader::kReadBudget; };
  std::unique_lock lock(reads.mutex);
  for (;;) {
    // Reads still waiting at the end are given up: the worker reads those itself.
    if (reads.stop) return;
    if (!reads.waiting.empty()) {
      Reads::Read read = std::move(reads.waiting.front());
      reads.waiting.pop_front();
      lock.unlock();
      const auto& input = read.input;
      answer_with(read.answer, [&] {
        return input.kind == kKindInput ? env.focused_semantic_target(budget())
                                        : env.semantic_target_at(input.x, input.y, budget());
      });
      lock.lock();
      continue;
    }
    const bool pointer_due =
        reads.pointer && (!reads.under_pointer || reads.under_pointer->epoch != reads.pointer_epoch);
    const bool focus_due = !reads.focused || reads.focused->epoch != reads.focus_epoch;
    if (!pointer_due && !focus_due) {
      reads.idle = true;
      reads.changed.wait(lock);
      reads.idle = false;
      continue;
    }
    if (const auto rested_at = reads.still_since + TargetReader::kRest; Clock::now() < rested_at) {
      reads.changed.wait_until(lock, rested_at);
      continue;
    }
    if (pointer_due) {
      const std::uint64_t epoch = reads.pointer_epoch;
      const capture_macos::Point at = *reads.pointer;
      lock.unlock();
      const bool inside = env.rests_inside(at.x, at.y);
      std::promise<std::optional<SemanticTarget>> answer;
      lock.lock();
      if (epoch != reads.pointer_epoch) continue;  // it moved on meanwhile
      reads.under_pointer = Reads::Rested{epoch, inside ? answer_into(answer) : TargetRead{}, Clock::now(), at};
      if (!inside) continue;
      lock.unlock();
      answer_with(answer, [&] { return env.semantic_target_at(at.x, at.y, budget()); });
      lock.lock();
      continue;
    }
    std::promise<std::optional<SemanticTarget>> answer;
    reads.focused = Reads::Rested{reads.focus_epoch, answer_into(answer), Clock::now(), {}};
    lock.unlock();
    answer_with(answer, [&] { return env.focused_semantic_target(budget()); });
    lock.lock();
  }
}

bool at_point(const std::optional<capture_macos::Point>& p, double x, double y) {
  return p && std::fabs(p->x - x) < 1 && std::fabs(p->y - y) < 1;
}

}  // namespace

TargetReader::TargetReader(std::shared_ptr<WorkerEnvironment> env) : reads_(std::make_shared<Reads>()) {
  auto spawned = base::spawn_named("velotra-target-reader",
                                   [reads = reads_, env = std::move(env)] { read_targets(*reads, *env); });
  // Without a reader the worker reads every target itself, as it takes each input.
  if (spawned) thread_ = std::move(*spawned);
}

TargetReader::~TargetReader() {
  stop();
  join();
}

void TargetReader::stop() {
  const std::lock_guard lock(reads_->mutex);
  reads_->stop = true;
  reads_->changed.notify_all();
}

void TargetReader::join() {
  if (thread_.joinable()) thread_.join();
}

TargetRead TargetReader::press(const capture_macos::Input& input) {
  TargetRead target;
  const std::lock_guard lock(reads_->mutex);
  if (reads_->stop || !thread_.joinable()) return target;
  const bool key = input.kind == kKindInput;
  const std::optional<Reads::Rested>& rested = key ? reads_->focused : reads_->under_pointer;
  const std::uint64_t epoch = key ? reads_->focus_epoch : reads_->pointer_epoch;
  if (rested && rested->epoch == epoch && rested->read.valid() && (key || at_point(rested->at, input.x, input.y))) {
    // Nothing happened since it began: it is what showed when this was pressed.
    target = rested->read;
  } else if (reads_->waiting.size() < kMaxWaiting) {
    Reads::Read read{input, {}};
    target = answer_into(read.answer);
    reads_->waiting.push_back(std::move(read));
    reads_->changed.notify_all();
  }
  if (!key) reads_->pointer = capture_macos::Point{input.x, input.y};
  reads_->changed_at(Clock::now(), true);
  return target;
}

void TargetReader::observe(const capture_macos::Activity& activity) {
  using What = capture_macos::Activity::What;
  const std::lock_guard lock(reads_->mutex);
  std::optional<capture_macos::Point> at;
  if (activity.what != What::Refocused) {
    if (activity.what == What::Moved && at_point(reads_->pointer, activity.x, activity.y)) return;
    at = capture_macos::Point{activity.x, activity.y};
    reads_->pointer = at;
  }
  reads_->changed_at(activity.occurred_at.value_or(Clock::now()),
                     activity.what == What::Released || activity.what == What::Refocused, at);
}

TargetReadingSink::TargetReadingSink(WorkerSender sender, std::shared_ptr<TargetReader> reader)
    : sender_(std::move(sender)), reader_(std::move(reader)) {}

TargetReadingSink::~TargetReadingSink() {
  if (reader_) reader_->stop();
}

bool TargetReadingSink::send(const capture_macos::Input& input) {
  InputMessage message{input, reader_ ? reader_->press(input) : TargetRead{}};
  return sender_.send(WorkerMessage{std::move(message)}).has_value();
}

void TargetReadingSink::observe(const capture_macos::Activity& activity) {
  if (reader_) reader_->observe(activity);
}

void run_worker(WorkerEnvironment& env, WorkerReceiver& receiver, std::chrono::steady_clock::time_point origin) {
  WorkerCore core(
      env,
      [origin] {
        const auto elapsed = std::chrono::steady_clock::now() - origin;
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
      },
      origin);
  run_worker(core, [&receiver](std::chrono::milliseconds wait, std::optional<WorkerMessage>& message) {
    return receiver.recv_for(wait, message);
  });
}

void run_worker(WorkerCore& core, const WorkerReceive& receive) {
  for (;;) {
    if (core.before_receive() == WorkerCore::Next::End) return;
    std::optional<WorkerMessage> message;
    switch (receive(core.receive_wait(), message)) {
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
