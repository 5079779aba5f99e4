#include "smart_capture/worker.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace sc = velotra_desktop_lib::smart_capture;
namespace cp = capture_protocol;
using capture_macos::MacCaptureError;
using capture_macos::SemanticTarget;
using Next = sc::WorkerCore::Next;

namespace {

// The recorded window: 100,100 to 1100,900 in global points.
class FakeEnv : public sc::WorkerEnvironment {
 public:
  struct Commit {
    capture_domain::InteractionBatch batch;
    std::optional<cp::CompanionSemanticEvent> event;
  };

  base::Result<capture_macos::MacCaptureMetadata, MacCaptureError> metadata() override {
    if (closed) return base::fail(MacCaptureError::target_closed());
    capture_macos::MacCaptureMetadata m;
    m.source_bounds = {100, 100, 1000, 800};
    return m;
  }
  bool contains_global_point(double x, double y) override { return x >= 100 && y >= 100 && x <= 1100 && y <= 900; }
  std::optional<SemanticTarget> semantic_target_at(double, double) override {
    ++lookups;
    return target;
  }
  std::optional<SemanticTarget> focused_semantic_target() override {
    ++lookups;
    return focused;
  }
  bool accepts_interaction_target(const std::optional<SemanticTarget>& t) override {
    return !t || !t->process_id || *t->process_id == 42;
  }
  bool input_suspended() override { return suspended; }
  bool commit(const capture_domain::InteractionBatch& batch, std::optional<cp::CompanionSemanticEvent> event,
              std::optional<sc::ViewportOffset>&) override {
    commits.push_back({batch, std::move(event)});
    return commit_answer;
  }
  void mark_failed(sc::SmartCaptureFailure failure) override { failures.push_back(failure); }

  bool closed = false;
  bool suspended = false;
  bool commit_answer = true;
  int lookups = 0;
  std::optional<SemanticTarget> target;
  std::optional<SemanticTarget> focused;
  std::vector<Commit> commits;
  std::vector<sc::SmartCaptureFailure> failures;
};

struct Harness {
  FakeEnv env;
  std::uint64_t now = 0;
  sc::WorkerCore core{env, [this] { return now; }};

