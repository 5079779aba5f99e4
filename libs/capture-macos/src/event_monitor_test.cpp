#include "capture_macos/event_monitor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include "capture_macos/fake_input.hpp"
#include "capture_macos/timeouts.hpp"

namespace capture_macos {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

RawInputEvent button(std::uint32_t number, double x = 10, double y = 20) {
  return {RawEventType::Button, x, y, number, 0, 0};
}

RawInputEvent key(std::uint32_t sym, std::uint32_t modifiers = 0) {
  return {RawEventType::Key, 30, 40, 0, sym, modifiers};
}

TEST(InputFromEventTest, ButtonsAreClicksExceptTheWheel) {
  for (const std::uint32_t b : {1U, 2U, 3U, 8U, 9U, 12U}) {
    EXPECT_EQ(input_from_event(button(b, 1.5, -2.5)), (Input{1.5, -2.5, kInputKindClick, false, false})) << b;
  }
  for (const std::uint32_t b : {4U, 5U, 6U, 7U}) {
    EXPECT_EQ(input_from_event(button(b)), (Input{10, 20, kInputKindScroll, false, false})) << b;
  }
}

TEST(InputFromEventTest, KeysCommitOrSwitch) {
  struct Case {
    const char* name;
    std::uint32_t sym;
    std::uint32_t modifiers;
    bool commit_now;
    bool switch_shortcut;
  };
  const Case cases[] = {
      {"Return", keysym::kReturn, 0, true, false},
      {"keypad Enter with modifiers", keysym::kKeypadEnter, kModifierSuper | kModifierAlt, true, false},
      {"Super+Return", keysym::kReturn, kModifierSuper, true, false},
      {"Super+Tab", keysym::kTab, kModifierSuper, false, true},
      {"Alt+Tab", keysym::kTab, kModifierAlt, false, true},
      {"Super+space", keysym::kSpace, kModifierSuper, false, true},
      {"Alt+grave", keysym::kGrave, kModifierAlt, false, true},
      {"Tab alone", keysym::kTab, 0, false, false},
      {"space alone", keysym::kSpace, 0, false, false},
      {"Super+a", 'a', kModifierSuper, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(input_from_event(key(c.sym, c.modifiers)),
              (Input{30, 40, kInputKindKey, c.commit_now, c.switch_shortcut}))
        << c.name;
  }
}

TEST(InputFromEventTest, OtherEventsBecomeNothing) {
  EXPECT_EQ(input_from_event(RawInputEvent{RawEventType::Other, 1, 2, 1, keysym::kReturn, 0}), std::nullopt);
}

class EventMonitorTest : public ::testing::Test {
 protected:
  base::Result<MacEventMonitor, MacCaptureError> start() {
    return MacEventMonitor::start(input, std::make_unique<fake::RecordingSink>(log));
  }
  bool dropped_now() {
    const std::lock_guard lock(log->mutex);
    return log->sink_dropped;
  }
  bool sink_dropped(std::chrono::milliseconds limit) {
    std::unique_lock lock(log->mutex);
    return log->changed.wait_for(lock, limit, [&] { return log->sink_dropped; });
  }

  std::shared_ptr<fake::FakeInputMonitoring> input = std::make_shared<fake::FakeInputMonitoring>();
  std::shared_ptr<fake::RecordingSink::Log> log = std::make_shared<fake::RecordingSink::Log>();
};

TEST_F(EventMonitorTest, SendsEachPressAndReenablesTheTapAfterEverySlice) {
  const auto before = std::chrono::steady_clock::now();
  auto monitor = start();
  ASSERT_TRUE(monitor);
  input->queue_input(button(1));
  input->queue_input(RawInputEvent{});  // not a press: nothing is sent
  auto timed = key(keysym::kReturn);
  timed.source_time_ms = 123456;
  input->queue_input(timed);
  input->queue_input(button(5));
  ASSERT_TRUE(fake::wait_inputs(*log, 3, 5s));
  ASSERT_TRUE(input->wait_inputs_delivered(5s));
  std::move(*monitor).stop();

  // Each is timed, with the source's time or else when the tap saw it.
  for (auto& sent : log->inputs) {
    ASSERT_TRUE(sent.occurred_at.has_value());
    EXPECT_GE(*sent.occurred_at, before);
    EXPECT_LE(*sent.occurred_at, std::chrono::steady_clock::now());
    sent.occurred_at.reset();
  }
  EXPECT_THAT(log->inputs,
              ElementsAre(Input{10, 20, kInputKindClick, false, false}, Input{30, 40, kInputKindKey, true, false},
                          Input{10, 20, kInputKindScroll, false, false}));
  EXPECT_GE(input->tap_enables(), 5U);  // once on start, then after each of four slices
  EXPECT_EQ(input->live_taps(), 0U);
  EXPECT_TRUE(log->sink_dropped);
}

TEST(SourceClockTest, TimesFollowTheSourceFromTheLeastDelaySeen) {
  using std::chrono::milliseconds;
  const std::chrono::steady_clock::time_point t0(std::chrono::hours(1));
  struct Event {
    std::uint32_t source_ms;
    std::int64_t seen_ms;      // after t0
    std::int64_t expected_ms;  // after t0, within the offset's rise of 1 ms a second
  };
  const struct {
    const char* name;
    std::vector<Event> events;
  } cases[] = {
      {"seen at once: the source's own steps", {{1000, 0, 0}, {2000, 1000, 1000}, {2250, 1250, 1250}}},
      {"seen late behind a busy tap: when they happened", {{1000, 0, 0}, {2000, 3000, 1000}, {3000, 3001, 2000}}},
      {"the first seen late: a later prompt one corrects the offset",
       {{1000, 500, 500}, {2000, 1000, 1000}, {2100, 1100, 1100}}},
      {"across the wrap at 2^32", {{4294967000U, 0, 0}, {200, 496, 496}, {1200, 1496, 1496}}},
      {"a little older than the last", {{5000, 0, 0}, {4990, 5, -10}}},
      // Runs 1 ms a second slow: after 100 s its events are seen 100 ms "late".
      {"a source clock running slow is followed", {{0, 0, 0}, {99900, 100000, 100000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SourceClock clock;
    for (const auto& e : c.events) {
      const auto at = clock.at(e.source_ms, t0 + milliseconds(e.seen_ms));
      // Within the slow rise of the offset: 1 ms a second.
      const double ms = std::chrono::duration<double, std::milli>(at - t0).count();
      EXPECT_NEAR(ms, static_cast<double>(e.expected_ms), 5) << e.source_ms;
    }
  }
}

class ThrowingSink final : public InputSink {
 public:
  bool send(const Input&) override { throw std::runtime_error("worker adapter failed"); }
};

TEST_F(EventMonitorTest, KeepsListeningWhenTheWorkerIsGone) {
  auto monitor = start();
  ASSERT_TRUE(monitor);
  {
    const std::lock_guard lock(log->mutex);
    log->receiver_gone = true;
  }
  input->queue_input(button(1));
  input->queue_input(button(2));
  ASSERT_TRUE(input->wait_inputs_delivered(5s));
  EXPECT_EQ(input->live_taps(), 1U);
  std::move(*monitor).stop();
  EXPECT_TRUE(log->inputs.empty());

  auto throwing = MacEventMonitor::start(input, std::make_unique<ThrowingSink>());
  ASSERT_TRUE(throwing);
  input->queue_input(button(1));
  input->queue_input(button(2));
  ASSERT_TRUE(input->wait_inputs_delivered(5s));
  EXPECT_EQ(input->live_taps(), 1U);
  std::move(*throwing).stop();
}

TEST_F(EventMonitorTest, ATapThatCannotBeMadeLeavesNoThread) {
  input->fail_tap_creation("RECORD extension missing");
  auto refused = start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "input monitoring event tap unavailable");
  EXPECT_EQ(input->taps_created(), 0U);
  EXPECT_TRUE(log->sink_dropped);  // the thread has ended before start answers

  input->fail_tap_creation(std::nullopt);
  input->fail_tap_attach("no event loop");
  log = std::make_shared<fake::RecordingSink::Log>();
  refused = start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), MacCaptureError::Kind::EventTapUnavailable);
  EXPECT_EQ(input->taps_created(), 1U);
  EXPECT_EQ(input->live_taps(), 0U);
  EXPECT_TRUE(log->sink_dropped);
}

TEST_F(EventMonitorTest, GivesUpOnATapThatNeverReports) {
  input->block_tap_creation(true);
  auto refused = start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), MacCaptureError::Kind::EventTapUnavailable);
  EXPECT_FALSE(dropped_now());  // still inside the backend, left to end on its own

