// The one place where the exported C functions turn C++ outcomes into status
// codes: a call runs its C++ body, and an exception that escapes it (only
// std::bad_alloc can, in practice) becomes the function's failure code instead
// of crossing the C boundary.
#pragma once

#include <exception>
#include <new>

namespace qor {

template <class Body>
[[nodiscard]] int c_call(int failure_code, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return failure_code;
  }
}

}  // namespace qor