  Next at(std::uint64_t t, sc::WorkerMessage m) {
    now = t;
    return core.on_message(std::move(m));
  }
  Next timeout_at(std::uint64_t t) {
    now = t;
    return core.on_timeout();
  }
};

sc::InputMessage click(double x = 500, double y = 500) { return {x, y, capture_domain::kKindClick, false, false}; }
sc::InputMessage key(bool enter = false) { return {500, 500, capture_domain::kKindInput, enter, false}; }
sc::InputMessage scroll() { return {500, 500, capture_domain::kKindScroll, false, false}; }
sc::InputMessage alt_tab() { return {500, 500, capture_domain::kKindInput, false, true}; }

// A browser window matching the recorded one; its page viewport starts 80 points down.
cp::CompanionSemanticEvent page_event(cp::CompanionSemanticEventType type, std::optional<cp::CompanionPoint> point) {
  cp::CompanionSemanticEvent e;
  e.event_type = type;
  e.client_point = point;
  e.window_geometry = {100, 100, 1000, 800, 1000, 720};
  return e;
}
sc::CompanionMessage companion(cp::CompanionSemanticEvent e) {
  return {std::make_unique<cp::CompanionSemanticEvent>(std::move(e)), sc::BacklogPlace()};
}
using T = cp::CompanionSemanticEventType;

TEST(Worker, IdleGapsByKind) {
  const struct {
    const char* name;
    sc::InputMessage input;
    std::uint64_t not_yet, committed;
  } cases[] = {
      {"click settles after 250 ms", click(), 200, 250},
      {"scroll settles after 400 ms", scroll(), 350, 400},
      {"typing settles after 800 ms", key(), 750, 800},
      {"Return commits at the next time-out", key(true), 0, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.at(0, c.input);
    if (c.not_yet > 0) {
      h.timeout_at(c.not_yet);
      EXPECT_TRUE(h.env.commits.empty());
    }
    h.timeout_at(c.committed);
    ASSERT_EQ(h.env.commits.size(), 1u);
    EXPECT_EQ(h.env.commits[0].batch.kind, c.input.kind);
  }
}

TEST(Worker, TypingBatchNeverSpansMoreThan1500ms) {
  Harness h;
  for (std::uint64_t t : {0, 700, 1400}) h.at(t, key());
  h.timeout_at(1450);
  EXPECT_TRUE(h.env.commits.empty());
  h.timeout_at(1500);
  ASSERT_EQ(h.env.commits.size(), 1u);
  EXPECT_EQ(h.env.commits[0].batch.start_ms, 0u);
  EXPECT_EQ(h.env.commits[0].batch.last_ms, 1400u);
}

TEST(Worker, KindChangeAndSwitchShortcutCommitAtOnce) {
  Harness h;
  h.at(0, click());
  h.at(100, key());
  ASSERT_EQ(h.env.commits.size(), 1u);  // the click batch, handed back by the batcher
  EXPECT_EQ(h.env.commits[0].batch.kind, 0);
  h.at(200, alt_tab());
  ASSERT_EQ(h.env.commits.size(), 2u);  // the pending input batch
  EXPECT_FALSE(h.core.batcher().pending().has_value());
  h.timeout_at(5000);
  EXPECT_EQ(h.env.commits.size(), 2u);  // the shortcut itself is never a step
}

TEST(Worker, InputsThatDoNotBelongAreDropped) {
  Harness h;
  h.at(0, click(50, 50));  // outside the window
  h.env.target = SemanticTarget{};
  h.env.target->process_id = 7;  // another application's element
  h.at(10, click());
  h.env.target.reset();
  h.env.suspended = true;
  const int before = h.env.lookups;
  h.at(20, click());
  EXPECT_GT(h.env.lookups, before);  // looked up all the same
  h.timeout_at(5000);
  EXPECT_TRUE(h.env.commits.empty());
  EXPECT_FALSE(h.core.batcher().pending().has_value());
}

TEST(Worker, KeyPointIsTheFocusedElementsCentre) {
  Harness h;
  h.env.focused = SemanticTarget{};
  h.env.focused->bounds = capture_macos::Rect{200, 300, 100, 40};
  h.at(0, key(true));
  h.timeout_at(50);
  ASSERT_EQ(h.env.commits.size(), 1u);
  EXPECT_EQ(h.env.commits[0].batch.x, 250);
  EXPECT_EQ(h.env.commits[0].batch.y, 320);
}

TEST(Worker, ViewportEventsLearnTheOffsetFromANearbyClick) {
  // Clicking page point (10, 20) lands at screen (110+dx, 120+dy) with dx = 0, dy = 80.
  const cp::CompanionPoint page{10, 20};
  {
    SCOPED_TRACE("viewport 100 ms after the click discards the click batch");
    Harness h;
    h.at(0, click(110, 200));
    h.at(100, companion(page_event(T::Viewport, page)));
    EXPECT_EQ(h.core.viewport_offset(), (sc::ViewportOffset{0, 80}));
    h.timeout_at(5000);
    EXPECT_TRUE(h.env.commits.empty());
  }
  {
    SCOPED_TRACE("viewport 501 ms after the click only waits");
    Harness h;
    h.at(0, click(110, 200));
    h.at(501, companion(page_event(T::Viewport, page)));
    EXPECT_FALSE(h.core.viewport_offset().has_value());
  }
  {
    SCOPED_TRACE("a click 400 ms after a waiting viewport event learns and is no step");
    Harness h;
    h.at(0, companion(page_event(T::Viewport, page)));
    h.at(400, click(110, 200));
    EXPECT_EQ(h.core.viewport_offset(), (sc::ViewportOffset{0, 80}));
    h.timeout_at(5000);
    EXPECT_TRUE(h.env.commits.empty());
  }
  {
    SCOPED_TRACE("at 600 ms the old viewport event is dropped and the click recorded");
    Harness h;
    h.at(0, companion(page_event(T::Viewport, page)));
    h.at(600, click(110, 200));
    h.timeout_at(5000);
    EXPECT_EQ(h.env.commits.size(), 1u);
    EXPECT_FALSE(h.core.viewport_offset().has_value());
  }
  {
    SCOPED_TRACE("an impossible offset is rejected and the earlier one stays");
    Harness h;
    h.at(0, click(110, 200));
    h.at(100, companion(page_event(T::Viewport, page)));
    h.at(1000, click(105, 200));  // dx = -5
    h.at(1100, companion(page_event(T::Viewport, page)));
    EXPECT_EQ(h.core.viewport_offset(), (sc::ViewportOffset{0, 80}));
  }
}

TEST(Worker, CompanionEventsJoinOrBecomeBatches) {
  const cp::CompanionPoint page{400, 300};
  {
    SCOPED_TRACE("a companion click 100 ms after a native click rides on its batch");
    Harness h;
    h.at(0, click());
    h.at(100, companion(page_event(T::Click, page)));
    EXPECT_EQ(h.core.batcher().pending()->last_ms, 0u);  // not offered to the batcher
    h.timeout_at(300);
    ASSERT_EQ(h.env.commits.size(), 1u);
    EXPECT_TRUE(h.env.commits[0].event.has_value());
  }
  {
    SCOPED_TRACE("a lone companion click is a batch at its mapped point");
    Harness h;
    h.at(0, companion(page_event(T::Click, page)));
    h.timeout_at(300);
    ASSERT_EQ(h.env.commits.size(), 1u);
    // Default offset: x = 0, y = 80 - 0: the point lands at (500, 480).
    EXPECT_EQ(h.env.commits[0].batch.x, 500);
    EXPECT_EQ(h.env.commits[0].batch.y, 480);
    EXPECT_TRUE(h.env.commits[0].event.has_value());
  }
  {
    SCOPED_TRACE("a companion input flushes a companion click batch; neither keeps details");
    Harness h;
    h.at(0, companion(page_event(T::Click, page)));
    h.at(100, companion(page_event(T::Input, page)));
    ASSERT_EQ(h.env.commits.size(), 1u);
    EXPECT_FALSE(h.env.commits[0].event.has_value());
    h.timeout_at(2000);
    ASSERT_EQ(h.env.commits.size(), 2u);
    EXPECT_FALSE(h.env.commits[1].event.has_value());
  }
  {
    SCOPED_TRACE("navigation needs a client point, then commits at the next time-out");
    Harness h;
    h.at(0, companion(page_event(T::Navigation, std::nullopt)));
    h.timeout_at(2000);
    EXPECT_TRUE(h.env.commits.empty());
    h.at(3000, companion(page_event(T::Navigation, page)));
    h.timeout_at(3050);
    EXPECT_EQ(h.env.commits.size(), 1u);
  }
  {
    SCOPED_TRACE("a window 33 points off is not the recorded one");
    Harness h;
    auto e = page_event(T::Click, page);
    e.window_geometry.screen_x += 33;
    h.at(0, companion(std::move(e)));
    auto nan = page_event(T::Click, page);
    nan.window_geometry.outer_width = std::nan("");
    h.at(10, companion(std::move(nan)));
    h.timeout_at(2000);
    EXPECT_TRUE(h.env.commits.empty());
  }
}

TEST(Worker, ManualStepStopAndFailures) {
  {
    SCOPED_TRACE("manual step commits the pending batch, then a centred manual batch");
    Harness h;
    h.at(0, click());
    h.at(10, sc::ManualStepMessage{});
    ASSERT_EQ(h.env.commits.size(), 2u);
    EXPECT_EQ(h.env.commits[1].batch,
              (capture_domain::InteractionBatch{10, 10, 600, 500, capture_domain::kKindManual, true}));
  }
  {
    SCOPED_TRACE("stop records the pending batch and ends");
    Harness h;
    h.at(0, scroll());
    EXPECT_EQ(h.at(10, sc::StopMessage{}), Next::End);
    EXPECT_EQ(h.env.commits.size(), 1u);
  }
  {
    SCOPED_TRACE("a closed target fails the recording at the next probe");
    Harness h;
    h.now = 999;
    EXPECT_EQ(h.core.before_receive(), Next::Continue);
    h.env.closed = true;
    h.now = 1000;
    EXPECT_EQ(h.core.before_receive(), Next::End);
    ASSERT_EQ(h.env.failures.size(), 1u);
    EXPECT_EQ(h.env.failures[0].code, "target_closed");
  }
  {
    SCOPED_TRACE("a commit that fails the recording ends the worker");
    Harness h;
    h.env.commit_answer = false;
    h.at(0, click());
    EXPECT_EQ(h.timeout_at(300), Next::End);
  }
}

TEST(Worker, ThreadBodyEndsWhenEverySenderIsGone) {
  FakeEnv env;
  auto [tx, rx] = base::make_channel<sc::WorkerMessage>();
  ASSERT_TRUE(tx.send(scroll()).has_value());
  { auto gone = std::move(tx); }
  sc::run_worker(env, rx);
  EXPECT_EQ(env.commits.size(), 1u);  // the pending scroll, committed on the way out
}

TEST(CompanionBacklog, BoundsTheQueueAndGivesMemoryBackOnceABurstHasDrained) {
  int given = 0;
  sc::CompanionBacklog backlog([&] { ++given; });
  auto queue = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(backlog.take());
  };
  auto drain = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) backlog.release();
  };
  queue(10);
  drain(10);
  EXPECT_EQ(given, 0) << "a few events are no burst";
  queue(sc::CompanionBacklog::kBound);
  EXPECT_FALSE(backlog.take());
  EXPECT_FALSE(backlog.take());
  EXPECT_EQ(backlog.refused(), 2U);
  drain(sc::CompanionBacklog::kBound - 1);
  EXPECT_EQ(given, 0) << "not before the queue is empty";
  drain(1);
  EXPECT_EQ(given, 1);
  EXPECT_TRUE(backlog.take());
  {
    // A message that goes, handled or dropped, gives its place back.
    const sc::CompanionMessage message{
        nullptr, sc::BacklogPlace(std::shared_ptr<sc::CompanionBacklog>(&backlog, [](sc::CompanionBacklog*) {}))};
    EXPECT_EQ(backlog.queued(), 1U);
  }
  EXPECT_EQ(backlog.queued(), 0U);
  EXPECT_EQ(given, 1);
}

}  // namespace
