#include "base/system_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>

namespace {

TEST(SystemError, TextCarriesDescriptionAndNumber) {
  EXPECT_EQ(base::system_error_text(ENOSPC), "No space left on device (os error 28)");
  EXPECT_EQ(base::system_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(base::system_error_text(99999), "Unknown error 99999 (os error 99999)");
}

TEST(SystemError, TextDoesNotFollowTheProcessLocale) {
  // GTK sets the user's locale at start; the disk-full mapping still needs this text.
  std::setlocale(LC_ALL, "C.UTF-8");
  errno = ENOSPC;
  EXPECT_EQ(base::last_system_error_text(), "No space left on device (os error 28)");
  std::setlocale(LC_ALL, "C");
}

}  // namespace
