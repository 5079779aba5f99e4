#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "capture_macos/backend.hpp"

#include "connection.hpp"

#include <X11/extensions/record.h>

namespace capture_macos::x11 {

// Listens to every client's key and button presses through the RECORD extension, which
// only copies them: delivery to the applications is untouched. RECORD needs two
// connections, one to control the recording context and one that carries its data; both
// belong to the thread that uses the tap.
class RecordTap final : public InputTap {
 public:
  static base::Result<std::unique_ptr<RecordTap>, std::string> open(const std::string& display);
  ~RecordTap() override;
  RecordTap(const RecordTap&) = delete;
  RecordTap& operator=(const RecordTap&) = delete;

  base::Result<void, std::string> attach() override;
  void enable() override;
  void run_slice(std::chrono::milliseconds max, const std::function<void(const RawInputEvent&)>& on_event) override;
  std::shared_ptr<TapWaker> waker() override;

 private:
  class Waker;
  RecordTap(std::unique_ptr<Connection> control, std::unique_ptr<Connection> data);
  static void on_data(XPointer self, XRecordInterceptData* data);
  void take(const XRecordInterceptData& data);
  void read_modifier_map();

  std::unique_ptr<Connection> control_;
  std::unique_ptr<Connection> data_;
  XRecordContext context_ = 0;
  bool enabled_ = false;
  unsigned alt_mask_ = Mod1Mask;
  unsigned super_mask_ = Mod4Mask;
  std::array<bool, 256> modifier_keys_{};
  std::vector<RawInputEvent> pending_;
  std::shared_ptr<Waker> waker_;  // none when the system gave no eventfd
};

}  // namespace capture_macos::x11
