/*
 * Forwards window and tray-icon requests from handles that hold only a weak reference to the
 * Application onto its main thread. Each call first locks the weak pointer and fails with
 * application_ended() if the application is gone. It then runs the work through run_on_main and
 * passes back either run_on_main's own failure or the result produced on the main thread.
 */
#include "application.hpp"

namespace shell {

// ---- Window and tray handles ------------------------------------------------------------------

namespace {
Result<void> window_call(const std::weak_ptr<Application>& weak, const std::string& label, WindowOp op) {
  auto application = weak.lock();
  if (!application) return base::fail(application_ended());
  Result<void> out;
  // out is captured by reference and returned afterwards, so this relies on run_on_main having run
  // the body before it returns success.
  auto ran = application->run_on_main([&] { out = application->backend_->window_op(label, op); });
  if (!ran) return ran;
  return out;
}
}  // namespace

Result<void> Window::show() const { return window_call(application_, label_, WindowOp::Show); }
Result<void> Window::hide() const { return window_call(application_, label_, WindowOp::Hide); }
Result<void> Window::unminimize() const { return window_call(application_, label_, WindowOp::Unminimize); }
Result<void> Window::set_focus() const { return window_call(application_, label_, WindowOp::Focus); }

Result<void> TrayIcon::set_tooltip(std::string text) const {
  auto ok = with_native([&](NativeStatusItem* item) {
    if (item == nullptr) return false;
    item->set_tooltip(text);
    return true;
  });
  if (!ok) return base::fail(ok.error());
  // A false answer means the tray id was no longer in the application's trays when the body ran on
  // the main thread.
  if (!*ok) return base::fail(Error{"the status item is gone"});
  return {};
}

Result<bool> TrayIcon::with_native(const std::function<bool(NativeStatusItem*)>& body) const {
  auto application = application_.lock();
  if (!application) return base::fail(application_ended());
  bool answer = false;
  auto ran = application->run_on_main([&] {
    auto it = application->trays.find(id_);
    answer = body(it == application->trays.end() ? nullptr : it->second.first.get());
  });
  if (!ran) return base::fail(ran.error());
  return answer;
}

}  // namespace shell
