/*
 * Keeps at most one pending batch. ingest either extends that batch with a like interaction or
 * puts a fresh batch in its place and returns the old one, so each batch leaves once, through
 * ingest or take_pending.
 */
#include "capture_domain/interaction_batcher.hpp"

#include <utility>

namespace capture_domain {

std::optional<InteractionBatch> InteractionBatcher::ingest(const Interaction& in) {
  std::optional<InteractionBatch> taken = std::exchange(pending_, std::nullopt);
  // Comparing against last_ms, not start_ms, means an interaction earlier than the batch's latest
  // one always ends the batch. The new batch then starts at that earlier time.
  if (taken && taken->kind == in.kind && in.at_ms >= taken->last_ms && within_span(*taken, in.at_ms)) {
    taken->last_ms = in.at_ms;
    taken->x = in.x;
    taken->y = in.y;
    taken->commit_now = taken->commit_now || in.commit_now;
    pending_ = taken;
    return std::nullopt;
  }
  pending_ = InteractionBatch{in.at_ms, in.at_ms, in.x, in.y, in.kind, in.commit_now};
  return taken;
}

bool InteractionBatcher::within_span(const InteractionBatch& batch, std::uint64_t at_ms) const {
  // The span is clamped to 0 when at_ms precedes the start, so the subtraction never wraps; the
  // worker calls this function directly, outside ingest's ordering check.
  const std::uint64_t span = at_ms >= batch.start_ms ? at_ms - batch.start_ms : 0;
  return span <= policy_.max_span_ms;
}

std::optional<InteractionBatch> InteractionBatcher::take_pending() { return std::exchange(pending_, std::nullopt); }

std::uint64_t InteractionBatcher::idle_ms_for(InteractionKind kind) const {
  switch (kind) {
    case kKindInput: return policy_.input_idle_ms;
    case kKindScroll: return policy_.scroll_idle_ms;
    // Navigation, manual and any other kind all share the click idle time.
    default: return policy_.click_idle_ms;
  }
}

}  // namespace capture_domain
