#include "smart_capture/worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture_macos/fake_input.hpp"
#include "capture_macos/timeouts.hpp"
#include "smart_capture/journal.hpp"
#include "smart_capture/testing/engine_fixture.hpp"
#include "smart_capture/testing/screenshot_gate.hpp"
#include "test_tools/eventually.hpp"

namespace sc = velotra_desktop_lib::smart_capture;
namespace cp = capture_protocol;
namespace cm = capture_macos;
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
    std::optional<sc::ReadTarget> target;
    std::uint64_t at = 0;  // on `clock`, when one is given
  };

  base::Result<capture_macos::MacCaptureMetadata, MacCaptureError> metadata() override {
    ++probes;
    if (clock != nullptr && silent(*clock)) {
      *clock += kContentWait;  // the listing waits out its deadline
      return base::fail(MacCaptureError::failed(std::string(cm::kShareableContentTimedOut)));
    }
    if (closed) return base::fail(MacCaptureError::target_closed());
    capture_macos::MacCaptureMetadata m;
    m.source_bounds = {100, 100, 1000, 800};
    return m;
  }
  bool contains_global_point(double x, double y) override { return x >= 100 && y >= 100 && x <= 1100 && y <= 900; }
  std::optional<SemanticTarget> semantic_target_at(double, double, cm::Deadline deadline) override {
    ++lookups;
    hang_until(deadline);
    return target;
  }
  std::optional<SemanticTarget> focused_semantic_target(cm::Deadline deadline) override {
    ++lookups;
    hang_until(deadline);
    return focused;
  }
  bool accepts_interaction_target(const std::optional<SemanticTarget>& t) override {
    return !t || !t->process_id || *t->process_id == 42;
  }
  bool rests_inside(double x, double y) override { return contains_global_point(x, y); }
  bool input_suspended() override { return suspended; }
  bool commit(const capture_domain::InteractionBatch& batch, std::optional<cp::CompanionSemanticEvent> event,
              std::optional<sc::ViewportOffset>&, std::optional<sc::ReadTarget> read) override {
    commits.push_back({batch, std::move(event), std::move(read), clock != nullptr ? *clock : 0});
    return commit_answer;
  }
  void mark_failed(sc::SmartCaptureFailure failure) override { failures.push_back(failure); }

  // A hung application, as a real one answers: at the lookup's deadline, and 50 ms late.
  void hang_until(cm::Deadline deadline) const {
    if (!hung) return;
    hung_lookups->fetch_add(1);
    std::this_thread::sleep_until(deadline + std::chrono::milliseconds(50));
  }

  std::atomic<bool> hung = false;
  std::shared_ptr<std::atomic<int>> hung_lookups = std::make_shared<std::atomic<int>>(0);
  // The display answers no listing in these spans of the worker's clock (when one is given).
  static constexpr std::uint64_t kContentWait = 2000;
  struct Span {
    std::uint64_t from, to;
  };
  std::vector<Span> silences;
  std::uint64_t* clock = nullptr;
  bool silent(std::uint64_t t) const {
    return std::any_of(silences.begin(), silences.end(), [&](const Span& s) { return t >= s.from && t < s.to; });
  }

  std::atomic<int> probes = 0;
  bool closed = false;
  bool suspended = false;
  bool commit_answer = true;
  std::atomic<int> lookups = 0;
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

sc::InputMessage click(double x = 500, double y = 500) { return {{x, y, capture_domain::kKindClick, false, false}}; }
sc::InputMessage key(bool enter = false) { return {{500, 500, capture_domain::kKindInput, enter, false}}; }
sc::InputMessage scroll() { return {{500, 500, capture_domain::kKindScroll, false, false}}; }
sc::InputMessage alt_tab() { return {{500, 500, capture_domain::kKindInput, false, true}}; }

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

// An input timed by when it happened, `ms` after the worker's clock began.
sc::InputMessage happened(sc::InputMessage m, std::uint64_t ms) {
  m.input.occurred_at = std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms));
  return m;
}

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
    EXPECT_EQ(h.env.commits[0].batch.kind, c.input.input.kind);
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

