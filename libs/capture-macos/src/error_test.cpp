#include "capture_macos/error.hpp"

#include <gtest/gtest.h>

namespace capture_macos {
namespace {

using Kind = MacCaptureError::Kind;

TEST(MacCaptureErrorTest, EachVariantHasItsText) {
  EXPECT_EQ(MacCaptureError::picker_cancelled().text(), "capture picker cancelled");
  EXPECT_EQ(MacCaptureError::target_kind_mismatch().text(), "picker returned a different target kind");
  EXPECT_EQ(MacCaptureError::permission_denied().text(), "capture permission denied");
  EXPECT_EQ(MacCaptureError::target_closed().text(), "selected target is closed");
  EXPECT_EQ(MacCaptureError::failed("The Stream Failed").text(), "The Stream Failed");
  EXPECT_EQ(MacCaptureError::event_tap_unavailable().text(), "input monitoring event tap unavailable");
}

TEST(ClassifyCaptureErrorTest, FollowsTheRulesInOrder) {
  struct Case {
    const char* text;
    Kind kind;
  };
  const Case cases[] = {
      {"The user declined TCCs: PERMISSION missing", Kind::PermissionDenied},
      {"Application Not AuThOrIzEd to capture", Kind::PermissionDenied},
      // The permission rule wins over the window rule.
      {"window closed: permission revoked", Kind::PermissionDenied},
      {"The WINDOW was Closed", Kind::TargetClosed},
      {"invalid window id", Kind::TargetClosed},
      {"Window moved to another Space", Kind::Failed},
      {"display closed", Kind::Failed},
      {"", Kind::Failed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_capture_error(c.text).kind(), c.kind) << c.text;
  }
}

TEST(ClassifyCaptureErrorTest, FailedKeepsTheTextAsGiven) {
  EXPECT_EQ(classify_capture_error("Window moved to another Space").text(), "Window moved to another Space");
  // Only ASCII letters are lowered for the test; a non-ASCII capital I keeps the word apart.
  EXPECT_EQ(classify_capture_error("PERM\xC4\xB0SSION").kind(), Kind::Failed);
}

}  // namespace
}  // namespace capture_macos
