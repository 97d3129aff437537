// The stack wipe behind secret_call(): a frame of its own, never inlined,
// whose one array lies where the frames of the calls just returned from
// were, cleared in a way the compiler may not drop as a dead store.
#include <cstring>

#include "core/c_api.h"

namespace qor {

[[gnu::noinline]] void wipe_stack_below() noexcept {
  unsigned char area[kWipedStackBytes];
  std::memset(area, 0, sizeof area);
  // The array is read "by" this empty statement, so the clearing stays.
  __asm__ __volatile__("" : : "r"(area) : "memory");
}

}  // namespace qor
