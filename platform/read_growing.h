// Reading a whole file into a string, for the platforms' file layers: the
// size the system last showed and one byte more, to see the end (within a
// limit), read straight into the string; a file that grew is read on in
// steps of 4 KiB. Only the bytes to be read are initialised, not the
// string's whole capacity. Platform-free: each platform passes its own read
// of one piece.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/env.h"

namespace qor::env {

// `read_piece(buf, want, got)` reads at most `want` bytes into `buf` and
// tells how many it got (fewer only at the end) or fails.
template <class ReadPiece>
[[nodiscard]] Err read_growing(std::string& out, std::uint64_t size, std::size_t limit,
                               ReadPiece&& read_piece) {
  out.clear();
  std::size_t want = size < limit ? static_cast<std::size_t>(size) + 1 : limit;
  for (;;) {
    const std::size_t old = out.size();
    out.resize(old + want);
    std::size_t got = 0;
    const Err e = read_piece(out.data() + old, want, got);
    out.resize(old + got);
    if (e != Err::ok || got < want || out.size() >= limit) return e;
    want = std::min<std::size_t>(4096, limit - out.size());
  }
}

}  // namespace qor::env
