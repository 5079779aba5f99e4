#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

#include "base/channel.hpp"
#include "capture_domain/interaction_batcher.hpp"
#include "capture_macos/accessibility.hpp"
#include "capture_macos/error.hpp"
#include "capture_macos/event_monitor.hpp"
#include "capture_macos/selection.hpp"
#include "capture_protocol/companion.hpp"
#include "smart_capture/snapshot.hpp"

namespace velotra_desktop_lib::smart_capture {

// The element an input was on (the focused one, for a key), as read when the tap saw it.
using TargetRead = std::shared_future<std::optional<capture_macos::SemanticTarget>>;

// What an input was on, once it has been read. A read that found nothing is an answer too:
// looking again later would find what the press opened.
struct ReadTarget {
  std::optional<capture_macos::SemanticTarget> element;
  friend bool operator==(const ReadTarget&, const ReadTarget&) = default;
};

// What the input tap sends for one accepted event, in global screen points, with the read
// of its target to come (not valid when nothing reads it).
struct InputMessage {
  capture_macos::Input input;
  TargetRead target = {};
};
// Companion events queued for the worker, within a bound: a peer that sends faster than the
// worker takes them is refused past it, and the memory a burst took goes back once it drains.
class CompanionBacklog {
 public:
  static constexpr std::size_t kBound = 4096;
  // A burst this long is worth handing its freed memory back to the system.
  static constexpr std::size_t kBurst = 256;

  explicit CompanionBacklog(std::function<void()> give_memory_back);
  // One more event queued, or false (and counted) at the bound.
  bool take();
  // An event has left the queue (handled, or dropped with it).
  void release();
  [[nodiscard]] std::size_t queued() const { return queued_.load(); }
  [[nodiscard]] std::uint64_t refused() const { return refused_.load(); }

 private:
  std::function<void()> give_memory_back_;
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::uint64_t> refused_{0};
  std::atomic<bool> burst_{false};
};

// Gives one queued event back to its backlog when the message goes.
class BacklogPlace {
 public:
  BacklogPlace() = default;
  explicit BacklogPlace(std::shared_ptr<CompanionBacklog> backlog) : backlog_(std::move(backlog)) {}
  BacklogPlace(BacklogPlace&& other) noexcept = default;
  BacklogPlace& operator=(BacklogPlace&& other) noexcept {
    if (this != &other) {
      if (backlog_) backlog_->release();
      backlog_ = std::move(other.backlog_);
    }
    return *this;
  }
  BacklogPlace(const BacklogPlace&) = delete;
  BacklogPlace& operator=(const BacklogPlace&) = delete;
  ~BacklogPlace() {
    if (backlog_) backlog_->release();
  }

 private:
  std::shared_ptr<CompanionBacklog> backlog_;
};

struct CompanionMessage {
  std::unique_ptr<capture_protocol::CompanionSemanticEvent> event;
  BacklogPlace place;
  // When it was handed to the worker; none: when the worker takes it.
  std::optional<std::chrono::steady_clock::time_point> sent_at = std::nullopt;
};
struct ManualStepMessage {};
struct StopMessage {};

using WorkerMessage = std::variant<InputMessage, CompanionMessage, ManualStepMessage, StopMessage>;
using WorkerSender = base::Sender<WorkerMessage>;
using WorkerReceiver = base::Receiver<WorkerMessage>;

// The learnt position of the page viewport inside the browser window, in screen points
// from the window's (screenX, screenY).
struct ViewportOffset {
  double x = 0;
  double y = 0;
  friend bool operator==(const ViewportOffset&, const ViewportOffset&) = default;
};

// The world as the worker sees it; the real one is the session and its selection, tests
// script it.
class WorkerEnvironment {
 public:
  virtual ~WorkerEnvironment() = default;
  virtual base::Result<capture_macos::MacCaptureMetadata, capture_macos::MacCaptureError> metadata() = 0;
  virtual bool contains_global_point(double x, double y) = 0;
  virtual std::optional<capture_macos::SemanticTarget> semantic_target_at(double x, double y,
                                                                          capture_macos::Deadline deadline) = 0;
  virtual std::optional<capture_macos::SemanticTarget> focused_semantic_target(capture_macos::Deadline deadline) = 0;
  virtual bool accepts_interaction_target(const std::optional<capture_macos::SemanticTarget>& target) = 0;
  // Whether what the pointer rests on at x, y is worth reading before a press comes: inside
  // the recorded window as last measured. Never waits on the display.
  virtual bool rests_inside(double x, double y) = 0;
  virtual bool input_suspended() = 0;
  // Turns a finished batch into a step; false when the recording has just failed. `target`
  // is what the batch was pressed on, when its inputs were read.
  virtual bool commit(const capture_domain::InteractionBatch& batch,
                      std::optional<capture_protocol::CompanionSemanticEvent> event,
                      std::optional<ViewportOffset>& viewport_offset, std::optional<ReadTarget> target) = 0;
  virtual void mark_failed(SmartCaptureFailure failure) = 0;
};

// The worker's decisions, one message or time-out at a time, on a clock it is given.
class WorkerCore {
 public:
  enum class Next { Continue, End };

