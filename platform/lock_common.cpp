// What both lock implementations share, platform-free: the bound on lock
// waits (60 seconds for one wait, and one deadline for all the waits of one
// exported call, CallBound; both ask lock_deadline() when a lock turns out to
// be busy), and the ownership of a held lock (FileLock's destructor and move,
// around each platform's drop()).
#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/env.h"
#include "platform/testing.h"

namespace qor::env {
namespace {

constexpr std::chrono::milliseconds kLockBound{60'000};
std::atomic<long long> g_bound_override_ms{0};

// The thread's outermost CallBound, while one lives: the end of its bound
// once its first wait began.
struct CallState {
  bool active = false;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};
thread_local CallState t_call;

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
  if (!t_call.active) return own;
  if (!t_call.deadline) t_call.deadline = own;  // the call's first wait
  return std::min(*t_call.deadline, own);
}

// A call that never waits never reads the clock.
CallBound::CallBound() noexcept : outermost_(!t_call.active) {
  if (outermost_) t_call = {true, std::nullopt};
}

CallBound::~CallBound() {
  if (outermost_) t_call = {};
}

FileLock::~FileLock() { drop(); }

FileLock::FileLock(FileLock&& o) noexcept
    : file_(std::move(o.file_)),
      size_(o.size_),
      stamp_(o.stamp_),
      shared_(o.shared_),
      read_done_(std::exchange(o.read_done_, false)),
      direct_(o.direct_) {
  std::memcpy(native_, o.native_, kNativeBytes);
  std::memset(o.native_, 0, kNativeBytes);
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    drop();
    file_ = std::move(o.file_);
    size_ = o.size_;
    stamp_ = o.stamp_;
    shared_ = o.shared_;
    read_done_ = std::exchange(o.read_done_, false);
    direct_ = o.direct_;
    std::memcpy(native_, o.native_, kNativeBytes);
    std::memset(o.native_, 0, kNativeBytes);
  }
  return *this;
}

}  // namespace qor::env
