// Fork safety of the library's process-wide locks: the one set of fork
// handlers of the library. Before a fork it takes every ForkSafeMutex and
// takes every ForkSafeSharedMutex for writing, in ascending rank (the order
// in which the library nests them); after it, it lets them go in the parent
// and, in the child, lets the mutexes go and makes each reader-writer lock
// afresh (its holder there, the forking thread, has another thread id in the
// child, which the lock would not recognise). A child made while another
// thread of the parent was inside the library so starts with every such
// lock free and the state it guards whole.
//
// Beside the locks, a part of the layer may ask for a step in the child
// alone (on_fork_child()): the change notification drops the descriptors a
// child inherits, at its rank, without waiting for anything.
//
// No handler waits for anything but these locks, and each is held only
// briefly and never while its holder waits for something else (a lock of a
// file, another process, a lower-ranked lock), so a fork waits at most for
// the holders to finish what they do under them: a scan of a few slots, a
// read of pending change events, a log record's write (well under a
// millisecond each, unless the holder is preempted). The wait is measured
// for the tests (testing::longest_fork_wait()).
//
// A child made without these handlers (a raw clone) finds these locks as
// the parent's threads left them, but it runs none of the library's code
// the parent's threads were in; what it shares with the parent is the open
// file descriptions of the file locks, which every holder lets go of by an
// explicit unlock (lock_posix.cpp), so it keeps none of them held.
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "platform/env.h"
#include "platform/testing.h"

namespace qor::env {
namespace {

// One registered lock and what a fork does with it.
struct Entry {
  int rank;
  void* lock;
  void (*before)(void*) noexcept;
  void (*in_parent)(void*) noexcept;
  void (*in_child)(void*) noexcept;
};

// Filled as the locks are made (most at load time, some at their first
// use), read by the handlers; `changing` keeps a fork from reading it while
// a lock is added (and is taken, like every lock here, around the fork).
struct Registry {
  std::mutex changing;
  std::vector<Entry> all;
};
Registry& registry() {
  static Registry r;
  return r;
}

// The longest wait of before_fork() (for the tests), in nanoseconds.
std::atomic<std::int64_t> g_longest_wait{0};

std::int64_t now_ns() noexcept {
  timespec t{};
  (void)::clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

extern "C" void before_fork() {
  const std::int64_t start = now_ns();
  Registry& r = registry();
  r.changing.lock();
  for (const Entry& e : r.all) e.before(e.lock);
  const std::int64_t waited = now_ns() - start;
  std::int64_t longest = g_longest_wait.load(std::memory_order_relaxed);
  while (waited > longest && !g_longest_wait.compare_exchange_weak(longest, waited)) {
  }
}

extern "C" void after_fork_in_parent() {
  Registry& r = registry();
  for (auto e = r.all.rbegin(); e != r.all.rend(); ++e) e->in_parent(e->lock);
  r.changing.unlock();
}

extern "C" void after_fork_in_child() {
  Registry& r = registry();
  for (auto e = r.all.rbegin(); e != r.all.rend(); ++e) e->in_child(e->lock);
  r.changing.unlock();
}

// Adds `e` after every entry of a lower or equal rank.
void enrol(const Entry& e) noexcept {
  // Made once, by a function's static: its guard wakes waiters only when
  // there are some, where std::call_once (pthread_once) ends its run with a
  // futex call whether or not anyone waits, at the start of every process.
  static const bool handlers =
      (::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child), true);
  (void)handlers;
  try {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.changing);
    auto& all = r.all;
    all.insert(std::upper_bound(all.begin(), all.end(), e.rank,
                                [](int rank, const Entry& x) { return rank < x.rank; }),
               e);
  } catch (...) {
    // Out of memory at load time: this lock goes unguarded at a fork.
  }
}

void nothing(void*) noexcept {}

pthread_rwlock_t* rwlock(void* storage) noexcept { return static_cast<pthread_rwlock_t*>(storage); }

}  // namespace

void on_fork_child(int rank, void* object, void (*in_child)(void*) noexcept) noexcept {
  enrol({rank, object, nothing, nothing, in_child});
}

ForkSafeMutex::ForkSafeMutex(int rank) noexcept : rank_(rank) {
  auto unlock = [](void* m) noexcept { static_cast<ForkSafeMutex*>(m)->unlock(); };
  enrol({rank, this, [](void* m) noexcept { static_cast<ForkSafeMutex*>(m)->m_.lock(); }, unlock,
         unlock});
}

static_assert(sizeof(pthread_rwlock_t) <= ForkSafeSharedMutex::kNativeBytes &&
              alignof(pthread_rwlock_t) <= 8);

ForkSafeSharedMutex::ForkSafeSharedMutex(int rank) noexcept : rank_(rank) {
  ::new (native_) pthread_rwlock_t(PTHREAD_RWLOCK_INITIALIZER);
  enrol({rank, native_, [](void* l) noexcept { ::pthread_rwlock_wrlock(rwlock(l)); },
         [](void* l) noexcept { ::pthread_rwlock_unlock(rwlock(l)); },
         [](void* l) noexcept { ::pthread_rwlock_init(rwlock(l), nullptr); }});
}

ForkSafeSharedMutex::~ForkSafeSharedMutex() { ::pthread_rwlock_destroy(rwlock(native_)); }

void ForkSafeSharedMutex::lock() noexcept { ::pthread_rwlock_wrlock(rwlock(native_)); }
void ForkSafeSharedMutex::unlock() noexcept { ::pthread_rwlock_unlock(rwlock(native_)); }
void ForkSafeSharedMutex::lock_shared() noexcept { ::pthread_rwlock_rdlock(rwlock(native_)); }
void ForkSafeSharedMutex::unlock_shared() noexcept { ::pthread_rwlock_unlock(rwlock(native_)); }

namespace testing {
std::chrono::nanoseconds longest_fork_wait() noexcept {
  return std::chrono::nanoseconds(g_longest_wait.exchange(0));
}
}  // namespace testing

}  // namespace qor::env
