#include "capture_macos/null_backend.hpp"

#include <memory>
#include <utility>

namespace capture_macos {
namespace {

class NullScreenCapture final : public ScreenCapture {
 public:
  explicit NullScreenCapture(const std::string& reason) : text_("screen capture is unavailable: " + reason) {}

  base::Result<ShareableContent, std::string> shareable_content(Deadline) override { return base::fail(text_); }
  base::Result<Screenshot, std::string> screenshot(const ContentFilterRef&, const StreamConfiguration&,
                                                   Deadline) override {
    return base::fail(text_);
  }
  void present_picker(const PickerConfiguration&, PickerCompletion done) override { done(PickerFailure{text_}); }

 private:
  std::string text_;
};

class NullAccessibility final : public Accessibility {
 public:
  AxElementRef system_wide_element(Deadline) override { return nullptr; }
  AxElementRef application_element(std::int32_t, Deadline) override { return nullptr; }
  AxElementRef element_at_position(const AxElementRef&, float, float, Deadline) override { return nullptr; }
  AxValue attribute(const AxElementRef&, std::string_view, Deadline) override { return {}; }
  std::optional<std::int32_t> element_pid(const AxElementRef&, Deadline) override { return std::nullopt; }
};

class NullInputMonitoring final : public InputMonitoring {
 public:
  explicit NullInputMonitoring(const std::string& reason) : text_("input listening is unavailable: " + reason) {}

  base::Result<std::unique_ptr<InputTap>, std::string> create_tap() override { return base::fail(text_); }

 private:
  std::string text_;
};

class NullPermissions final : public Permissions {
 public:
  explicit NullPermissions(std::string reason) : reason_(std::move(reason)) {}

  [[nodiscard]] std::optional<std::string> unavailable_reason() const override { return reason_; }
  bool accessibility_trusted(Deadline) override { return false; }
  bool listen_event_access(Deadline) override { return false; }
  bool screen_capture_access(Deadline) override { return false; }
  bool request_accessibility_trust() override { return false; }
  bool request_listen_event_access() override { return false; }
  bool request_screen_capture_access() override { return false; }

 private:
  std::string reason_;
};

}  // namespace

Backends make_null_backends(std::string reason) {
  return Backends{std::make_shared<NullScreenCapture>(reason), std::make_shared<NullAccessibility>(),
                  std::make_shared<NullInputMonitoring>(reason), std::make_shared<NullPermissions>(std::move(reason))};
}

}  // namespace capture_macos
