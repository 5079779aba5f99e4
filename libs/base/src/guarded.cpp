/*
 * Reports a poisoned lock by its text on stderr, flushes it, and aborts the process.
 */
#include "base/guarded.hpp"

#include <cstdio>
#include <cstdlib>

namespace base {

void die_poisoned(std::string_view lock_text) {
  std::fprintf(stderr, "%.*s: poisoned by a failed holder\n", static_cast<int>(lock_text.size()), lock_text.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace base
