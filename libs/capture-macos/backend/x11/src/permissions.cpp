#include <utility>

#include "capture_macos/timeouts.hpp"
#include "services.hpp"

namespace capture_macos::x11 {
namespace {

// What the session offers stands for consent: screen recording is a display with COMPOSITE
// and shared memory, input monitoring the RECORD extension, accessibility an enabled bus.
class SessionPermissions final : public Permissions {
 public:
  SessionPermissions(std::shared_ptr<CaptureDisplay> display, std::shared_ptr<Atspi> atspi)
      : display_(std::move(display)), atspi_(std::move(atspi)) {}

  [[nodiscard]] std::optional<std::string> unavailable_reason() const override { return std::nullopt; }

  bool accessibility_trusted(Deadline deadline) override { return atspi_->enabled(deadline); }
  bool listen_event_access(Deadline) override { return display_->record_present(); }
  bool screen_capture_access(Deadline) override { return display_->screen_capture_usable(); }

  // Accessibility is the session's switch, which toolkits follow: the user's press sets it.
  // Screen recording and input monitoring have nothing to ask for beyond what the checks read.
  bool request_accessibility_trust() override {
    const auto deadline = timeouts::deadline_in(timeouts::kPermissionCheck);
    if (atspi_->enabled(deadline)) return true;
    atspi_->set_enabled(true, deadline);
    return atspi_->enabled(deadline);
  }
  bool request_listen_event_access() override { return display_->record_present(); }
  bool request_screen_capture_access() override { return display_->screen_capture_usable(); }

 private:
  std::shared_ptr<CaptureDisplay> display_;
  std::shared_ptr<Atspi> atspi_;
};

}  // namespace

std::shared_ptr<Permissions> make_permissions(std::shared_ptr<CaptureDisplay> display, std::shared_ptr<Atspi> atspi) {
  return std::make_shared<SessionPermissions>(std::move(display), std::move(atspi));
}

}  // namespace capture_macos::x11
