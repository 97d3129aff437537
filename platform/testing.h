// Test-only seams of the platform layer. Internal to the library (never
// exported); unit tests link the library's static core to reach them.
#pragma once

#include <chrono>
#include <optional>

namespace qor::env::testing {

// Shortens (or, with 0, restores) the 60-second bound on lock waits.
void set_lock_timeout(std::chrono::milliseconds bound) noexcept;

// Makes free_bytes() report `bytes` for every path (a negative number: that
// the free space cannot be had); nullopt restores the real query.
void set_free_bytes(std::optional<double> bytes) noexcept;

// Makes the n-th system call made through the seam from now on fail with
// `error` (n counts from 1); n = 0 disables the fault.
void fail_syscall_at(long n, int error) noexcept;

// Makes every system call made through the seam fail with `error`, from the
// n-th on (n counts from 1), until the next fail_syscall_at(): a fault that
// lasts, like a full disk. The wrappers that retry EINTR retry an injected
// EINTR too, so EINTR is meaningful as a one-shot fault only.
void fail_syscalls_from(long n, int error) noexcept;

// System calls made through the seam since the last fail_syscall_at() or
// fail_syscalls_from().
[[nodiscard]] long syscall_count() noexcept;

// The name of the first call that an armed fault made fail ("open",
// "renameat", "fsync"...), or nullptr when none has failed yet.
[[nodiscard]] const char* failed_syscall() noexcept;

}  // namespace qor::env::testing
