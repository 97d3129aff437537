// The line grammar of the configuration file, in one place: scanners that
// split a text into its physical lines (where each begins, where its body
// ends, where its first "=" stands) and the classification of one such line
// into a comment, another line or an entry. The rewrite and the line reader
// of cfgfile.cpp go through the text block by block (for_each_line), the
// loader line by line from each line's start (line_from); both end a line
// the same way (span_of), and every line is classified by classify(). Pure
// functions over the text's bytes, inlined into the loops that run them once
// per line on every get and set.
//
// Grammar of one physical line (lines end at LF; the last line may lack its
// LF; lines are kept whole whatever their length). Of the line's end, a CR
// right before the LF is dropped, and then a CR left in the last place cuts
// the line there too: "A=OK\r\n" and "A=OK\r\r\n" both read "OK", as they
// do on Windows, where the CR LF of a text file reads as LF and a CR before
// that LF ends the line. A last line without LF reads the same way, so a
// line end given to it never changes what it says.
//
//   line     := blanks* rest
//   blanks   := " "                      (tabs are not blanks)
//   rest     := ""                       -> comment (kept, not loaded)
//             | "#" any*                 -> comment
//             | text-without-"="         -> other line (kept, not loaded)
//             | name "=" value           -> entry
//   name     := any* up to the first "=" (may be empty; trailing blanks belong to it)
//   value    := any* to the line end     (leading blanks and further "=" belong to it)
//
// What a whole file must satisfy to load (field lengths, distinct names) is
// the loader's, in cfgfile.h.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Where the loader may read lines with AVX2, chosen at run time on a
// processor that has it (the build itself stays baseline): 64-bit x86 built
// by GCC or Clang. The 32-bit Windows build reads with SSE2 alone.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(_WIN32)
#define QOR_WIDE_SCAN 1
#include <immintrin.h>
#else
#define QOR_WIDE_SCAN 0
#endif

#include "core/portable.h"

namespace qor::store {

enum class LineKind { comment, other, entry };

inline constexpr std::size_t kNoEq = ~std::size_t{0};  // a line without "="

// One physical line as the scanner yields it, in offsets into the text.
struct LineSpan {
  std::size_t begin;     // its first byte
  std::size_t body_end;  // the end of its body: before the LF and the CRs the line end drops
  std::size_t end;       // its LF (or the end of the text)
  std::size_t eq;        // its first "=" (kNoEq: none); never among the dropped CRs
  bool lf;               // whether it ends in an LF (only the last line may not)
  bool crlf;             // whether it ends in CR LF, the form a rewrite gives every line
  // Just past its LF (or the end of the text): where the next line begins.
  [[nodiscard]] std::size_t next() const noexcept { return end + lf; }
};

namespace line_detail {

// Where lines end ("\n") and where "=" stands in the (at most) 64 bytes from
// `p`, as bit masks: bit i stands for p[i]; bytes past `n` count as neither.
struct Marks {
  std::uint64_t lf = 0;
  std::uint64_t eq = 0;
};

// The same for bytes one at a time, for a text too short for a block.
QOR_ALWAYS_INLINE Marks marks_bytewise(const char* p, std::size_t n) noexcept {
  Marks m;
  const std::size_t k = n < 64 ? n : 64;
  for (std::size_t i = 0; i < k; ++i) {
    m.lf |= std::uint64_t{p[i] == '\n'} << i;
    m.eq |= std::uint64_t{p[i] == '='} << i;
  }
  return m;
}

#if defined(__SSE2__)
// 64 bytes in four loads of 16.
struct Block64 {
  __m128i v0, v1, v2, v3;
};
QOR_ALWAYS_INLINE Block64 load_block(const char* p) noexcept {
  const auto* q = reinterpret_cast<const __m128i*>(p);
  return {_mm_loadu_si128(q), _mm_loadu_si128(q + 1), _mm_loadu_si128(q + 2),
          _mm_loadu_si128(q + 3)};
}
// A bit for each of the 16 bytes of `v` that is `c`.
QOR_ALWAYS_INLINE std::uint64_t mask_of(__m128i v, char c) noexcept {
  return std::uint64_t{
      static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))))};
}
// A bit for each of the 64 bytes of `b` that is `c`, written out rather than
// looped, so that the shifts are constants.
QOR_ALWAYS_INLINE std::uint64_t mask_of(const Block64& b, char c) noexcept {
  return mask_of(b.v0, c) | mask_of(b.v1, c) << 16 | mask_of(b.v2, c) << 32 |
         mask_of(b.v3, c) << 48;
}
#endif