  // `now_ms` counts from `origin`, the instant inputs and companion events are timed from.
  WorkerCore(WorkerEnvironment& env, std::function<std::uint64_t()> now_ms,
             std::chrono::steady_clock::time_point origin = {});

  // The once-a-second geometry probe, run before each receive.
  Next before_receive();
  // How long the next receive may wait for a message. A pending batch is checked on every
  // receive time-out; with none a time-out has nothing to do, so the wait lasts until the
  // probe is due: an idle recording wakes once a second, not twenty times.
  [[nodiscard]] std::chrono::milliseconds receive_wait() const;
  // No message within the receive time-out.
  Next on_timeout();
  // `Stop`, or every sender gone: commits the pending batch and ends.
  void on_stop();
  Next on_message(WorkerMessage&& message);

  [[nodiscard]] const capture_domain::InteractionBatcher& batcher() const { return batcher_; }
  [[nodiscard]] const std::optional<ViewportOffset>& viewport_offset() const { return viewport_offset_; }

 private:
  struct TimedEvent {
    std::uint64_t received_ms;
    capture_protocol::CompanionSemanticEvent event;
  };
  // What a pending batch was pressed on, and where the run of its presses at one place began.
  struct PendingTarget {
    std::optional<ReadTarget> read;
    double x = 0, y = 0;
  };
  Next commit_batch(const capture_domain::InteractionBatch& batch, std::optional<ReadTarget> target);
  Next commit_taken_pending();
  std::optional<capture_domain::InteractionBatch> take_pending();
  Next offer(const capture_domain::Interaction& interaction, std::optional<ReadTarget> target);
  void join_target(const capture_domain::Interaction& interaction, std::optional<ReadTarget> target);
  // Quiet for its kind's gap by `at_ms`, or a commit_now batch a check has seen.
  bool pending_settled_at(std::uint64_t at_ms, std::uint64_t commit_now_after_ms) const;
  Next settle_pending_before(std::uint64_t at_ms);
  std::uint64_t time_of(const std::optional<std::chrono::steady_clock::time_point>& at);
  ReadTarget target_of(const InputMessage& message);
  Next on_input(const InputMessage& message);
  Next on_companion(capture_protocol::CompanionSemanticEvent event,
                    const std::optional<std::chrono::steady_clock::time_point>& sent_at);
  Next on_manual_step();
  // A probe the display left unanswered, asked at `asked_ms`: the recording goes on unless
  // the display has been silent for the whole limit.
  Next on_unanswered(std::uint64_t asked_ms);
  void learn_offset(double click_x, double click_y, const capture_protocol::CompanionSemanticEvent& viewport);

