/*
 * Drives the batcher only through its public calls, checking both the batches ingest hands back
 * and the batch left pending at the end.
 */
#include "capture_domain/interaction_batcher.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace cd = capture_domain;

namespace {

constexpr cd::InteractionKind kClick = cd::kKindClick, kInput = cd::kKindInput, kScroll = cd::kKindScroll,
                              kNavigation = cd::kKindNavigation;

// The same number goes into both x and y, which is why each expected batch repeats it.
cd::Interaction at(std::uint64_t ms, cd::InteractionKind kind, double x = 0, bool commit_now = false) {
  return cd::Interaction{ms, x, x, kind, commit_now};
}

// Feeds every interaction and records what ingest handed back.
std::vector<cd::InteractionBatch> feed(cd::InteractionBatcher& b, const std::vector<cd::Interaction>& in) {
  std::vector<cd::InteractionBatch> out;
  for (const auto& i : in) {
    if (auto done = b.ingest(i)) out.push_back(*done);
  }
  return out;
}

TEST(InteractionBatcher, JoinsLikeInteractionsWithinTheSpan) {
  cd::InteractionBatcher b;
  // The first interaction only starts a batch, because nothing was pending to hand back. The
  // batch's point then follows the latest member.
  EXPECT_FALSE(b.ingest(at(0, kClick, 1)).has_value());
  EXPECT_EQ(b.pending(), (cd::InteractionBatch{0, 0, 1, 1, kClick, false}));
  EXPECT_TRUE(feed(b, {at(100, kClick, 2), at(200, kClick, 3)}).empty());
  EXPECT_EQ(b.pending(), (cd::InteractionBatch{0, 200, 3, 3, kClick, false}));  // latest point
}

TEST(InteractionBatcher, Boundaries) {
  const struct {
    const char* name;
    std::vector<cd::Interaction> in;
    std::vector<cd::InteractionBatch> returned;
    cd::InteractionBatch pending;
  } cases[] = {
      {"exactly 1500 ms joins, 1501 does not",
       {at(0, kInput), at(700, kInput), at(1400, kInput), at(1500, kInput), at(1501, kInput)},
       {{0, 1500, 0, 0, kInput, false}},
       {1501, 1501, 0, 0, kInput, false}},
      {"an earlier time ends the batch and starts one at its own time",
       {at(0, kClick), at(1200, kClick), at(1000, kClick, 5)},
       {{0, 1200, 0, 0, kClick, false}},
       {1000, 1000, 5, 5, kClick, false}},
      {"a change of kind ends the batch",
       {at(0, kClick), at(10, kScroll, 4)},
       {{0, 0, 0, 0, kClick, false}},
       {10, 10, 4, 4, kScroll, false}},
      {"equal times join", {at(50, kNavigation), at(50, kNavigation, 9)}, {}, {50, 50, 9, 9, kNavigation, false}},
      {"commit_now sticks once any member had it",
       {at(0, kInput), at(10, kInput, 0, true), at(20, kInput)},
       {},
       {0, 20, 0, 0, kInput, true}},
      {"a start far in the future never underflows the span",
       {at(UINT64_MAX - 10, kClick), at(UINT64_MAX, kClick)},
       {},
       {UINT64_MAX - 10, UINT64_MAX, 0, 0, kClick, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cd::InteractionBatcher b;
    EXPECT_EQ(feed(b, c.in), c.returned);
    EXPECT_EQ(b.pending(), c.pending);
  }
}

TEST(InteractionBatcher, TakeOutLeavesNothingPendingAndIdleTimesFollowKind) {
  cd::InteractionBatcher b;
  b.ingest(at(0, kScroll));
  EXPECT_TRUE(b.take_pending().has_value());
  EXPECT_FALSE(b.pending().has_value());
  // After take_pending, ingest has no previous batch, so it returns nothing.
  EXPECT_FALSE(b.ingest(at(1, kScroll)).has_value());  // nothing left to hand back
  EXPECT_EQ(b.idle_ms_for(kInput), 800u);
  EXPECT_EQ(b.idle_ms_for(kScroll), 400u);
  EXPECT_EQ(b.idle_ms_for(kClick), 250u);
  // Navigation falls to the default branch and so uses the click idle time.
  EXPECT_EQ(b.idle_ms_for(kNavigation), 250u);
  EXPECT_EQ(b.policy().max_span_ms, 1500u);
}

}  // namespace
