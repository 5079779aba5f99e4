/*
 * Names threads twice: the full name in a thread-local for current_thread_name(), and a
 * byte-limited copy cut on a character boundary for the OS; also prints an exception that ended a
 * thread to stderr.
 */
#include "base/thread.hpp"

#include <pthread.h>

#include <cstdio>

#include "base/utf8.hpp"

namespace base {
namespace {
thread_local std::string t_name;
}

std::string os_thread_name(std::string_view name) { return std::string(utf8_prefix(name, kOsThreadNameMax)); }

std::string_view current_thread_name() { return t_name; }

namespace detail {

void enter_named_thread(const std::string& name) {
  t_name = name;
  pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
}

void report_escaped_exception(std::string_view name, std::exception_ptr error) noexcept {
  const char* what = "unknown exception";
  try {
    // Rethrowing is the only way to read what() from an exception_ptr; non-standard exceptions
    // keep the default text.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::fprintf(stderr, "thread %.*s ended by an exception: %s\n", static_cast<int>(name.size()), name.data(), what);
}

}  // namespace detail
}  // namespace base
