// What differs between the compilers and C libraries the library is built
// with, said once: the length of a C string bounded by a limit, the line of
// a function's caller as a default argument, and a request to inline a hot
// helper.
#pragma once

#include <cstddef>
#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
// The caller's line, as the default argument of a function that logs for it.
#define QOR_CALLER_LINE() static_cast<int>(std::source_location::current().line())
#else
#define QOR_CALLER_LINE() __builtin_LINE()
#endif

#if defined(__GNUC__) || defined(__clang__)
#define QOR_ALWAYS_INLINE [[gnu::always_inline]] inline
// The same for a lambda, written after its parameter list.
#define QOR_INLINE_LAMBDA __attribute__((always_inline))
#else
#define QOR_ALWAYS_INLINE inline
#define QOR_INLINE_LAMBDA
#endif

namespace qor {

// The length of the C string `s`, or `limit` when it holds no NUL within
// its first `limit` characters (no byte past the NUL or the limit is read).
[[nodiscard]] constexpr std::size_t bounded_length(const char* s, std::size_t limit) noexcept {
  std::size_t n = 0;
  while (n < limit && s[n] != '\0') ++n;
  return n;
}

}  // namespace qor