// A key at the very end of a batch's span joins it whether the worker took it at once or it
// waited in the channel behind a commit: waiting never changes which batch an input is in.
TEST(Worker, AKeyAtTheEndOfTheSpanJoinsWhetherTakenAtOnceOrQueued) {
  using Batch = std::pair<std::uint64_t, std::uint64_t>;  // first and last, from the first key
  const struct {
    std::uint64_t after_first;
    std::vector<Batch> batches;
  } cases[] = {
      {1499, {{0, 1499}}},
      {1500, {{0, 1500}}},
      {1501, {{0, 1400}, {1501, 1501}}},
  };
  for (const bool queued : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(queued ? "queued behind a commit, " : "taken at once, ") +
                   std::to_string(c.after_first) + " ms");
      // Queued: all happened from 1000 ms on and are taken at 5000 ms, after a long commit.
      const std::uint64_t first = queued ? 1000 : 0;
      Harness h;
      for (const std::uint64_t t : {std::uint64_t{0}, std::uint64_t{700}, std::uint64_t{1400}, c.after_first}) {
        if (queued) {
          h.at(5000, happened(key(), first + t));
        } else {
          h.at(t, key());
        }
      }
      h.timeout_at(9000);
      std::vector<Batch> committed;
      for (const auto& commit : h.env.commits) {
        committed.push_back({commit.batch.start_ms - first, commit.batch.last_ms - first});
      }
      EXPECT_EQ(committed, c.batches);
    }
  }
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
    SCOPED_TRACE("the companion click of a press can come before the press: one batch all the same");
    Harness h;
    h.at(5000, companion(page_event(T::Click, page)));  // arrived at 5000
    h.at(5010, happened(click(), 4980));                // pressed at 4980, seen after it
    h.timeout_at(6000);
    ASSERT_EQ(h.env.commits.size(), 1u);
    EXPECT_EQ(h.env.commits[0].batch.last_ms, 4980u);  // the press's own time and place
    EXPECT_EQ(h.env.commits[0].batch.x, 500);
    EXPECT_EQ(h.env.commits[0].batch.y, 500);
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

// A display that answers no listing for a while (another client holds the server grabbed)
// tells nothing of the target: the recording goes on through silences shorter than the limit,
// each counted afresh, and fails, naming the limit, only after one that lasts it. Each row
// runs the worker's loop (a probe, then a receive time-out) for 70 s of its clock; the target
// closes at 65 s, which a probe that still runs notices.
TEST(Worker, AnUnansweredProbeIsNoAbsence) {
  using Span = FakeEnv::Span;
  const struct {
    const char* name;
    std::vector<Span> silences;
    bool fails_unanswered;
  } cases[] = {
      {"a grab of 4 s", {{3000, 7000}}, false},
      {"a grab of 29 s", {{3000, 32000}}, false},
      {"two of 20 s with an answer between", {{3000, 23000}, {25000, 45000}}, false},
      {"a display silent past the limit", {{3000, 60000}}, true},
  };
  const auto limit_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(sc::kDisplayUnansweredLimit).count());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.env.clock = &h.now;
    h.env.silences = c.silences;
    std::optional<std::uint64_t> ended_at;
    while (h.now < 70000 && !ended_at) {
      if (h.now >= 65000) h.env.closed = true;
      if (h.core.before_receive() == Next::End) {
        ended_at = h.now;
        break;
      }
      h.now += 50;
      EXPECT_EQ(h.core.on_timeout(), Next::Continue);
    }
    ASSERT_TRUE(ended_at);
    ASSERT_EQ(h.env.failures.size(), 1u);
    const auto& failure = h.env.failures[0];
    if (c.fails_unanswered) {
      EXPECT_EQ(failure.code, "capture_failed");
      EXPECT_EQ(failure.message, "the display did not answer for 30 s");
      const std::uint64_t silent_from = c.silences.front().from;
      EXPECT_GE(*ended_at, silent_from + limit_ms);
      // Asked again a second after each unanswered ask: the limit is noticed by the next ask.
      EXPECT_LE(*ended_at, silent_from + limit_ms + 1000 + FakeEnv::kContentWait + 50);
    } else {
      EXPECT_EQ(failure.code, "target_closed");
      EXPECT_GE(*ended_at, 65000u);
    }
  }
}