  WorkerEnvironment& env_;
  std::function<std::uint64_t()> now_ms_;
  std::chrono::steady_clock::time_point origin_;
  std::uint64_t last_probe_ms_ = 0;
  // When the first of the probes the display has left unanswered since its last answer was asked.
  std::optional<std::uint64_t> unanswered_since_ms_;
  capture_domain::InteractionBatcher batcher_;
  PendingTarget pending_target_;
  std::optional<TimedEvent> pending_companion_;
  std::optional<TimedEvent> pending_viewport_;
  std::optional<ViewportOffset> viewport_offset_;
  struct NativeInput {
    std::uint64_t at_ms;
    capture_domain::InteractionKind kind;
  };
  std::optional<NativeInput> last_native_input_;
  struct NativeClick {
    std::uint64_t at_ms;
    double x, y;
  };
  std::optional<NativeClick> last_native_click_;
};

inline constexpr std::chrono::milliseconds kWorkerReceiveTimeout{50};
// How long the display may leave the worker's probes unanswered before the recording fails.
// Another client may hold the server grabbed for seconds (a screenshot tool under load, a
// window manager's wireframe move), which says nothing of the target; a display silent this
// long is as good as gone, and the failure says for how long.
inline constexpr std::chrono::seconds kDisplayUnansweredLimit{30};
// How long the worker waits for the read of an input's target before it looks the target up
// itself: a few lookups' time, for a reader that is behind.
inline constexpr std::chrono::milliseconds kTargetReadWait{3000};

// Reads what each input was on, on a thread of its own ("velotra-target-reader"), in the order
// the inputs came: the screen is read while it still shows what the input was on, even when
// the worker is busy committing, and the tap never waits for an accessibility tree.
//
// A press is often answered before any read after it could be: a menu item pressed and let
// go of in one instant has closed its menu. So, as a screen reader reviews what the mouse
// stops on, the reader also reads what the pointer rests on (within the recorded window) and
// the focused element, once the input has been still for a moment; a press that comes with
// nothing changed since is on what that read found.
//
// Its owner (the recording) stops and joins it; the tap's sink only asks it to stop, so that
// the tap's thread never waits on an application that does not answer.
class TargetReader {
 public:
  // Past this many reads waiting, an input goes without one (the worker reads it).
  static constexpr std::size_t kMaxWaiting = 256;
  // Still this long (no move, press, release, crossing or focus change): the pointer rests.
  static constexpr std::chrono::milliseconds kRest{120};
  // One read's budget: a stopped reader ends within it.
  static constexpr std::chrono::milliseconds kReadBudget{700};

  explicit TargetReader(std::shared_ptr<WorkerEnvironment> env);
  // Stops and joins, unless it was joined already.
  ~TargetReader();
  TargetReader(const TargetReader&) = delete;
  TargetReader& operator=(const TargetReader&) = delete;

  // Ends the thread after the read in hand; the reads still waiting are given up (the worker
  // reads those itself). Does not wait.
  void stop();
  // Waits for the thread to end; never on the thread that stops the tap.
  void join();

  // The tap's side: a press, with the read it will be on (not valid when nothing reads it).
  TargetRead press(const capture_macos::Input& input);
  void observe(const capture_macos::Activity& activity);

  struct Reads;

 private:
  std::shared_ptr<Reads> reads_;
  std::jthread thread_;
};

// The input tap's sender of the worker channel: it sends each input on at once, with the
// read of what it was on to come.
class TargetReadingSink final : public capture_macos::InputSink {
 public:
  TargetReadingSink(WorkerSender sender, std::shared_ptr<TargetReader> reader);
  // Asks the reader to stop, and does not wait for it.
  ~TargetReadingSink() override;
  TargetReadingSink(const TargetReadingSink&) = delete;
  TargetReadingSink& operator=(const TargetReadingSink&) = delete;
  bool send(const capture_macos::Input& input) override;
  void observe(const capture_macos::Activity& activity) override;

 private:
  WorkerSender sender_;
  std::shared_ptr<TargetReader> reader_;
};

// The attach rule: a companion event describes a batch of its own kind that ended within
// 200 ms of its arrival.
bool companion_attaches(const capture_domain::InteractionBatch& batch, std::uint64_t received_ms,
                        const capture_protocol::CompanionSemanticEvent& event);

// A page point on the screen, with the learnt offset or else the default one.
capture_macos::Point client_point_on_screen(const capture_protocol::CompanionWindowGeometry& window,
                                            const capture_protocol::CompanionPoint& point,
                                            const std::optional<ViewportOffset>& offset);
ViewportOffset default_viewport_offset(const capture_protocol::CompanionWindowGeometry& window);

// An offset measured from a native position and the page position of the same spot, or
// nothing when it cannot be the viewport's place in this window.
std::optional<ViewportOffset> measured_viewport_offset(const capture_protocol::CompanionWindowGeometry& window,
                                                       double dx, double dy);

// One receive of the loop: the next message, waiting at most the given time.
using WorkerReceive = std::function<base::RecvStatus(std::chrono::milliseconds, std::optional<WorkerMessage>&)>;

// The thread body: drives a WorkerCore from the channel until it ends. Its clock counts from
// `origin`, when it starts unless told of an earlier instant.
void run_worker(WorkerEnvironment& env, WorkerReceiver& receiver,
                std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now());
// The same loop on a given core and receive.
void run_worker(WorkerCore& core, const WorkerReceive& receive);

}  // namespace velotra_desktop_lib::smart_capture
