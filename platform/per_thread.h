// Memory a thread keeps between the library's calls (the buffers a get reads
// and parses into, the text of a change, the failure detail): one object of
// a type per thread, made on the thread's first use and destroyed when the
// thread ends.
//
// On POSIX this is a plain thread_local object. On Windows the objects live
// in fiber-local storage whose callback destroys them: the MinGW run-time's
// thread_local objects with destructors are destroyed at thread exit after
// the storage that holds them may already have been freed, which freed their
// memory twice.
#pragma once

#ifdef _WIN32
#include <memory>
#endif

namespace qor::env {

#ifdef _WIN32

namespace detail {
// An index of fiber-local storage whose values `destroy` destroys when their
// thread ends (and when the index is freed, as the library unloads).
class FlsSlot {
 public:
  explicit FlsSlot(void (*destroy)(void*)) noexcept;
  ~FlsSlot();
  FlsSlot(const FlsSlot&) = delete;
  FlsSlot& operator=(const FlsSlot&) = delete;
  [[nodiscard]] void* get() const noexcept;
  // False when the value could not be stored (no index could be had).
  [[nodiscard]] bool set(void* value) const noexcept;

 private:
  unsigned long index_;
};
}  // namespace detail

template <class T>
T& per_thread() {
  static detail::FlsSlot slot([](void* p) { std::unique_ptr<T> owned(static_cast<T*>(p)); });
  if (void* p = slot.get()) return *static_cast<T*>(p);
  auto made = std::make_unique<T>();
  T& object = *made;
  if (slot.set(made.get())) {
    (void)made.release();  // owned by the slot from here on
    return object;
  }
  // Without an index the thread keeps its object, never destroyed, through a
  // plain pointer (whose storage needs no destructor).
  thread_local T* kept = nullptr;
  if (kept == nullptr) kept = made.release();
  return *kept;
}

#else

template <class T>
T& per_thread() {
  thread_local T object;
  return object;
}

#endif

}  // namespace qor::env