TEST(Worker, AManualStepTheDisplayLeavesUnansweredIsNotTakenAndFailsNothing) {
  Harness h;
  h.env.clock = &h.now;
  h.env.silences = {{0, 5000}};
  EXPECT_EQ(h.at(100, sc::ManualStepMessage{}), Next::Continue);
  EXPECT_TRUE(h.env.commits.empty());
  EXPECT_TRUE(h.env.failures.empty());
  EXPECT_EQ(h.at(6000, sc::ManualStepMessage{}), Next::Continue);
  ASSERT_EQ(h.env.commits.size(), 1u);
  EXPECT_EQ(h.env.commits[0].batch.kind, capture_domain::kKindManual);
}

sc::TargetRead read_as(const char* label) {
  std::promise<std::optional<SemanticTarget>> p;
  SemanticTarget t;
  t.label = label;
  p.set_value(t);
  return p.get_future().share();
}

TEST(Worker, InputsQueuedBehindACommitKeepTheTimesTheyHappenedAt) {
  // Each row: inputs (kind, when it happened) all taken from the channel at 5000 ms, as
  // after a long commit; then the batches committed, by their first and last times.
  struct Happened {
    sc::InputMessage input;
    std::uint64_t at;
  };
  struct Batch {
    std::uint64_t start, last;
  };
  const struct {
    const char* name;
    std::vector<Happened> inputs;
    std::vector<Batch> batches;
  } cases[] = {
      {"clicks a second apart are steps of their own",
       {{click(), 1000}, {click(), 2000}, {click(), 3000}},
       {{1000, 1000}, {2000, 2000}, {3000, 3000}}},
      {"clicks closer than the idle gap still join",
       {{click(), 1000}, {click(), 1200}, {click(), 1400}},
       {{1000, 1400}}},
      {"typing after a pause of 900 ms is the next input",
       {{key(), 1000}, {key(), 1300}, {key(), 2200}},
       {{1000, 1300}, {2200, 2200}}},
      {"a scroll 400 ms after the last ends its batch",
       {{scroll(), 1000}, {scroll(), 1300}, {scroll(), 1700}},
       {{1000, 1300}, {1700, 1700}}},
      {"a key a receive time-out after Return is the next batch",
       {{key(true), 1000}, {key(), 1060}},
       {{1000, 1000}, {1060, 1060}}},
      {"a key right after Return still joins it, as the check had not run",
       {{key(true), 1000}, {key(), 1020}},
       {{1000, 1020}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    for (const auto& i : c.inputs) h.at(5000, happened(i.input, i.at));
    h.timeout_at(9000);
    ASSERT_EQ(h.env.commits.size(), c.batches.size());
    for (std::size_t i = 0; i < c.batches.size(); ++i) {
      EXPECT_EQ(h.env.commits[i].batch.start_ms, c.batches[i].start) << i;
      EXPECT_EQ(h.env.commits[i].batch.last_ms, c.batches[i].last) << i;
    }
  }
}

TEST(Worker, ABatchIsCommittedWithWhatItsLastInputWasOn) {
  Harness h;
  h.env.target = SemanticTarget{};
  h.env.target->label = "under the menu";  // what a lookup finds by now
  h.at(0, sc::InputMessage{click(300, 300).input, read_as("Open")});
  h.at(100, sc::InputMessage{click().input, read_as("Select All")});
  h.at(200, key());  // ends the click batch; its own target is read now, by the worker
  h.timeout_at(2000);
  ASSERT_EQ(h.env.commits.size(), 2u);
  EXPECT_EQ(h.env.commits[0].target->element->label, "Select All");
  // None was found, and that was a read: the commit does not look again.
  EXPECT_EQ(h.env.commits[1].target, sc::ReadTarget{});
  {
    SCOPED_TRACE("a read that never came is made by the worker");
    Harness g;
    g.env.target = SemanticTarget{};
    g.env.target->label = "looked up late";
    std::optional<sc::TargetRead> broken;
    {
      std::promise<std::optional<SemanticTarget>> gone;
      broken = gone.get_future().share();
    }
    g.at(0, sc::InputMessage{click().input, *broken});
    g.timeout_at(1000);
    ASSERT_EQ(g.env.commits.size(), 1u);
    EXPECT_EQ(g.env.commits[0].target->element->label, "looked up late");
  }
}

sc::TargetRead read_nothing() {
  std::promise<std::optional<SemanticTarget>> p;
  p.set_value(std::nullopt);
  return p.get_future().share();
}

TEST(Worker, ABatchIsOnWhatWasPressedNotOnWhatThePressOpened) {
  // Each row: one batch's inputs, each with what its read found ("" for nothing), and the
  // element the batch is committed with ("" for a read that found nothing).
  struct Press {
    sc::InputMessage input;
    const char* found;
  };
  const struct {
    const char* name;
    std::vector<Press> presses;
    const char* committed;
  } cases[] = {
      {"a double click on a folder is on the folder, not on the view it opened",
       {{click(500, 500), "Documents"}, {click(502, 501), "Empty folder view"}},
       "Documents"},
      {"a triple click keeps its first press too",
       {{click(), "Text view"}, {click(), "Menu"}, {click(), "Other"}},
       "Text view"},
      {"a first press whose read found nothing takes the next one's", {{click(), ""}, {click(), "Button"}}, "Button"},
      {"clicks at two places are on the last one's",
       {{click(300, 300), "Edit"}, {click(), "Select All"}},
       "Select All"},
      {"clicks at one place after one elsewhere keep the first of them",
       {{click(300, 300), "Edit"}, {click(), "Select All"}, {click(), "Text view"}},
       "Select All"},
      {"the last click at another place found nothing: nothing", {{click(300, 300), "Edit"}, {click(), ""}}, ""},
      {"typing moved on to another field: the last one's", {{key(), "Name"}, {key(), "Password"}}, "Password"},
      {"the Return that closed the window keeps the typed-into field", {{key(), "Name"}, {key(true), ""}}, "Name"},
      {"a lone press that found nothing was read all the same", {{click(), ""}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.env.target = SemanticTarget{};
    h.env.target->label = "looked up late";
    h.env.focused = h.env.target;
    std::uint64_t t = 0;
    for (const auto& p : c.presses) {
      const std::string found = p.found;
      h.at(t, sc::InputMessage{p.input.input, found.empty() ? read_nothing() : read_as(p.found)});
      t += 100;
    }
    h.timeout_at(t + 2000);
    ASSERT_EQ(h.env.commits.size(), 1u);
    EXPECT_EQ(h.env.lookups, 0);
    const auto& committed = h.env.commits[0].target;
    ASSERT_TRUE(committed.has_value()) << "read, and so never looked up again";
    const std::string name = c.committed;
    if (name.empty()) {
      EXPECT_EQ(committed->element, std::nullopt);
    } else {
      ASSERT_TRUE(committed->element.has_value());
      EXPECT_EQ(committed->element->label, name);
    }
  }
}

// The whole path on the scripted backend: input tap, target reader, worker, commit.
namespace pipeline {

using sc::testing::EngineFixture;
using sc::testing::OpenAtExit;
using sc::testing::ScreenshotGate;

std::uint32_t server_ms_now() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

cm::RawInputEvent left_click(double x, double y) {
  cm::RawInputEvent e{cm::RawEventType::Button, x, y, 1, 0, 0};
  e.source_time_ms = server_ms_now();
  return e;
}

std::vector<cp::NativeStep> finalized_steps(EngineFixture& f) {
  auto done = f.manager.finalize(f.app);
  std::vector<cp::NativeStep> steps;
  if (!done) return steps;
  const auto journal = sc::testing::read_text(std::filesystem::path(done->directory) / "journal.jsonl");
  for (const auto& record : sc::read_journal_text(journal).records) {
    if (const auto* s = std::get_if<sc::StepCommitted>(&record)) steps.push_back(s->step);
  }
  return steps;
}

// Whether `key`'s size, the last thing a read asks, has been read since the calls were cleared.
bool was_read(const cm::fake::FakeAccessibility& tree, const std::string& key) {
  for (const auto& call : tree.ax_calls()) {
    if (call.element == key && call.what == cm::ax::kSize) return true;
  }
  return false;
}

TEST(WorkerPipeline, AMenuItemThatClosesWhenClickedStillNamesItsStep) {
  for (const bool behind_a_commit : {false, true}) {
    SCOPED_TRACE(behind_a_commit ? "the click waits behind a commit" : "the worker is free");
    EngineFixture f;
    ScreenshotGate gate;
    const OpenAtExit release{gate};
    f.backend.permissions->set_listen_event_access(true);
    f.backend.permissions->set_accessibility_trusted(true);
    auto& tree = *f.backend.accessibility;
    cm::fake::FakeElement notebook;
    notebook.pid = sc::testing::kOwnerPid;
    notebook.role = "AXTabGroup";
    notebook.title = "Notebook";
    notebook.frame = sc::testing::kWindowFrame;
    tree.add_element("notebook", notebook);
    cm::fake::FakeElement item;
    item.pid = sc::testing::kOwnerPid;
    item.role = "AXMenuItem";
    item.title = "Select All";
    item.frame = cm::Rect{300, 300, 160, 24};
    tree.add_element("item", item);
    ASSERT_TRUE(f.select_window().has_value());
    f.backend.screen->set_frame_generator(gate.generator());
    ASSERT_TRUE(f.manager.start(f.app).has_value());
    if (behind_a_commit) {
      gate.close();
      ASSERT_TRUE(f.manager.manual_step().has_value());
      ASSERT_TRUE(gate.wait_held());
    }

    tree.clear_ax_calls();
    f.backend.input->queue_input(left_click(310, 310));
    // The menu closes as soon as its item has been read.
    ASSERT_TRUE(test_tools::eventually([&] { return was_read(tree, "item"); }, std::chrono::seconds(10)));
    tree.remove_element("item");
    gate.open();
    ASSERT_TRUE(f.recorder->wait_for_steps(behind_a_commit ? 2 : 1));

    const auto steps = finalized_steps(f);
    ASSERT_FALSE(steps.empty());
    const auto& trigger = steps.back().trigger;
    EXPECT_EQ(trigger.label, "Select All");
    EXPECT_EQ(trigger.role, std::optional<std::string>("AXMenuItem"));
    ASSERT_TRUE(trigger.rect.has_value());
  }
}

cm::RawInputEvent raw(cm::RawEventType type, double x, double y, std::uint32_t keysym = 0) {
  cm::RawInputEvent e{type, x, y, type == cm::RawEventType::Key ? 0U : 1U, keysym, 0};
  e.source_time_ms = server_ms_now();
  return e;
}

cm::fake::FakeElement element(const char* role, const char* title, cm::Rect frame) {
  cm::fake::FakeElement e;
  e.pid = sc::testing::kOwnerPid;
  e.role = role;
  e.title = title;
  e.frame = frame;
  return e;
}

// A press and its release in one instant (xdotool's click, a touchpad's tap) are answered
// before any read after the press: what was under the press is what the pointer rested on.
TEST(WorkerPipeline, APressIsOnWhatShowedWhenItCame) {
  using Raw = cm::RawEventType;
  const cm::Rect place{300, 300, 160, 24};
  const struct {
    const char* name;
    bool key;
    // After the rest was read and the application answered the press: what the tap sees.
    std::vector<Raw> then;
    const char* named;
    // Seen first of all, though it happened before the rest was read (a busy tap).
    std::vector<Raw> seen_late = {};
  } cases[] = {
      {"an instant click on a menu item", false, {Raw::Button, Raw::Release}, "Select All"},
      {"a key that opens a dialog, at the element focused before it", true, {Raw::Key, Raw::Release}, "Document"},
      {"a window opened under the still pointer: the press is read anew",
       false,
       {Raw::Crossing, Raw::Button, Raw::Release},
       "OK"},
      {"a release and a crossing from before the rest was read leave it standing",
       false,
       {Raw::Button, Raw::Release},
       "Select All",
       {Raw::Release, Raw::Crossing}},
      {"a key's release from before the rest was read leaves the focus read standing",
       true,
       {Raw::Key, Raw::Release},
       "Document",
       {Raw::Release}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture f;
    f.backend.permissions->set_listen_event_access(true);
    f.backend.permissions->set_accessibility_trusted(true);
    auto& tree = *f.backend.accessibility;
    tree.add_element("view", element("AXTextArea", "Text view", sc::testing::kWindowFrame));
    tree.add_element("item", element("AXMenuItem", "Select All", place));
    tree.add_element("editor", element("AXTextArea", "Document", {120, 400, 600, 200}));
    tree.set_focused("editor");
    ASSERT_TRUE(f.select_window().has_value());
    tree.clear_ax_calls();
    ASSERT_TRUE(f.manager.start(f.app).has_value());

    const auto moved = raw(Raw::Motion, 310, 310);
    f.backend.input->queue_input(moved);
    ASSERT_TRUE(
        test_tools::eventually([&] { return was_read(tree, c.key ? "editor" : "item"); }, std::chrono::seconds(10)));
    // The application has answered: the menu closed, or a dialog took the focus, or one
    // opened where the pointer is.
    tree.remove_element("item");
    tree.add_element("dialog", element("AXButton", "OK", place));
    tree.set_focused("dialog");
    for (const Raw type : c.seen_late) {
      auto late = raw(type, 310, 310);
      late.source_time_ms = moved.source_time_ms;
      f.backend.input->queue_input(late);
    }
    for (const Raw type : c.then) f.backend.input->queue_input(raw(type, 310, 310, 'o'));
    ASSERT_TRUE(f.recorder->wait_for_steps(1)) << f.recorder->last_told();

    const auto steps = finalized_steps(f);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].trigger.label, c.named);
  }
}

// A press read that found nothing is what the press was on: the commit does not look again
// once the press has opened something there.
TEST(WorkerPipeline, APressThatFoundNothingIsNotLookedUpAfterTheWindowChanged) {
  EngineFixture f;
  f.backend.permissions->set_listen_event_access(true);
  f.backend.permissions->set_accessibility_trusted(true);
  auto& tree = *f.backend.accessibility;
  ASSERT_TRUE(f.select_window().has_value());
  ASSERT_TRUE(f.manager.start(f.app).has_value());
  tree.clear_ax_calls();
  f.backend.input->queue_input(left_click(310, 310));
  ASSERT_TRUE(test_tools::eventually(
      [&] {
        const auto calls = tree.ax_calls();
        return std::any_of(calls.begin(), calls.end(), [](const auto& c) { return c.what == "position"; });
      },
      std::chrono::seconds(10)));
  tree.add_element("opened", element("AXButton", "OK", {300, 300, 160, 24}));
  ASSERT_TRUE(f.recorder->wait_for_steps(1)) << f.recorder->last_told();
  const auto steps = finalized_steps(f);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].trigger.label, "Click");
  EXPECT_EQ(steps[0].trigger.role, std::nullopt);
}

// Commits that wait while the gate is shut, as a slow one (a backlog of screenshots) makes
// every input behind it wait in the channel.
class SlowCommits final : public FakeEnv {
 public:
  bool commit(const capture_domain::InteractionBatch& batch, std::optional<cp::CompanionSemanticEvent> event,
              std::optional<sc::ViewportOffset>& offset, std::optional<sc::ReadTarget> read) override {
    std::unique_lock lock(mutex_);
    ++held_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --held_;
    return FakeEnv::commit(batch, std::move(event), offset, std::move(read));
  }
  void shut() { set(false); }
  void open() { set(true); }
  bool wait_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_ > 0; });
  }

 private:
  void set(bool open) {
    const std::lock_guard lock(mutex_);
    open_ = open;
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int held_ = 0;
};

