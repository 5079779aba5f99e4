/*
 * Serves screen capture on X11 by passing content listings, screenshots and filters straight to a
 * shared CaptureDisplay, and runs each picker presentation on a thread of its own. Each picker run
 * holds an eventfd that cancels it and a shared flag that its thread raises after calling the
 * completion. The runs sit in a list guarded by a mutex. Finished runs are joined and closed at
 * the next presentation, and the destructor cancels and joins whatever remains.
 */
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/system_error.hpp"
#include "base/thread.hpp"
#include "picker.hpp"
#include "services.hpp"

namespace capture_macos::x11 {
namespace {

// The cancel descriptor is closed only after the thread is joined, so the picker never watches a
// closed descriptor.
struct PickerRun {
  std::jthread thread;
  int cancel_fd = -1;
  std::shared_ptr<std::atomic<bool>> finished;
};

// Every presentation has a picker thread of its own; those still open when this goes are
// cancelled and joined.
class X11ScreenCaptureImpl final : public X11ScreenCapture {
 public:
  explicit X11ScreenCaptureImpl(std::shared_ptr<CaptureDisplay> display) : display_(std::move(display)) {}

  ~X11ScreenCaptureImpl() override {
    std::vector<PickerRun> runs;
    {
      const std::lock_guard lock(pickers_mutex_);
      // Taken out under the lock so that joining, which waits for each picker to end, happens
      // without holding it.
      runs.swap(pickers_);
    }
    for (auto& run : runs) finish(run, true);
  }
  X11ScreenCaptureImpl(const X11ScreenCaptureImpl&) = delete;
  X11ScreenCaptureImpl& operator=(const X11ScreenCaptureImpl&) = delete;

  base::Result<ShareableContent, std::string> shareable_content(Deadline deadline) override {
    return display_->shareable_content(deadline);
  }

  base::Result<Screenshot, std::string> screenshot(const ContentFilterRef& filter, const StreamConfiguration& config,
                                                   Deadline deadline) override {
    if (!filter) return base::fail(std::string("no content filter to capture"));
    return display_->screenshot(*filter, config, deadline);
  }

  void present_picker(const PickerConfiguration& config, PickerCompletion done) override {
    reap_finished();
    // With no allowed modes, the picker picks a single window; otherwise it uses the first listed
    // mode.
    const PickerMode mode = config.allowed_modes.empty() ? PickerMode::SingleWindow : config.allowed_modes.front();
    // Held by pointer so the completion stays callable here if the thread cannot start, after the
    // lambda has captured a copy.
    auto completion = std::make_shared<PickerCompletion>(std::move(done));
    const int cancel_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (cancel_fd < 0) {
      (*completion)(PickerFailure{"the picker cannot start: " + base::last_system_error_text()});
      return;
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto spawned = base::spawn_named("velotra-x11-picker", [display = display_, mode, cancel_fd, completion, finished] {
      PickerOutcome outcome = PickerFailure{"the picker failed"};
      // An exception leaves the failure outcome in place, so the completion is called once either
      // way.
      try {
        outcome = run_picker(*display, mode, cancel_fd);
      } catch (...) {
      }
      (*completion)(std::move(outcome));
      // Raised after the completion returns, so a run is reaped only once its completion is done.
      finished->store(true);
    });
    // No run is recorded for a thread that never started, so its descriptor is closed here.
    if (!spawned) {
      ::close(cancel_fd);
      (*completion)(PickerFailure{"the picker cannot start: " + spawned.error()});
      return;
    }
    const std::lock_guard lock(pickers_mutex_);
    pickers_.push_back(PickerRun{std::move(*spawned), cancel_fd, std::move(finished)});
  }

  base::Result<ContentFilterRef, std::string> window_filter(std::uint32_t window_id) override {
    return display_->window_filter(window_id);
  }
  base::Result<ContentFilterRef, std::string> display_filter(std::uint32_t display_id) override {
    return display_->display_filter(display_id);
  }

 private:
  static void finish(PickerRun& run, bool cancel) {
    if (cancel) {
      const std::uint64_t one = 1;
      (void)!::write(run.cancel_fd, &one, sizeof one);
    }
    // A finished run is joined without cancelling, since its thread has already ended.
    if (run.thread.joinable()) run.thread.join();
    ::close(run.cancel_fd);
  }

  void reap_finished() {
    std::vector<PickerRun> done;
    {
      const std::lock_guard lock(pickers_mutex_);
      for (auto it = pickers_.begin(); it != pickers_.end();) {
        if (it->finished->load()) {
          done.push_back(std::move(*it));
          it = pickers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& run : done) finish(run, false);
  }

  std::shared_ptr<CaptureDisplay> display_;
  std::mutex pickers_mutex_;
  std::vector<PickerRun> pickers_;
};

}  // namespace

std::shared_ptr<X11ScreenCapture> make_screen_capture(std::shared_ptr<CaptureDisplay> display) {
  return std::make_shared<X11ScreenCaptureImpl>(std::move(display));
}

}  // namespace capture_macos::x11
