// The hand-moved clock of the tests: while one exists, the library's clocks
// read it and its sleeps wait for it to be advanced, so a test of anything
// that waits or compares times decides itself when time passes, however
// slowly the machine runs.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/clock_seam.h"
#include "platform/env.h"
#include "platform/testing.h"

namespace qor::env {
namespace {

struct ClockState {
  std::mutex m;
  std::condition_variable moved;  // the readings or the sleep count changed
  bool active = false;
  std::int64_t wall = 0;
  std::int64_t monotonic = 0;
  long sleeps = 0;   // sleeps begun while active
  int sleepers = 0;  // threads waiting in manual_sleep()
};

std::atomic<bool> g_active{false};

ClockState& state() {
  static ClockState s;
  return s;
}

}  // namespace

namespace seam {

bool manual_now(std::int64_t& wall_ns, std::int64_t& monotonic_ns) noexcept {
  if (!g_active.load(std::memory_order_relaxed)) return false;
  ClockState& s = state();
  std::lock_guard<std::mutex> hold(s.m);
  if (!s.active) return false;
  wall_ns = s.wall;
  monotonic_ns = s.monotonic;
  return true;
}

bool manual_sleep(std::chrono::milliseconds d) noexcept {
  if (!g_active.load(std::memory_order_relaxed)) return false;
  ClockState& s = state();
  std::unique_lock<std::mutex> hold(s.m);
  if (!s.active) return false;
  const std::int64_t until =
      s.monotonic + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  ++s.sleeps;
  ++s.sleepers;
  s.moved.notify_all();
  s.moved.wait(hold, [&] { return !s.active || s.monotonic >= until; });
  --s.sleepers;
  s.moved.notify_all();
  return true;
}

}  // namespace seam

namespace testing {

ManualClock::ManualClock() {
  const std::int64_t wall = wall_clock_ns();
  const std::int64_t monotonic = monotonic_ns();
  ClockState& s = state();
  std::lock_guard<std::mutex> hold(s.m);
  s.wall = wall;
  s.monotonic = monotonic;
  s.sleeps = 0;
  s.active = true;
  g_active.store(true);
}

ManualClock::~ManualClock() {
  ClockState& s = state();
  std::unique_lock<std::mutex> hold(s.m);
  s.active = false;
  g_active.store(false);
  s.moved.notify_all();
  s.moved.wait(hold, [&] { return s.sleepers == 0; });
}

void ManualClock::advance(std::chrono::nanoseconds d) noexcept {
  ClockState& s = state();
  std::lock_guard<std::mutex> hold(s.m);
  s.wall += d.count();
  s.monotonic += d.count();
  s.moved.notify_all();
}

void ManualClock::set_wall(std::int64_t ns) noexcept {
  ClockState& s = state();
  std::lock_guard<std::mutex> hold(s.m);
  s.wall = ns;
}

long ManualClock::sleeps() const noexcept {
  ClockState& s = state();
  std::lock_guard<std::mutex> hold(s.m);
  return s.sleeps;
}

bool ManualClock::wait_for_sleeps(long n, std::chrono::milliseconds bound) const {
  ClockState& s = state();
  std::unique_lock<std::mutex> hold(s.m);
  return s.moved.wait_for(hold, bound, [&] { return s.sleeps >= n; });
}

}  // namespace testing
}  // namespace qor::env
