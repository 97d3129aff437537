// Fork safety of the library's process-wide mutexes: one set of fork
// handlers takes every ForkSafeMutex before a fork (in ascending rank, the
// order in which the library nests them) and lets them go after it, in the
// parent and in the child. A child made while another thread of the parent
// was inside the library so starts with every such mutex free and the state
// it guards whole.
#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/env.h"

namespace qor::env {
namespace {

// Filled while static objects are made (at load time), read by the handlers.
std::vector<ForkSafeMutex*>& registry() {
  static std::vector<ForkSafeMutex*> all;
  return all;
}

extern "C" void before_fork() {
  for (ForkSafeMutex* m : registry()) m->lock();
}

extern "C" void after_fork() {
  auto& all = registry();
  for (auto m = all.rbegin(); m != all.rend(); ++m) (*m)->unlock();
}

}  // namespace

ForkSafeMutex::ForkSafeMutex(int rank) noexcept : rank_(rank) {
  static std::once_flag handlers;
  std::call_once(handlers, [] { (void)::pthread_atfork(before_fork, after_fork, after_fork); });
  try {
    auto& all = registry();
    all.insert(std::upper_bound(all.begin(), all.end(), this,
                                [](const ForkSafeMutex* a, const ForkSafeMutex* b) {
                                  return a->rank() < b->rank();
                                }),
               this);
  } catch (...) {
    // Out of memory at load time: this mutex goes unguarded at a fork.
  }
}

}  // namespace qor::env