// The worker on a thread of its own, its clock begun `age` ago; let go and joined however
// the test ends.
struct WorkerThread {
  explicit WorkerThread(std::chrono::milliseconds age) {
    auto [sender, receiver] = base::make_channel<sc::WorkerMessage>();
    tx.emplace(std::move(sender));
    thread = std::thread([this, rx = std::move(receiver), origin = std::chrono::steady_clock::now() - age]() mutable {
      sc::run_worker(env, rx, origin);
    });
  }
  ~WorkerThread() { finish(); }
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  void finish() {
    env.open();
    if (tx) (void)tx->send(sc::StopMessage{});
    if (thread.joinable()) thread.join();
  }
  SlowCommits env;
  std::optional<sc::WorkerSender> tx;
  std::thread thread;
};

// The tap's times reach the worker's batches: two clicks that happened a second apart while
// the worker was held in a commit are batches of their own, a second apart, however soon
// after each other the worker takes them. They are stamped in the past (the worker's clock
// began 10 s ago), so that no second has to pass for them.
TEST(WorkerPipeline, ClicksASecondApartQueuedBehindASlowCommitAreStepsOfTheirOwn) {
  WorkerThread worker(std::chrono::seconds(10));
  auto& env = worker.env;
  auto& tx = *worker.tx;
  auto input = std::make_shared<cm::fake::FakeInputMonitoring>();
  auto monitor = cm::MacEventMonitor::start(input, std::make_unique<sc::TargetReadingSink>(tx, nullptr));
  ASSERT_TRUE(monitor.has_value());
  env.shut();
  ASSERT_TRUE(tx.send(sc::ManualStepMessage{}).has_value());
  ASSERT_TRUE(env.wait_held());

  // The pointer's move, seen at once, sets the tap's clock; the clicks happened before it.
  const auto moved = raw(cm::RawEventType::Motion, 300, 300);
  input->queue_input(moved);
  for (const auto& [x, before_move] : {std::pair{300.0, 3000U}, std::pair{500.0, 2000U}}) {
    auto pressed = left_click(x, 400);
    pressed.source_time_ms = *moved.source_time_ms - before_move;
    input->queue_input(pressed);
  }
  ASSERT_TRUE(input->wait_inputs_delivered(std::chrono::seconds(10)));
  std::move(*monitor).stop();
  worker.finish();

  ASSERT_EQ(env.commits.size(), 3u);
  EXPECT_EQ(env.commits[0].batch.kind, capture_domain::kKindManual);
  const auto& first = env.commits[1].batch;
  const auto& second = env.commits[2].batch;
  EXPECT_EQ(first.kind, capture_domain::kKindClick);
  EXPECT_EQ(second.kind, capture_domain::kKindClick);
  EXPECT_EQ(first.start_ms, first.last_ms);
  EXPECT_EQ(second.start_ms, second.last_ms);
  // A second apart to the millisecond (the tap's clock may have moved on by microseconds).
  EXPECT_GE(second.last_ms - first.last_ms, 1000u);
  EXPECT_LE(second.last_ms - first.last_ms, 1001u);
  EXPECT_EQ(first.x, 300);
  EXPECT_EQ(second.x, 500);
}

}  // namespace pipeline

