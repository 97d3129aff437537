// What both lock implementations share, platform-free: the bound on lock
// waits (60 seconds for one wait, and one deadline for all the waits of one
// exported call, CallBound; both ask lock_deadline() when a lock turns out to
// be busy), and the ownership of a held lock (FileLock's destructor and move,
// around each platform's drop()).
#include <atomic>
#include <optional>
#include <utility>

#include "platform/env.h"
#include "platform/testing.h"

namespace qor::env {
namespace {

constexpr std::chrono::milliseconds kLockBound{60'000};
std::atomic<long long> g_bound_override_ms{0};

// The end of the thread's outermost CallBound, when one lives.
thread_local std::optional<std::chrono::steady_clock::time_point> t_call_deadline;

}  // namespace

namespace testing {
void set_lock_timeout(std::chrono::milliseconds bound) noexcept {
  g_bound_override_ms.store(bound.count());
}
}  // namespace testing

std::chrono::milliseconds lock_timeout() noexcept {
  long long o = g_bound_override_ms.load(std::memory_order_relaxed);
  return o > 0 ? std::chrono::milliseconds(o) : kLockBound;
}

std::chrono::steady_clock::time_point lock_deadline() noexcept {
  const auto own = std::chrono::steady_clock::now() + lock_timeout();
  return t_call_deadline && *t_call_deadline < own ? *t_call_deadline : own;
}

CallBound::CallBound() noexcept : outermost_(!t_call_deadline.has_value()) {
  if (outermost_) t_call_deadline = std::chrono::steady_clock::now() + lock_timeout();
}

CallBound::~CallBound() {
  if (outermost_) t_call_deadline.reset();
}

FileLock::~FileLock() { drop(); }

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    drop();
    file_ = std::move(o.file_);
    guard_ = std::move(o.guard_);
    turn_ = std::move(o.turn_);
    size_ = o.size_;
    stamp_ = o.stamp_;
  }
  return *this;
}

}  // namespace qor::env
