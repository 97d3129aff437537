// The hook through which each platform implementation's clocks and sleeps
// defer to the hand-moved clock of the tests (platform/testing.h). Without
// one in place, each call costs one relaxed atomic load.
#pragma once

#include <chrono>
#include <cstdint>

namespace qor::env::seam {

// The hand-moved clock's readings; false when none is in place.
[[nodiscard]] bool manual_now(std::int64_t& wall_ns, std::int64_t& monotonic_ns) noexcept;

// Waits until the hand-moved clock has been advanced by `d`; false (at once)
// when none is in place, and the caller sleeps for real.
[[nodiscard]] bool manual_sleep(std::chrono::milliseconds d) noexcept;

}  // namespace qor::env::seam
