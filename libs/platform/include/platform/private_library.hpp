#pragma once

#include <string>

namespace platform {

// A shared library opened at its first use in a scope of its own (RTLD_LOCAL): its symbols never
// join the global scope that every later library's look-ups walk, and a program that never
// needs it never loads it. Never closed: its state lives as long as the process.
class PrivateLibrary {
 public:
  // `what` names the library in error(), e.g. "the HTTPS client's library".
  PrivateLibrary(const char* soname, std::string what);

  // Looks `name` up into `entry`; a missing entry point is remembered for error().
  template <typename F>
  void take(F& entry, const char* name) {
    entry = reinterpret_cast<F>(symbol(name));
    if (entry == nullptr) missing_ = name;
  }

  // Empty once the library is open and every entry point taken was found.
  [[nodiscard]] std::string error() const;

 private:
  void* symbol(const char* name) const;
  void* handle_ = nullptr;
  std::string what_;
  std::string open_error_;
  std::string missing_;
};

}  // namespace platform
