// Fiber-local storage for per_thread(): an index with a callback that
// destroys a thread's object when the thread ends.
#include "platform/per_thread.h"
#include "platform/win32/win32.h"

namespace qor::env::detail {

FlsSlot::FlsSlot(void (*destroy)(void*)) noexcept
    : index_(::FlsAlloc(reinterpret_cast<PFLS_CALLBACK_FUNCTION>(destroy))) {}

FlsSlot::~FlsSlot() {
  if (index_ != FLS_OUT_OF_INDEXES) ::FlsFree(index_);
}

void* FlsSlot::get() const noexcept {
  return index_ == FLS_OUT_OF_INDEXES ? nullptr : ::FlsGetValue(index_);
}

bool FlsSlot::set(void* value) const noexcept {
  return index_ != FLS_OUT_OF_INDEXES && ::FlsSetValue(index_, value) != 0;
}

}  // namespace qor::env::detail