// `before`: how many bytes of the text come before `p`. No byte outside the
// text is read, and none is copied (a copy would leave the text's last bytes,
// which may be a secret, behind in the stack).
QOR_ALWAYS_INLINE Marks marks_of(const char* p, std::size_t n, std::size_t before) noexcept {
#if defined(__SSE2__)
  // The last block of the text is read as the 64 bytes that end with it
  // (the bytes before it, already scanned, shifted out); a text shorter
  // than a block is read byte by byte.
  unsigned shift = 0;
  if (n < 64) {
    if (n + before < 64) return marks_bytewise(p, n);
    shift = static_cast<unsigned>(64 - n);
    p -= shift;
  }
  const Block64 b = load_block(p);
  Marks m;
  m.lf = mask_of(b, '\n') >> shift;
  m.eq = mask_of(b, '=') >> shift;
  return m;
#else
  (void)before;
  return marks_bytewise(p, n);
#endif
}

// The line [begin, stop), where `stop` is its LF (`lf`) or the end of the
// text, with its body's end: the CR of a CR LF goes, and a CR then left in
// the last place ends the line too (so "A=OK\r\r\n" reads "OK"). A last
// line without an LF reads the same, so that giving it one never changes
// what it says.
QOR_ALWAYS_INLINE LineSpan span_of(const char* base, std::size_t begin, std::size_t stop,
                                   std::size_t eq, bool lf) noexcept {
  LineSpan line{.begin = begin, .body_end = stop, .end = stop, .eq = eq, .lf = lf, .crlf = false};
  // Most lines end in CR LF, the form every rewrite gives them.
  if (stop > begin && base[stop - 1] == '\r') [[likely]] {
    line.crlf = lf;
    --line.body_end;
    if (line.body_end > begin && base[line.body_end - 1] == '\r') --line.body_end;
  }
  return line;
}

}  // namespace line_detail

// Calls `on_line(const LineSpan&)` for every line of `text` from offset
// `from` (where a line begins) in order, until it returns false. True when
// every line was given. The text goes by in blocks of 64 bytes, each
// scanned once for line ends and "=" together; a line may run over many
// blocks.
template <class OnLine>
QOR_ALWAYS_INLINE bool for_each_line(std::string_view text, std::size_t from, OnLine&& on_line) {
  const char* const base = text.data();
  const std::size_t size = text.size();
  std::size_t line = from;  // where the current line begins
  std::size_t eq = kNoEq;   // its first "=", once seen
  for (std::size_t block = from; block < size; block += 64) {
    line_detail::Marks m = line_detail::marks_of(base + block, size - block, block);
    while (m.lf != 0) {
      const auto k = static_cast<unsigned>(std::countr_zero(m.lf));
      const std::uint64_t before = m.eq & ((std::uint64_t{1} << k) - 1);
      if (eq == kNoEq && before != 0) eq = block + static_cast<unsigned>(std::countr_zero(before));
      const std::size_t lf = block + k;
      if (!on_line(line_detail::span_of(base, line, lf, eq, true))) return false;
      line = lf + 1;
      eq = kNoEq;
      m.lf &= m.lf - 1;
      m.eq &= ~before & ~(std::uint64_t{1} << k);
    }
    if (eq == kNoEq && m.eq != 0) eq = block + static_cast<unsigned>(std::countr_zero(m.eq));
  }
  if (line < size) return on_line(line_detail::span_of(base, line, size, eq, false));
  return true;
}

// The 64 bytes from `p` (all of them the text's) as marks, for a line that
// begins at `p`: every line end, and at least the first "=" (when one of the
// first 16 bytes is an "=", the others are not looked for: a line's first
// "=" is all its reading needs).
QOR_ALWAYS_INLINE line_detail::Marks marks_from_line_start(const char* p) noexcept {
#if defined(__SSE2__)
  using namespace line_detail;
  const Block64 b = load_block(p);
  Marks m;
  m.lf = mask_of(b, '\n');
  m.eq = mask_of(b.v0, '=');
  if (m.eq == 0) [[unlikely]]
    m.eq = mask_of(b, '=');
  return m;
#else
  return line_detail::marks_bytewise(p, 64);
#endif
}