// Whether a thread has begun to exit (PF_EXITING in its stat's flags): a joined thread may
// still be listed for a moment after the join returned, until the kernel releases it.
bool exiting(const std::filesystem::path& task) {
  const std::string stat = sc::testing::read_text(task / "stat");
  const auto comm_end = stat.rfind(')');
  if (comm_end == std::string::npos) return true;  // gone while read
  std::istringstream fields(stat.substr(comm_end + 1));
  std::string field;
  unsigned long flags = 0;
  // state ppid pgrp session tty_nr tpgid flags
  for (int i = 0; i < 7 && fields >> field; ++i) {
    if (i == 6) flags = std::stoul(field);
  }
  constexpr unsigned long kExiting = 0x4;
  return (flags & kExiting) != 0;
}

// The threads of this process with one of these names that are not exiting, by their ids.
std::set<std::string> threads_named(const std::vector<std::string>& names) {
  std::set<std::string> found;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm = sc::testing::read_text(task.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (std::find(names.begin(), names.end(), comm) != names.end() && !exiting(task.path())) {
      found.insert(task.path().filename().string());
    }
  }
  return found;
}

TEST(TargetReadingSink, StoppingDuringAHungApplicationsReadEndsBothThreadsInTheTapsTime) {
  // Their names as the system keeps them, cut to 15 bytes.
  const std::vector<std::string> tap{"velotra-input-m"};
  const std::vector<std::string> reader_thread{"velotra-target-"};
  const auto taps_before = threads_named(tap);
  const auto readers_before = threads_named(reader_thread);
  auto env = std::make_shared<FakeEnv>();
  env->hung = true;
  auto input = std::make_shared<cm::fake::FakeInputMonitoring>();
  auto [tx, rx] = base::make_channel<sc::WorkerMessage>();
  auto reader = std::make_shared<sc::TargetReader>(env);
  auto monitor = cm::MacEventMonitor::start(input, std::make_unique<sc::TargetReadingSink>(tx, reader));
  ASSERT_TRUE(monitor.has_value());
  input->queue_input(pipeline::left_click(500, 500));
  ASSERT_TRUE(test_tools::eventually([&] { return env->hung_lookups->load() > 0; }, std::chrono::seconds(10)));

  // The tap's thread is joined, not left to end on its own after the tap's time ran out.
  std::move(*monitor).stop();
  EXPECT_EQ(threads_named(tap), taps_before);
  // The reader ends with the read in hand, which has a budget of its own.
  reader->join();
  EXPECT_EQ(threads_named(reader_thread), readers_before);
}

