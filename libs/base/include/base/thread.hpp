#pragma once

#include <exception>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/result.hpp"
#include "base/system_error.hpp"

namespace base {

// The OS keeps at most 15 bytes of a thread name; our records keep the whole name.
inline constexpr std::size_t kOsThreadNameMax = 15;

std::string os_thread_name(std::string_view name);

// The full name the calling thread was started with ("" for threads we did not start).
std::string_view current_thread_name();

namespace detail {
void enter_named_thread(const std::string& name);
void report_escaped_exception(std::string_view name, std::exception_ptr error) noexcept;
}  // namespace detail

// Starts a thread that carries `name`. Nothing the body throws escapes the thread: it is
// reported on stderr and the thread ends. The result is system_error_text of the error when
// the thread could not be created.
template <typename F>
Result<std::jthread, std::string> spawn_named(std::string name, F&& body) {
  auto run = [name, fn = std::forward<F>(body)](std::stop_token stop) mutable noexcept {
    detail::enter_named_thread(name);
    try {
      if constexpr (std::is_invocable_v<F&, std::stop_token>) {
        fn(std::move(stop));
      } else {
        fn();
      }
    } catch (...) {
      detail::report_escaped_exception(name, std::current_exception());
    }
  };
  try {
    return std::jthread(std::move(run));
  } catch (const std::system_error& e) {
    // std::thread reports the pthread_create error number in the generic category.
    return fail(system_error_text(e.code().value()));
  }
}

}  // namespace base
