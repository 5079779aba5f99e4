#pragma once

#include <cstdint>
#include <optional>

namespace capture_domain {

// What a batch is made of, and so the type of the step it becomes: each kind has the number of
// its capture_protocol::NativeStepType, whose words are what a manifest carries. Unscoped, as
// the companion's event types and the tests compare kinds by that number.
enum InteractionKind : std::uint8_t {
  kKindClick = 0,
  kKindInput = 1,
  kKindScroll = 2,
  kKindNavigation = 3,
  kKindManual = 4,
};

struct Interaction {
  std::uint64_t at_ms = 0;
  double x = 0;
  double y = 0;
  InteractionKind kind = kKindClick;
  bool commit_now = false;
};

struct InteractionBatch {
  std::uint64_t start_ms = 0;
  std::uint64_t last_ms = 0;
  double x = 0;
  double y = 0;
  InteractionKind kind = kKindClick;
  bool commit_now = false;
  friend bool operator==(const InteractionBatch&, const InteractionBatch&) = default;
};

struct BatchingPolicy {
  std::uint64_t max_span_ms = 1500;
  std::uint64_t input_idle_ms = 800;
  std::uint64_t scroll_idle_ms = 400;
  std::uint64_t click_idle_ms = 250;
};

// Folds consecutive interactions of one kind into one step candidate.
class InteractionBatcher {
 public:
  explicit InteractionBatcher(BatchingPolicy policy = {}) : policy_(policy) {}

  // Nothing when `interaction` joined the pending batch or was the first one; otherwise
  // the previous pending batch, which nothing can join any more.
  std::optional<InteractionBatch> ingest(const Interaction& interaction);

  [[nodiscard]] const std::optional<InteractionBatch>& pending() const { return pending_; }
  std::optional<InteractionBatch> take_pending();
  [[nodiscard]] const BatchingPolicy& policy() const { return policy_; }

  // Whether an interaction at `at_ms` is still within `batch`'s span, so that it may join:
  // at most max_span_ms after the batch's first one. The worker asks it too, of an input that
  // waited behind a commit, so that waiting never changes which batch an input is in.
  [[nodiscard]] bool within_span(const InteractionBatch& batch, std::uint64_t at_ms) const;

  // How long a pending batch of `kind` must stay quiet before it counts as settled.
  [[nodiscard]] std::uint64_t idle_ms_for(InteractionKind kind) const;

 private:
  BatchingPolicy policy_;
  std::optional<InteractionBatch> pending_;
};

}  // namespace capture_domain