TEST(Worker, ThreadBodyEndsWhenEverySenderIsGone) {
  FakeEnv env;
  auto [tx, rx] = base::make_channel<sc::WorkerMessage>();
  ASSERT_TRUE(tx.send(scroll()).has_value());
  { auto gone = std::move(tx); }
  sc::run_worker(env, rx);
  EXPECT_EQ(env.commits.size(), 1u);  // the pending scroll, committed on the way out
}

// The worker's loop on the harness's clock: each receive waits out its whole time unless a
// message falls due within it, and the channel closes at `end`.
struct ScriptedReceive {
  Harness& h;
  std::deque<std::pair<std::uint64_t, sc::WorkerMessage>> messages;
  std::uint64_t end;
  std::vector<std::uint64_t> waits;

  base::RecvStatus operator()(std::chrono::milliseconds wait, std::optional<sc::WorkerMessage>& out) {
    waits.push_back(static_cast<std::uint64_t>(wait.count()));
    const std::uint64_t until = h.now + waits.back();
    if (!messages.empty() && messages.front().first <= until) {
      h.now = std::max(h.now, messages.front().first);
      out.emplace(std::move(messages.front().second));
      messages.pop_front();
      return base::RecvStatus::Message;
    }
    if (until >= end) {
      h.now = end;
      return base::RecvStatus::Closed;
    }
    h.now = until;
    return base::RecvStatus::Timeout;
  }
};