#if QOR_WIDE_SCAN
// The same marks with AVX2, two loads of 32 bytes; the first "=" from the
// first 32 bytes when the name is shorter. Not inlined by itself: it is
// inlined only into the loader's loop compiled for AVX2 (see cfgfile.cpp),
// which runs only on a processor that has it.
[[gnu::target("avx2,bmi,bmi2")]] inline line_detail::Marks marks_from_line_start_wide(
    const char* p) noexcept {
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i eq = _mm256_set1_epi8('=');
  const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  const auto bits = [](__m256i v, __m256i c) __attribute__((target("avx2"))) {
    return std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, c)))};
  };
  line_detail::Marks m;
  m.lf = bits(v0, lf) | bits(v1, lf) << 32;
  m.eq = bits(v0, eq);
  if (m.eq == 0) [[unlikely]]
    m.eq = bits(v1, eq) << 32;
  return m;
}
#endif

// Reads the line that begins at `begin` from the first `avail` bytes of
// the text at `base`; `whole`: those bytes are the whole text (else more
// follow, and a line whose end is not among them yet is left for later:
// false). A line is read from the 64 bytes at its start when it ends within
// them (most lines): the scan takes the same few steps for each line, with
// no branch that depends on where in a block it ends. A longer line is read
// on with memchr. `Wide`: the 64 bytes are read with AVX2 (only in code
// compiled for it).
template <bool Wide = false>
QOR_ALWAYS_INLINE bool line_from(const char* base, std::size_t begin, std::size_t avail, bool whole,
                                 LineSpan& out) noexcept {
  line_detail::Marks m;
  const bool window = begin + 64 <= avail;
  if (window) [[likely]] {
#if QOR_WIDE_SCAN
    if constexpr (Wide)
      m = marks_from_line_start_wide(base + begin);
    else
#endif
      m = marks_from_line_start(base + begin);
  } else {
    if (!whole) return false;
    m = line_detail::marks_of(base + begin, avail - begin, begin);
  }
  if (m.lf != 0) [[likely]] {
    const auto k = static_cast<unsigned>(std::countr_zero(m.lf));
    const std::uint64_t before = m.eq & ((std::uint64_t{1} << k) - 1);
    const std::size_t eq =
        before != 0 ? begin + static_cast<unsigned>(std::countr_zero(before)) : kNoEq;
    out = line_detail::span_of(base, begin, begin + k, eq, true);
    return true;
  }
  // No line end among the bytes looked at: the line runs on past them (or
  // ends the text).
  const std::size_t seen = window ? begin + 64 : avail;
  const void* lf = std::memchr(base + seen, '\n', avail - seen);
  if (lf == nullptr && !whole) return false;
  const std::size_t stop =
      lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - base) : avail;
  std::size_t eq = kNoEq;
  if (m.eq != 0) {
    eq = begin + static_cast<unsigned>(std::countr_zero(m.eq));
  } else if (const void* e = std::memchr(base + seen, '=', stop - seen); e != nullptr) {
    eq = static_cast<std::size_t>(static_cast<const char*>(e) - base);
  }
  out = line_detail::span_of(base, begin, stop, eq, lf != nullptr);
  return true;
}

// What one line says: its kind and, for an entry, its name and its value
// (as written, trailing blanks kept), as views into the text.
struct LineFields {
  LineKind kind;
  std::string_view name;
  std::string_view value;
};

QOR_ALWAYS_INLINE LineFields classify(std::string_view text, const LineSpan& line) noexcept {
  const char* const base = text.data();
  const char* rest = base + line.begin;
  const char* const end = base + line.body_end;
  while (rest < end && *rest == ' ') ++rest;
  if (rest == end || *rest == '#') return {LineKind::comment, {}, {}};
  if (line.eq == kNoEq) return {LineKind::other, {}, {}};
  // Blanks are no "=": the line's first "=" lies in [rest, end).
  const char* const at = base + line.eq;
  return {LineKind::entry, std::string_view(rest, static_cast<std::size_t>(at - rest)),
          std::string_view(at + 1, static_cast<std::size_t>(end - at - 1))};
}

// Where the line of an entry whose name starts at `name_at` begins: the
// blanks that lead it come first.
QOR_ALWAYS_INLINE std::size_t entry_line_begin(std::string_view text,
                                               std::size_t name_at) noexcept {
  while (name_at > 0 && text[name_at - 1] == ' ') --name_at;
  return name_at;
}

// Just past the end of a line whose body ends at `body_end`: the CRs the
// body dropped (at most two), then the LF (any may be missing at the end of
// the text).
QOR_ALWAYS_INLINE std::size_t line_next_after(std::string_view text,
                                              std::size_t body_end) noexcept {
  std::size_t next = body_end;
  if (next < text.size() && text[next] == '\r') ++next;
  if (next < text.size() && text[next] == '\r') ++next;
  if (next < text.size() && text[next] == '\n') ++next;
  return next;
}

}  // namespace qor::store