  input->block_tap_creation(false);
  EXPECT_TRUE(sink_dropped(5s));
  EXPECT_TRUE(input->wait_live_taps(0, 5s));
  EXPECT_TRUE(log->inputs.empty());
}

// A tap that can be woken waits long for input, so a still session costs no wake-ups; stop
// wakes it. One that cannot is polled in short slices, and stop waits out the one in hand.
TEST_F(EventMonitorTest, StopEndsTheSliceInHand) {
  const struct {
    const char* name;
    bool wakers;
    std::chrono::milliseconds slice;
  } cases[] = {
      {"a tap that can be woken", true, timeouts::kTapIdleSlice},
      {"one that cannot", false, timeouts::kTapSlice},
  };
  static_assert(timeouts::kTapIdleSlice > timeouts::kTapThreadEnd, "an unwoken slice would outlast stop");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    input = std::make_shared<fake::FakeInputMonitoring>();
    log = std::make_shared<fake::RecordingSink::Log>();
    input->give_tap_wakers(c.wakers);
    auto monitor = start();
    ASSERT_TRUE(monitor);
    ASSERT_TRUE(input->wait_tap_slice(c.slice, 5s));
    std::move(*monitor).stop();
    // Joined, not left behind to end on its own.
    EXPECT_EQ(input->live_taps(), 0U);
    EXPECT_TRUE(log->sink_dropped);
  }
}

TEST_F(EventMonitorTest, StopDoesNotWaitForABackendThatHangs) {
  auto monitor = start();
  ASSERT_TRUE(monitor);
  input->hang_tap_slices(true);
  ASSERT_TRUE(input->wait_tap_hung(5s));
  std::move(*monitor).stop();
  EXPECT_FALSE(dropped_now());

  input->hang_tap_slices(false);
  EXPECT_TRUE(sink_dropped(5s));
  EXPECT_TRUE(input->wait_live_taps(0, 5s));
}

TEST_F(EventMonitorTest, DroppingWithoutStopEndsTheThreadOnItsOwn) {
  {
    auto monitor = start();
    ASSERT_TRUE(monitor);
  }
  EXPECT_TRUE(sink_dropped(5s));
  EXPECT_TRUE(input->wait_live_taps(0, 5s));
}

}  // namespace
}  // namespace capture_macos