// A still recording wakes its worker for the once-a-second probe alone; a pending batch is
// checked on every 50 ms time-out, so it is committed as soon as it is idle, and then the
// worker rests again. Each row records 60 s of the worker's clock with one input at 30 s.
TEST(Worker, AnIdleRecordingWakesOnlyForTheProbe) {
  const struct {
    const char* name;
    std::optional<sc::InputMessage> input;
    std::uint64_t committed_at;
  } cases[] = {
      {"nothing happens", std::nullopt, 0},
      {"a click, committed once 250 ms idle", click(), 30250},
      {"a scroll, once 400 ms idle", scroll(), 30400},
      {"a Return, on the next time-out", key(true), 30050},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.env.clock = &h.now;
    ScriptedReceive receive{h, {}, 60000, {}};
    if (c.input) receive.messages.emplace_back(30000, *c.input);
    sc::run_worker(h.core, std::ref(receive));
    // A probe a second; a few wakes more around the input, none between.
    EXPECT_GE(h.env.probes.load(), 58);
    EXPECT_LE(h.env.probes.load(), 60);
    const std::size_t around_input = c.input ? 1 + (c.committed_at - 30000) / 50 + 1 : 0;
    EXPECT_LE(receive.waits.size(), 61 + around_input);
    if (!c.input) {
      EXPECT_TRUE(h.env.commits.empty());
      continue;
    }
    ASSERT_EQ(h.env.commits.size(), 1u);
    EXPECT_EQ(h.env.commits[0].at, c.committed_at);
  }
}

