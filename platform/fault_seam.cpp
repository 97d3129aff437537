// The tests' seams' state and the tests' controls over it
// (platform/testing.h). Everything is atomic so that tests may run several
// threads.
#include "platform/fault_seam.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/testing.h"

namespace qor::env {
namespace {

std::atomic<long> g_calls{0};
std::atomic<bool> g_persistent{false};
std::atomic<int> g_fail_errno{0};
std::atomic<const char*> g_failed_name{nullptr};
std::atomic<const char*> g_only{nullptr};  // count only calls of this name
std::atomic<void (*)()> g_step{nullptr};   // run at the call instead of failing it
// Free bytes a disk check sees: NaN when unset, negative for a failed query.
std::atomic<double> g_free_override{std::numeric_limits<double>::quiet_NaN()};

void arm(long n, int error, bool persistent, const char* only) noexcept {
  seam::detail::fail_at.store(0);
  g_step.store(nullptr);
  g_calls.store(0);
  g_failed_name.store(nullptr);
  g_only.store(only);
  g_fail_errno.store(error);
  g_persistent.store(persistent);
  seam::detail::fail_at.store(n);
}

}  // namespace

namespace seam {

std::atomic<long> detail::fail_at{0};

bool detail::injected_armed(const char* name, int& error) noexcept {
  const long at = fail_at.load(std::memory_order_relaxed);
  if (at == 0) return false;
  const char* only = g_only.load(std::memory_order_relaxed);
  if (only != nullptr && std::strcmp(only, name) != 0) return false;
  const long n = g_calls.fetch_add(1, std::memory_order_relaxed) + 1;
  if (g_persistent.load(std::memory_order_relaxed) ? n < at : n != at) return false;
  if (void (*step)() = g_step.load(); step != nullptr) {
    step();
    return false;
  }
  const char* none = nullptr;
  g_failed_name.compare_exchange_strong(none, name);
  error = g_fail_errno.load(std::memory_order_relaxed);
  return true;
}

bool free_bytes_set(std::optional<double>& bytes) noexcept {
  const double o = g_free_override.load();
  if (std::isnan(o)) return false;
  bytes = o < 0 ? std::nullopt : std::optional<double>(o);
  return true;
}

}  // namespace seam

namespace testing {

void fail_syscall_at(long n, int error, const char* only) noexcept { arm(n, error, false, only); }

void fail_syscalls_from(long n, int error) noexcept { arm(n, error, true, nullptr); }

void run_before_syscall(long n, const char* only, void (*step)()) noexcept {
  arm(0, 0, false, only);
  g_step.store(step);
  seam::detail::fail_at.store(n);
}

long syscall_count() noexcept { return g_calls.load(); }

const char* failed_syscall() noexcept { return g_failed_name.load(); }

void set_free_bytes(std::optional<double> bytes) noexcept {
  g_free_override.store(bytes ? *bytes : std::numeric_limits<double>::quiet_NaN());
}

}  // namespace testing

}  // namespace qor::env
