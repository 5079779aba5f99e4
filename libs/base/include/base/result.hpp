#pragma once

#include <tl/expected.hpp>

namespace base {

// Errors are values. tl::expected stands in for std::expected, which g++ 12 only
// offers in C++23 mode and clang 14 cannot use with libstdc++ at all.
template <typename T, typename E>
using Result = tl::expected<T, E>;

template <typename E>
using Unexpected = tl::unexpected<E>;

template <typename E>
[[nodiscard]] Unexpected<std::decay_t<E>> fail(E&& error) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(error));
}

}  // namespace base
