// The state of the tests' seams, shared by every platform: the fault seam (a
// counter of calls, of every name or of one, and the call number at which, or
// from which on, calls fail with the errno value a test chose) and the
// free-space override. Tests set them through platform/testing.h; each
// platform's wrappers ask them and turn the answer into their own terms.
#pragma once

#include <optional>

namespace qor::env::seam {

// True when this call (of the system function `name`) is one a test asked to
// fail; `error` is then the errno value to fail it with. In production one
// relaxed load.
[[nodiscard]] bool injected(const char* name, int& error) noexcept;

// True when a test set the free space a disk check sees; `bytes` is then it
// (empty: the query fails).
[[nodiscard]] bool free_bytes_set(std::optional<double>& bytes) noexcept;

}  // namespace qor::env::seam
