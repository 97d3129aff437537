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
// `error` (n counts from 1); n = 0 disables the fault. With `only` (a call's
// name such as "fsync"), only calls of that name are counted and failed.
void fail_syscall_at(long n, int error, const char* only = nullptr) noexcept;

// System calls made through the seam since the last fail_syscall_at() (of
// the name given there, if any).
[[nodiscard]] long syscall_count() noexcept;

}  // namespace qor::env::testing
