// The store read shared by the installation and lifecycle services: a value
// read into a zeroed working buffer of fixed size, as each service reads its
// keys, so that a value longer than the buffer is a failed read (never a cut
// one).
#pragma once

#include <cstddef>

#include "core/c_api.h"
#include "store/store.h"

namespace qor::install {

// The value of `name` read with a buffer of N bytes and a length of N given
// to the get (room for N-1 characters and the terminator).
template <std::size_t N>
struct StoreRead {
  static_assert(N > 0 && N <= 65535, "the get takes a 16-bit length");
  char text[N] = {};
  Status code;

  // Out of memory fails the read as it fails QOR_getCfgData.
  explicit StoreRead(const char* name) noexcept {
    auto len = static_cast<unsigned short>(N);
    code = guarded(Code::cfg_file, [&] { return store::get(name, text, &len); });
  }
  [[nodiscard]] bool ok() const noexcept { return code.is_ok(); }
  [[nodiscard]] bool empty() const noexcept { return text[0] == '\0'; }
};

}  // namespace qor::install
