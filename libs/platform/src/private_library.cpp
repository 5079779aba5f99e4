/*
 * Loads a shared library with every symbol bound at load time and kept out of the global
 * namespace. Lookups give null once loading has failed, and error() pairs the library's
 * description with the dlerror text or a recorded missing symbol.
 */
#include "platform/private_library.hpp"

#include <dlfcn.h>

#include <utility>

namespace platform {

PrivateLibrary::PrivateLibrary(const char* soname, std::string what) : what_(std::move(what)) {
  handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    open_error_ = why != nullptr ? why : soname;
  }
}

void* PrivateLibrary::symbol(const char* name) const { return handle_ != nullptr ? dlsym(handle_, name) : nullptr; }

std::string PrivateLibrary::error() const {
  if (handle_ == nullptr) return what_ + " could not be loaded: " + open_error_;
  if (!missing_.empty()) return what_ + " lacks " + missing_;
  return {};
}

}  // namespace platform
