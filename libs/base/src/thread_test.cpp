/*
 * Checks named threads: the OS name is cut to 15 bytes while current_thread_name() keeps the
 * whole, an escaping exception does not reach the spawner, destruction requests stop and joins,
 * and a failed start returns the system text without running the body.
 */
#include "base/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace {

TEST(NamedThread, OsNameIsCutTo15BytesAndRecordsKeepTheWhole) {
  std::string seen_full, seen_os;
  {
    auto thread = base::spawn_named("velotra-smart-step-worker", [&] {
      seen_full = base::current_thread_name();
      char buf[64] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      seen_os = buf;
    });
    ASSERT_TRUE(thread.has_value());
  }  // joined here
  EXPECT_EQ(seen_full, "velotra-smart-step-worker");
  // The first 15 bytes of the 25-byte name.
  EXPECT_EQ(seen_os, "velotra-smart-s");
  EXPECT_EQ(base::os_thread_name("short"), "short");
  // Never cut inside a character.
  EXPECT_EQ(base::os_thread_name("abcdefghijklmn\xED\x95\x9C"), "abcdefghijklmn");
}

TEST(NamedThread, ExceptionDoesNotEscapeAndStopIsDelivered) {
  std::atomic<bool> stopped{false};
  {
    auto failing = base::spawn_named("velotra-fail", [] { throw std::runtime_error("boom"); });
    ASSERT_TRUE(failing.has_value());
    auto waiting = base::spawn_named("velotra-wait", [&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::yield();
      stopped = true;
    });
    ASSERT_TRUE(waiting.has_value());
  }
  // Leaving the scope requested stop on the waiting thread and joined it before this check.
  EXPECT_TRUE(stopped);
}

TEST(NamedThread, AThreadThatCannotBeStartedAnswersTheSystemTextWithItsNumber) {
  // No stack can be mapped larger than the address space, so pthread_create answers EAGAIN
  // for every new thread, whatever limits root escapes.
  pthread_attr_t saved;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  pthread_attr_t huge;
  ASSERT_EQ(pthread_attr_init(&huge), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&huge, std::size_t{1} << 50), 0);
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
  bool ran = false;
  auto thread = base::spawn_named("velotra-unstartable", [&] { ran = true; });
  // The default attributes are restored before any assertion, so a failure here still leaves later
  // tests with normal stacks.
  EXPECT_EQ(pthread_setattr_default_np(&saved), 0);
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&saved);
  ASSERT_FALSE(thread.has_value());
  EXPECT_EQ(thread.error(), "Resource temporarily unavailable (os error 11)");
  EXPECT_FALSE(ran);
}

}  // namespace