// The idle wait is on the channel, not a sleep: a message ends it at once.
TEST(Worker, AMessageEndsTheIdleWaitAtOnce) {
  FakeEnv env;
  sc::WorkerCore core{env, [] { return std::uint64_t{0}; }};  // the probe is never due
  auto channel = base::make_channel<sc::WorkerMessage>();
  auto& sender = channel.first;
  auto& receiver = channel.second;
  std::mutex mutex;
  std::vector<std::pair<std::chrono::milliseconds, base::RecvStatus>> receives;
  std::promise<void> waiting;
  std::atomic<bool> told = false;
  std::thread worker([&] {
    sc::run_worker(core, [&](std::chrono::milliseconds wait, std::optional<sc::WorkerMessage>& out) {
      if (!told.exchange(true)) waiting.set_value();
      const auto status = receiver.recv_for(wait, out);
      const std::lock_guard lock(mutex);
      receives.emplace_back(wait, status);
      return status;
    });
  });
  waiting.get_future().wait();
  ASSERT_TRUE(sender.send(sc::ManualStepMessage{}).has_value());
  ASSERT_TRUE(sender.send(sc::StopMessage{}).has_value());
  worker.join();
  ASSERT_EQ(env.commits.size(), 1u);
  const std::lock_guard lock(mutex);
  ASSERT_EQ(receives.size(), 2u);
  // It was waiting out the whole second to the probe, and the step ended that wait.
  EXPECT_GE(receives[0].first, std::chrono::milliseconds(1000));
  EXPECT_EQ(receives[0].second, base::RecvStatus::Message);
  EXPECT_EQ(receives[1].second, base::RecvStatus::Message);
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
