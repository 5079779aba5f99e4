#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "capture_macos/backend.hpp"
#include "connection.hpp"

#include <X11/extensions/XShm.h>

namespace capture_macos::x11 {

struct WindowAtPoint {
  ::Window window = None;
  Rect frame;
  std::optional<std::int32_t> pid;
  // The window manager's frame around it (the title bar included); the window's own inside,
  // client-side shadows included, when it has none.
  Rect outer;
  // An override-redirect window of no client (a menu, a tooltip).
  bool popup = false;
  // Its title (_NET_WM_NAME, else WM_NAME); empty when it has none.
  std::string title;
};

// The backend's own X connection and what lives on it: the shared-memory segment of the
// screenshots and the redirections that keep picked windows rendered while covered. Shared
// by the services of one session, the content filters and the picker threads; every use is
// serialised.
class CaptureDisplay : public std::enable_shared_from_this<CaptureDisplay> {
 public:
  static base::Result<std::shared_ptr<CaptureDisplay>, std::string> open(const std::string& display_name);
  ~CaptureDisplay();
  CaptureDisplay(const CaptureDisplay&) = delete;
  CaptureDisplay& operator=(const CaptureDisplay&) = delete;

  [[nodiscard]] const std::string& display_name() const { return display_name_; }

  base::Result<ShareableContent, std::string> shareable_content(Deadline deadline);
  base::Result<Screenshot, std::string> screenshot(const ContentFilter& filter, const StreamConfiguration& config,
                                                   Deadline deadline);
  // The filter of a window keeps it redirected off-screen for as long as the filter lives,
  // so that its pixels stay readable when other windows cover it.
  base::Result<ContentFilterRef, std::string> window_filter(::Window window);
  base::Result<ContentFilterRef, std::string> display_filter(std::uint32_t display_id);

  std::optional<WindowAtPoint> window_at(double x, double y);
  // One client window, with its owner.
  std::optional<WindowAtPoint> window(::Window client);
  // The application window that has the keyboard focus, with its owner.
  std::optional<WindowAtPoint> focused_window();

  // The displays as RandR last announced them: read once, again after each of its change events.
  std::vector<DisplayInfo> current_displays();

  bool screen_capture_usable();
  bool record_present();

  void release_redirect(::Window window);
  void release_display_filter();

 private:
  explicit CaptureDisplay(std::unique_ptr<Connection> connection);
  struct Segment {
    XShmSegmentInfo info{};
    std::size_t size = 0;
    bool attached = false;
  };
  // A picked window's last picture, and the segment it reads into.
  struct LastFrame;

  base::Result<void, std::string> check_extensions();
  base::Result<void, std::string> ensure_segment(Segment& segment, std::size_t bytes);
  base::Result<void, std::string> attach_segment(Segment& segment, std::size_t bytes);
  void drop_segment(Segment& segment);
  // Read into `segment`; `patch` may change the image read, before it is scaled. With `keep`,
  // the picture read becomes its source (`segment` is then its own).
  base::Result<Screenshot, std::string> grab(Segment& segment, Drawable drawable, Visual* visual, int depth, int x,
                                             int y, std::uint32_t width, std::uint32_t height,
                                             const StreamConfiguration& config,
                                             const std::function<void(XImage&)>& patch = {}, LastFrame* keep = nullptr);
  std::optional<WindowAtPoint> describe(::Window window);
  std::vector<DisplayInfo> displays_locked();
  base::Result<Screenshot, std::string> grab_display(const DisplayInfo& display, const StreamConfiguration& config);
  base::Result<Screenshot, std::string> grab_window(::Window window, const StreamConfiguration& config);
  base::Result<Screenshot, std::string> grab_with_children(::Window window, const WindowState& state,
                                                           const std::vector<ChildWindow>& children,
                                                           const StreamConfiguration& config);
  // Each listed window's dialogs and menus, into the content.
  void add_child_frames(ShareableContent& content, const std::vector<::Window>& listed,
                        const std::vector<std::optional<WindowState>>& states);
  std::vector<ChildWindow> children_of_window(::Window window);
  void hold_redirect_locked(::Window window);
  void release_redirect_locked(::Window window);

  // Timed: a listing gives up by its deadline while another thread waits on the server.
  std::timed_mutex mutex_;
  std::unique_ptr<Connection> c_;
  ClientWindows clients_;
  std::string display_name_;
  bool record_ = false;

  // Displays are read into this one; each picked window has its own (LastFrame).
  Segment segment_;
  // Whether the last segment asked for was attached: screen capture is usable.
  std::atomic<bool> shared_memory_{false};
  std::map<::Window, int> redirects_;  // window → filters that hold its redirection
  // A picked window's dialogs and menus that its frames have shown: redirected while it is.
  std::map<::Window, std::set<::Window>> child_redirects_;

  int randr_event_base_ = -1;
  bool displays_stale_ = true;
  std::vector<DisplayInfo> displays_;

  // A window's last picture, answered while it cannot be read (minimised, on another workspace).
  std::map<::Window, std::unique_ptr<LastFrame>> last_frames_;
  LastFrame& last_frame(::Window window);  // made empty on first use

  // Display filters alive, and the windows they keep redirected to read what lies beneath our
  // own windows.
  int display_filters_ = 0;
  std::set<::Window> beneath_;
};

}  // namespace capture_macos::x11
