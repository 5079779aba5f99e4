#include <utility>

#include "record_tap.hpp"
#include "services.hpp"

namespace capture_macos::x11 {
namespace {

class RecordInputMonitoring final : public InputMonitoring {
 public:
  explicit RecordInputMonitoring(std::string display_name) : display_name_(std::move(display_name)) {}

  base::Result<std::unique_ptr<InputTap>, std::string> create_tap() override {
    auto tap = RecordTap::open(display_name_);
    if (!tap) return base::fail(std::move(tap.error()));
    return std::unique_ptr<InputTap>(std::move(*tap));
  }

 private:
  std::string display_name_;
};

}  // namespace

std::shared_ptr<InputMonitoring> make_input_monitoring(std::string display_name) {
  return std::make_shared<RecordInputMonitoring>(std::move(display_name));
}

}  // namespace capture_macos::x11
