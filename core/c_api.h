// The boundary of the exported C functions, one style for all of them: an
// exported function runs its C++ body through c_call(), which maps the
// body's outcome to the function's int result in one place, and turns an
// exception that escapes the body (only std::bad_alloc can, in practice)
// into the function's failure code instead of letting it cross into C.
//
// A body gives a Status, or a Result where the function's result may also be
// a number of its own (a count, a comparison result, the install status).
// guarded() is the same shield for an internal step that must not throw.
//
// A call runs with the thread's cancellation held off (POSIX threads): a
// pthread_cancel() that arrives meanwhile is acted on at the caller's next
// cancellation point after the call, once every lock, descriptor and
// temporary file of the call is let go. Its unwinding never meets the
// noexcept frames and the catch-all of the boundary, which would end the
// process, and it never leaves a store half changed.
#pragma once

#ifndef _WIN32
#include <pthread.h>
#endif

#include <exception>
#include <new>
#include <type_traits>
#include <utility>

#include "core/status.h"

namespace qor {

// A status, or a number that is the function's result in its own right.
class Result {
 public:
  constexpr Result(Status s) noexcept : value_(s.value()) {}  // NOLINT(google-explicit-constructor)
  constexpr Result(Code c) noexcept : Result(Status(c)) {}    // NOLINT(google-explicit-constructor)
  // A count or another number the function returns as it is.
  [[nodiscard]] static constexpr Result number(int n) noexcept { return Result(n); }
  [[nodiscard]] constexpr int value() const noexcept { return value_; }

 private:
  explicit constexpr Result(int n) noexcept : value_(n) {}
  int value_;
};

// The mapping from an outcome to an exported function's result.
[[nodiscard]] constexpr int to_c(Status s) noexcept { return s.value(); }
[[nodiscard]] constexpr int to_c(Result r) noexcept { return r.value(); }

// The outcome of `body`, or `on_exception` when an exception escapes it.
template <class Body>
[[nodiscard]] auto guarded(Code on_exception, Body&& body) noexcept -> decltype(body()) {
  using Outcome = decltype(body());
  static_assert(std::is_same_v<Outcome, Status> || std::is_same_v<Outcome, Result>,
                "a guarded body gives a Status or a Result");
  try {
    return body();
  } catch (...) {
    return Outcome(on_exception);
  }
}

// Holds off the thread's cancellation for its lifetime, then restores the
// state the caller had (nothing on Windows, which has no such cancellation).
class CancellationHeld {
 public:
  CancellationHeld() noexcept {
#ifndef _WIN32
    (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_);
#endif
  }
  ~CancellationHeld() {
#ifndef _WIN32
    (void)pthread_setcancelstate(old_, nullptr);
#endif
  }
  CancellationHeld(const CancellationHeld&) = delete;
  CancellationHeld& operator=(const CancellationHeld&) = delete;

 private:
  [[maybe_unused]] int old_ = 0;
};

template <class Body>
[[nodiscard]] int c_call(Code on_exception, Body&& body) noexcept {
  const CancellationHeld held;
  return to_c(guarded(on_exception, std::forward<Body>(body)));
}

// Zeroes the stack just below the calling frame: the frames of the calls it
// made, with their locals and the registers they saved there (library
// routines and the dynamic linker's lazy binding save vector registers on
// the stack), so that a password those calls carried stays nowhere in the
// thread's unused stack. It clears kWipedStackBytes, no more than the
// sealing calls themselves may use, so a thread with a small stack is safe.
void wipe_stack_below() noexcept;
inline constexpr unsigned kWipedStackBytes = 16 * 1024;

// c_call() for a function that handles a plain password or key: the stack
// its body used is wiped before the result goes back.
template <class Body>
[[nodiscard]] int secret_call(Code on_exception, Body&& body) noexcept {
  const int result = c_call(on_exception, std::forward<Body>(body));
  wipe_stack_below();
  return result;
}

}  // namespace qor
