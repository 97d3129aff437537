// The state of the tests' seams, shared by every platform: the fault seam (a
// counter of calls, of every name or of one, and the call number at which, or
// from which on, calls fail with the errno value a test chose) and the
// free-space override. Tests set them through platform/testing.h; each
// platform's wrappers ask them and turn the answer into their own terms.
#pragma once

#include <atomic>
#include <optional>

namespace qor::env::seam {

namespace detail {
// The call number at which (or from which on) calls fail; 0 while no test
// asked for a failure.
extern std::atomic<long> fail_at;
[[nodiscard]] bool injected_armed(const char* name, int& error) noexcept;
}  // namespace detail

// True when this call (of the system function `name`) is one a test asked to
// fail; `error` is then the errno value to fail it with. In production one
// relaxed load, inlined into the wrapper.
[[nodiscard]] inline bool injected(const char* name, int& error) noexcept {
  return detail::fail_at.load(std::memory_order_relaxed) != 0 &&
         detail::injected_armed(name, error);
}

// True when a test set the free space a disk check sees; `bytes` is then it
// (empty: the query fails).
[[nodiscard]] bool free_bytes_set(std::optional<double>& bytes) noexcept;

}  // namespace qor::env::seam
