// Test-only seams of the platform layer. Internal to the library (never
// exported); unit tests link the library's static core to reach them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace qor::env::testing {

// Shortens (or, with 0, restores) the 60-second bound on lock waits.
void set_lock_timeout(std::chrono::milliseconds bound) noexcept;

// Makes free_bytes() report `bytes` for every path (a negative number: that
// the free space cannot be had); nullopt restores the real query.
void set_free_bytes(std::optional<double> bytes) noexcept;

// Makes the n-th system call made through the seam from now on fail with
// `error` (n counts from 1); n = 0 disables the fault. With `only` (a call's
// name such as "fsync"), only calls of that name are counted and failed.
void fail_syscall_at(long n, int error, const char* only = nullptr) noexcept;

// Makes every system call made through the seam fail with `error`, from the
// n-th on (n counts from 1), until the next fail_syscall_at(): a fault that
// lasts, like a full disk. The wrappers that retry EINTR retry an injected
// EINTR too, so EINTR is meaningful as a one-shot fault only.
void fail_syscalls_from(long n, int error) noexcept;

// Runs `step` just before the n-th call of the name `only` made through the
// seam from now on (n counts from 1), which then goes on as usual: another
// program's doing at that very moment. n = 0, or the next fail_syscall_at(),
// disarms it.
void run_before_syscall(long n, const char* only, void (*step)()) noexcept;

// System calls made through the seam since the last fail_syscall_at() (of
// the name given there, if any) or fail_syscalls_from().
[[nodiscard]] long syscall_count() noexcept;

// The name of the first call that an armed fault made fail ("open",
// "renameat", "fsync"...), or nullptr when none has failed yet.
[[nodiscard]] const char* failed_syscall() noexcept;

// The longest time the library's fork handlers made a fork wait (for the
// locks they take before it) since the last call, which starts the count
// afresh. Zero where there is no fork.
[[nodiscard]] std::chrono::nanoseconds longest_fork_wait() noexcept;

// A clock moved by hand. While one exists (one at a time), wall_clock_ns()
// and monotonic_ns() give its readings, which move only when the test moves
// them, and sleep_for() waits until the clock has been advanced past the
// sleep's end. It starts at the real clocks' readings. When it goes, the real
// clocks are back and sleepers still waiting return at once.
class ManualClock {
 public:
  ManualClock();
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  // Moves both clocks on by `d` and wakes the sleeps that have then ended.
  void advance(std::chrono::nanoseconds d) noexcept;
  // Sets the wall clock's reading (the monotonic clock stays).
  void set_wall(std::int64_t ns) noexcept;
  // Sleeps begun since the clock was made.
  [[nodiscard]] long sleeps() const noexcept;
  // Waits, in real time and at most `bound`, until `n` sleeps have begun.
  [[nodiscard]] bool wait_for_sleeps(
      long n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
};

}  // namespace qor::env::testing
