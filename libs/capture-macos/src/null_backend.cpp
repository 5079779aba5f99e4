#include "capture_macos/null_backend.hpp"

#include <utility>

namespace capture_macos {
namespace {

class NullBackend final : public Backend {
 public:
  explicit NullBackend(std::string reason) : reason_(std::move(reason)) {}

  [[nodiscard]] std::optional<std::string> unavailable_reason() const override { return reason_; }

  base::Result<ShareableContent, std::string> shareable_content(Deadline) override {
    return base::fail(screen_text());
  }
  base::Result<Screenshot, std::string> screenshot(const ContentFilterRef&,
                                                   const StreamConfiguration&, Deadline) override {
    return base::fail(screen_text());
  }
  void present_picker(const PickerConfiguration&, PickerCompletion done) override {
    done(PickerFailure{screen_text()});
  }

  bool accessibility_trusted(Deadline) override { return false; }
  AxElementRef system_wide_element(Deadline) override { return nullptr; }
  AxElementRef application_element(std::int32_t, Deadline) override { return nullptr; }
  AxElementRef element_at_position(const AxElementRef&, float, float, Deadline) override {
    return nullptr;
  }
  AxValue attribute(const AxElementRef&, std::string_view, Deadline) override { return {}; }
  std::optional<std::int32_t> element_pid(const AxElementRef&, Deadline) override {
    return std::nullopt;
  }

  base::Result<std::unique_ptr<InputTap>, std::string> create_input_tap() override {
    return base::fail("input listening is unavailable: " + reason_);
  }

  bool listen_event_access(Deadline) override { return false; }
  bool screen_capture_access(Deadline) override { return false; }
  bool request_accessibility_trust() override { return false; }
  bool request_listen_event_access() override { return false; }
  bool request_screen_capture_access() override { return false; }

 private:
  [[nodiscard]] std::string screen_text() const {
    return "screen capture is unavailable: " + reason_;
  }

  std::string reason_;
};

}  // namespace

std::shared_ptr<Backend> make_null_backend(std::string reason) {
  return std::make_shared<NullBackend>(std::move(reason));
}

}  // namespace capture_macos
