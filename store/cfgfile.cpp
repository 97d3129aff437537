// Loading and rewriting of the configuration file's text, both reading its
// lines through the scanner and the classification of cfgline.h. The
// table's name index is a small open-addressing hash over the names, so that
// a load (which must reject duplicate names anywhere in the file) stays
// linear in the file's size.
#include "store/cfgfile.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace qor::store {
namespace {

std::uint64_t load64(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
std::uint16_t load16(const char* p) noexcept {
  std::uint16_t w;
  std::memcpy(&w, p, 2);
  return w;
}

// Two words mixed into one: multiplied by odd constants, the halves of the
// products folded together, so that every bit of the inputs reaches both the
// high bits (which choose the index's slot) and the low ones (its tag).
QOR_ALWAYS_INLINE std::uint64_t mix(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t h = (a ^ 0x9E3779B97F4A7C15ull) * 0xff51afd7ed558ccdull;
  h ^= (b ^ (h >> 29)) * 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 32);
}

// Byte masks for the hash's words: 32 bytes of 0xFF, then 32 of 0. The 8
// bytes from kByteMask + 32 - k keep the first k bytes of a word (k <= 8).
alignas(64) constexpr unsigned char kByteMask[64] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The first `n` bytes at `p` as little-endian words, the bytes past `n` as 0.
QOR_ALWAYS_INLINE std::uint64_t word_of(const char* p, std::size_t n, std::size_t at) noexcept {
  return load64(p + at) & load64(reinterpret_cast<const char*>(kByteMask) + 32 + at - n);
}

// The hash of a name of at most 31 characters at `p`, where 32 bytes may be
// read (those past the name do not count): its bytes as four words padded
// with zeros, two of them for a name of 16 characters or fewer.
QOR_ALWAYS_INLINE std::uint32_t hash_short(const char* p, std::size_t n) noexcept {
  std::uint64_t h = mix(word_of(p, n, 0) ^ n, word_of(p, n, 8));
  if (n > 16) [[unlikely]]
    h = mix(h ^ word_of(p, n, 16), word_of(p, n, 24));
  return static_cast<std::uint32_t>(h);
}

constexpr std::size_t kShortName = 31;  // the longest name hash_short() takes

// The hash of any name: a short one as hash_short() gives it (read from a
// copy padded to 32 bytes), a longer one 16 bytes a round.
std::uint32_t hash_name(std::string_view s) noexcept {
  const char* p = s.data();
  const std::size_t n = s.size();
  if (n <= kShortName) {
    char padded[32] = {};
    if (n != 0) std::memcpy(padded, p, n);
    return hash_short(padded, n);
  }
  std::uint64_t a = n;
  std::uint64_t b = 0;
  std::size_t i = 0;
  for (; i + 16 < n; i += 16) {
    a = mix(a ^ load64(p + i), b ^ load64(p + i + 8));
    b += a;
  }
  a ^= load64(p + n - 16);
  b ^= load64(p + n - 8);
  return static_cast<std::uint32_t>(mix(a, b));
}

#if QOR_WIDE_SCAN
// The hash of the tables loaded with the AVX2 scanner: the same words as
// hash_short() and hash_name() take, folded by the processor's CRC32C
// instruction (one instruction a word; every processor with AVX2 has it).
[[gnu::target("sse4.2")]] inline std::uint32_t crc_short(const char* p, std::size_t n) noexcept {
  auto h = static_cast<std::uint32_t>(
      _mm_crc32_u64(_mm_crc32_u64(n, word_of(p, n, 0)), word_of(p, n, 8)));
  if (n > 16) [[unlikely]]
    h = static_cast<std::uint32_t>(
        _mm_crc32_u64(_mm_crc32_u64(h, word_of(p, n, 16)), word_of(p, n, 24)));
  return h;
}

[[gnu::target("sse4.2")]] std::uint32_t crc_name(std::string_view s) noexcept {
  const char* p = s.data();
  const std::size_t n = s.size();
  if (n <= kShortName) {
    char padded[32] = {};
    if (n != 0) std::memcpy(padded, p, n);
    return crc_short(padded, n);
  }
  std::uint64_t h = n;
  for (std::size_t i = 0; i + 8 < n; i += 8) h = _mm_crc32_u64(h, load64(p + i));
  return static_cast<std::uint32_t>(_mm_crc32_u64(h, load64(p + n - 8)));
}
#endif

// The hash of a name as the lines read with AVX2 (`Wide`) or without give
// it; `p` is the name's first byte, with 32 bytes there to read.
template <bool Wide>
QOR_ALWAYS_INLINE std::uint32_t hash_in_window(const char* p, std::size_t n) noexcept {
#if QOR_WIDE_SCAN
  if constexpr (Wide) return n <= kShortName ? crc_short(p, n) : crc_name({p, n});
#endif
  return n <= kShortName ? hash_short(p, n) : hash_name({p, n});
}
template <bool Wide>
QOR_ALWAYS_INLINE std::uint32_t hash_of(std::string_view name) noexcept {
#if QOR_WIDE_SCAN
  if constexpr (Wide) return crc_name(name);
#endif
  return hash_name(name);
}

// Appends `seg` (whole lines) with every line ending turned into CR LF; a
// last line without an LF gets one (and a CR unless it ends in one already).
// Runs of lines already ending in CR LF are copied in one piece.
void append_written_form(std::string& out, std::string_view seg) {
  std::size_t run = 0;  // start of the bytes not yet copied
  for_each_line(seg, 0, [&](const LineSpan& line) {
    if (line.crlf) return true;
    out.append(seg.data() + run, line.end - run);
    // Only a last line without an LF can end in a CR here: the LF completes it.
    out.append(!line.lf && seg[line.end - 1] == '\r' ? "\n" : "\r\n");
    run = line.next();
    return true;
  });
  out.append(seg.data() + run, seg.size() - run);
}

// Whether the processor has AVX2, asked once as the library loads.
#if QOR_WIDE_SCAN
const bool kWideScan = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("bmi") != 0 &&
         __builtin_cpu_supports("bmi2") != 0 && __builtin_cpu_supports("sse4.2") != 0;
}();
#else
constexpr bool kWideScan = false;
#endif

}  // namespace

Line read_line(std::string_view text, std::size_t pos) noexcept {
  Line out;
  for_each_line(text, pos, [&](const LineSpan& line) {
    const LineFields f = classify(text, line);
    out = {line.begin,
           line.next(),
           std::string_view(text.data() + line.begin, line.body_end - line.begin),
           f.kind,
           f.name,
           f.value};
    return false;
  });
  return out;
}

std::string_view trim_trailing_blanks(std::string_view value) noexcept {
  std::size_t n = value.size();
  while (n > 0 && (value[n - 1] == ' ' || value[n - 1] == '\t')) --n;
  return value.substr(0, n);
}

std::string_view value_as_got(std::string_view value) noexcept {
  return trim_trailing_blanks(value.substr(0, value.find('\0')));
}

namespace {

// The index's slot for a hash: the hash scaled onto [0, n) (no power-of-two
// size needed, so the index can be sized to the entries exactly).
inline std::size_t slot_of(std::uint32_t h, std::size_t n) noexcept {
  return static_cast<std::size_t>((static_cast<std::uint64_t>(h) * n) >> 32);
}

}  // namespace

Load Table::load(std::string_view text, Scanner how) {
  load_begin(text.data(), text.size(), how);
  return load_end(text.size());
}

void Table::load_begin(const char* data, std::size_t planned, Scanner how) {
  wide_ = how == Scanner::widest && kWideScan;
  crc_ = wide_;
  recs_.clear();
  slots_.clear();
  text_ = std::string_view(data, 0);
  written_form_ = true;
  stopped_ = false;
  duplicate_ = false;
  scanned_ = 0;
  planned_ = planned;
  room_ = 0;
  failed_at_ = 0;
  first_at_ = 0;
  // About one entry per 48 bytes at first; the table grows when there are
  // more, the index with it.
  if (planned < (std::uint64_t{1} << 32)) size_index(planned / 48 + 8);
}

void Table::size_index(std::size_t room) {
  recs_.reserve(room);
  room_ = room;
  // At most half full: a fuller index makes each insertion probe longer,
  // and the load of a large file slower, for little memory saved. A slot
  // holds the entry's number + 1 in the low bits and, above them, the low
  // bits of its name's hash: a probe passes over other names without
  // looking at their entries (a tag differs but for 1 in 2^15 at 100,000
  // entries).
  slots_.assign(2 * room + 1, 0);
  const auto bits = static_cast<unsigned>(std::bit_width(room));
  tag_shift_ = bits & 31;
  tag_mask_ = bits >= 32 ? 0 : ~std::uint32_t{0} << bits;
}

void Table::load_more(std::size_t avail) {
  if (avail < (std::uint64_t{1} << 32)) scan(avail, false);
}

Load Table::load_end(std::size_t size) {
  text_ = std::string_view(text_.data(), size);
  if (size >= (std::uint64_t{1} << 32)) {
    recs_.clear();
    slots_.clear();
    written_form_ = true;
    failed_at_ = 0;
    return Load::too_long;
  }
  scan(size, true);
  // The first failing line counts: a name repeated before a line too long
  // wins (the scan puts every entry before that line into the index first).
  if (stopped_ || duplicate_) {
    // As for an empty text: a failed load holds no entries (how far its
    // scan went depends on where the pieces ended) and tells of no form.
    recs_.clear();
    slots_.clear();
    written_form_ = true;
    return duplicate_ ? Load::duplicate : Load::too_long;
  }
  return Load::ok;
}

// What a scan of lines carries from one line to the next, and leaves.
struct Table::ScanState {
  std::size_t at;         // where the next line to read begins
  bool written;           // every line so far ends in CR LF
  bool stopped;           // a line stopped the load (too long, or a name repeated)
  bool duplicate;         // that line repeats a name
  std::size_t failed_at;  // where that line begins
  std::size_t first_at;   // for a repeated name, where its first line begins
};

template <bool Wide>
void Table::grow_index(std::size_t count, std::size_t at) {
  // What the lines so far promise for the planned text, and a little more
  // (at least a sixteenth more than so far, so that a text longer than
  // planned grows its room in a few steps).
  const std::size_t seen = at > 0 ? at : 1;
  const std::size_t promised = count * std::max(planned_, seen) / seen + count / 16 + 64;
  recs_.resize(count);
  size_index(promised);
  recs_.resize(recs_.capacity());
  // Every entry so far is in the index, no name twice: each goes into the
  // first empty slot from its own.
  const char* const base = text_.data();
  std::uint32_t* const slots = slots_.data();
  const std::size_t size = slots_.size();
  for (std::size_t i = 0; i < count; ++i) {
    const Rec& r = recs_[i];
    const std::uint32_t h = hash_of<Wide>({base + r.name_at, r.name_len});
    std::size_t s = slot_of(h, size);
    while (slots[s] != 0) s = s + 1 == size ? 0 : s + 1;
    slots[s] = ((h << tag_shift_) & tag_mask_) | static_cast<std::uint32_t>(i + 1);
  }
}

bool Table::insert(std::size_t s, std::uint32_t word, ScanState& st) noexcept {
  const char* const base = text_.data();
  const std::size_t size = slots_.size();
  const std::uint32_t tag = word & tag_mask_;
  const Rec& r = recs_[(word & ~tag_mask_) - 1];
  for (;; s = s + 1 == size ? 0 : s + 1) {
    const std::uint32_t in = slots_[s];
    if (in == 0) {
      slots_[s] = word;
      return true;
    }
    if ((in & tag_mask_) != tag) continue;
    const Rec& o = recs_[(in & ~tag_mask_) - 1];
    if (o.name_len == r.name_len &&
        std::memcmp(base + o.name_at, base + r.name_at, r.name_len) == 0) {
      st.failed_at = entry_line_begin(text_, r.name_at);
      st.first_at = entry_line_begin(text_, o.name_at);
      st.duplicate = st.stopped = true;
      return false;
    }
  }
}

// Reads the lines that begin from st.at on within the first `avail` bytes
// of the text (`whole`: the text ends there), appending each entry and
// putting its name into the index. `Wide`: the lines are read with AVX2
// (only inlined into scan_wide()).
template <bool Wide>
QOR_ALWAYS_INLINE void Table::scan_lines(std::size_t avail, bool whole, ScanState& st) {
  const char* const base = text_.data();
  const std::string_view text(base, avail);
  std::size_t at = st.at;
  bool written = st.written;
  // The entries are written through a pointer into the vector opened to its
  // capacity, and the vector closed to the count at the end. The loop works
  // on copies of the members: a record or a slot written cannot change them.
  std::size_t count = recs_.size();
  recs_.resize(recs_.capacity());
  std::size_t room = room_;
  Rec* rec = recs_.data();
  std::uint32_t* slots = slots_.data();
  std::size_t size = slots_.size();
  std::uint32_t tag_mask = tag_mask_;
  unsigned tag_shift = tag_shift_;
  // An entry's slot word: its number + 1 below the tag from its hash.
  const auto word_of_entry = [&](std::uint32_t h) {
    return ((h << tag_shift) & tag_mask) | static_cast<std::uint32_t>(count + 1);
  };
  // An entry goes into the index kAhead entries after its line was read,
  // its slot asked of the memory when its hash was made, so that the slot
  // is at hand by then: entry i waits in pending[i % kAhead] (its first
  // slot in the high half, its slot word in the low one; 0: none). Each
  // goes into the first empty slot from its own; one that meets a slot
  // whose tag is its name's is held, for the names to be compared.
  constexpr std::size_t kAhead = 16;
  std::uint64_t pending[kAhead] = {};
  std::uint64_t held = 0;
  const auto push = [&](std::uint32_t h) {
    const std::size_t s = slot_of(h, size);
    __builtin_prefetch(&slots[s], 1);
    std::uint64_t& p = pending[count % kAhead];
    const std::uint64_t old = p;
    p = std::uint64_t{s} << 32 | word_of_entry(h);
    ++count;
    if (old == 0) return;
    const auto word = static_cast<std::uint32_t>(old);
    const std::uint32_t tag = word & tag_mask;
    for (auto t = static_cast<std::size_t>(old >> 32);; t = t + 1 == size ? 0 : t + 1) {
      const std::uint32_t in = slots[t];
      if (in == 0) {
        slots[t] = word;
        return;
      }
      if ((in & tag_mask) == tag) [[unlikely]] {
        held = std::uint64_t{t} << 32 | word;
        return;
      }
    }
  };
  // The pending entries into the index, oldest first (false: one repeats
  // a name, the failing line then in st).
  const auto flush = [&] {
    for (std::size_t j = 0; j < kAhead; ++j) {
      std::uint64_t& p = pending[(count + j) % kAhead];
      const std::uint64_t e = p;
      p = 0;
      if (e != 0 && !insert(static_cast<std::size_t>(e >> 32), static_cast<std::uint32_t>(e), st))
        return false;
    }
    return true;
  };

  LineSpan line;
  while (at < avail) {
    if (held != 0) [[unlikely]] {
      const std::uint64_t e = held;
      held = 0;
      if (!insert(static_cast<std::size_t>(e >> 32), static_cast<std::uint32_t>(e), st)) goto done;
    }
    // Most lines are entries that end in CR LF within the 64 bytes at their
    // start, with no blank before the name and the "=" among the bytes whose
    // "=" the marks give first: such a line is read from the marks alone,
    // both lengths short of the limit by its shortness. (A first byte of
    // 0x20 to 0x23, which may be a blank or a "#", goes the general way.)
    while (at + 64 <= avail && count < room) {
      const char* const p = base + at;
      line_detail::Marks m;
#if QOR_WIDE_SCAN
      if constexpr (Wide)
        m = marks_from_line_start_wide(p);
      else
#endif
        m = marks_from_line_start(p);
      const std::size_t k = static_cast<unsigned>(std::countr_zero(m.lf));  // 64: no LF
      const std::size_t e = static_cast<unsigned>(std::countr_zero(m.eq));
      // The CR LF check reads the two bytes before the LF, both of the line
      // when the "=" comes two bytes or more before the LF; a CR CR LF end
      // (the body shorter by a second CR) goes the general way.
      if (!(e + 2 <= k && k < 64 && (static_cast<unsigned char>(p[0]) & 0xFC) != 0x20 &&
            static_cast<std::uint16_t>(load16(p + k - 2) ^ 0x0D0D) - 1u < 0xFFu))
        break;
      rec[count] = {static_cast<std::uint32_t>(at), static_cast<std::uint16_t>(e),
                    static_cast<std::uint16_t>(k - e - 2)};
      push(hash_in_window<Wide>(p, e));
      at += k + 1;
      if (held != 0) [[unlikely]]
        break;
    }
    if (held != 0) continue;
    if (at >= avail) break;
    if (!line_from<Wide>(base, at, avail, whole, line)) break;
    at = line.next();
    written &= line.crlf;
    const LineFields f = classify(text, line);
    if (f.kind != LineKind::entry) continue;
    if (f.name.size() > kMaxField || f.value.size() > kMaxField) [[unlikely]] {
      st.failed_at = line.begin;
      st.stopped = true;
      break;
    }
    if (count == room) [[unlikely]] {
      if (!flush()) goto done;
      grow_index<Wide>(count, at);
      room = room_;
      rec = recs_.data();
      slots = slots_.data();
      size = slots_.size();
      tag_mask = tag_mask_;
      tag_shift = tag_shift_;
    }
    rec[count] = {static_cast<std::uint32_t>(f.name.data() - base),
                  static_cast<std::uint16_t>(f.name.size()),
                  static_cast<std::uint16_t>(f.value.size())};
    push(hash_of<Wide>(f.name));
  }
  // The entries still pending go in, before a line too long that stopped
  // the load (a name repeated before that line is the first failure).
  if (held == 0 ||
      insert(static_cast<std::size_t>(held >> 32), static_cast<std::uint32_t>(held), st))
    flush();
done:
  recs_.resize(count);
  st.at = at;
  st.written = written;
}

#if QOR_WIDE_SCAN
// The loop compiled for AVX2, with everything it calls inlined into it.
[[gnu::flatten, gnu::target("avx2,bmi,bmi2")]] void Table::scan_wide(std::size_t avail, bool whole,
                                                                     ScanState& st) {
  scan_lines<true>(avail, whole, st);
}
#endif

void Table::scan(std::size_t avail, bool whole) {
  if (stopped_ || duplicate_) return;
  ScanState st{scanned_, written_form_, false, false, failed_at_, first_at_};
  if (room_ == 0) size_index(64);
#if QOR_WIDE_SCAN
  if (wide_)
    scan_wide(avail, whole, st);
  else
#endif
    scan_lines<false>(avail, whole, st);
  scanned_ = st.at;
  written_form_ = st.written;
  stopped_ = st.stopped && !st.duplicate;
  duplicate_ = st.duplicate;
  failed_at_ = st.failed_at;
  first_at_ = st.first_at;
}

std::size_t Table::position(std::string_view name) const noexcept {
  const std::size_t size = slots_.size();
  if (size == 0 || name.size() > kMaxField) return std::string_view::npos;
#if QOR_WIDE_SCAN
  const std::uint32_t h = crc_ ? crc_name(name) : hash_name(name);
#else
  const std::uint32_t h = hash_name(name);
#endif
  const std::uint32_t tag = (h << tag_shift_) & tag_mask_;
  for (std::size_t s = slot_of(h, size);; s = s + 1 == size ? 0 : s + 1) {
    const std::uint32_t at = slots_[s];
    if (at == 0) return std::string_view::npos;
    if ((at & tag_mask_) != tag) continue;
    const std::size_t i = (at & ~tag_mask_) - 1;
    const Rec& r = recs_[i];
    if (r.name_len == name.size() &&
        std::memcmp(text_.data() + r.name_at, name.data(), name.size()) == 0)
      return i;
  }
}

std::optional<Table::Entry> Table::find(std::string_view name) const noexcept {
  const std::size_t i = position(name);
  if (i == std::string_view::npos) return std::nullopt;
  return entry(i);
}

std::optional<std::string_view> Table::value_of(std::string_view name) const noexcept {
  const std::size_t i = position(name);
  if (i == std::string_view::npos) return std::nullopt;
  const Rec& r = recs_[i];
  return std::string_view(text_.data() + r.name_at + r.name_len + 1, r.value_len);
}

bool Table::load_replaced(const Table& from, std::string_view name, std::size_t value_size,
                          std::string_view next) {
  recs_.clear();
  slots_.clear();
  text_ = {};
  failed_at_ = first_at_ = 0;
  const std::size_t i = from.position(name);
  if (!from.written_form_ || i == std::string_view::npos || value_size > kMaxField ||
      next.size() >= (std::uint64_t{1} << 32))
    return false;
  const Entry e = from.entry(i);
  // The entry's line becomes name=value CR LF at its line's start.
  const std::size_t line_end = e.line_begin + name.size() + 1 + value_size + 2;
  if (next.size() + e.line_next != from.text_.size() + line_end) return false;
  const auto delta = static_cast<std::uint32_t>(line_end - e.line_next);  // modulo 2^32
  recs_ = from.recs_;
  slots_ = from.slots_;
  tag_mask_ = from.tag_mask_;
  tag_shift_ = from.tag_shift_;
  crc_ = from.crc_;
  written_form_ = true;
  text_ = next;
  recs_[i].name_at = static_cast<std::uint32_t>(e.line_begin);
  recs_[i].value_len = static_cast<std::uint16_t>(value_size);
  for (std::size_t j = i + 1; j < recs_.size(); ++j) recs_[j].name_at += delta;
  return true;
}

Table::Entry Table::entry(std::size_t i) const noexcept {
  const Rec& r = recs_[i];
  const char* const base = text_.data();
  const std::size_t value_at = r.name_at + r.name_len + 1;
  return {std::string_view(base + r.name_at, r.name_len),
          std::string_view(base + value_at, r.value_len), entry_line_begin(text_, r.name_at),
          line_next_after(text_, value_at + r.value_len)};
}

std::string describe_load_failure(std::string_view text, const Table& table, Load why) {
  // The number of the line that begins at `offset`, counting from 1.
  auto line_number = [&](std::size_t offset) {
    std::size_t n = 1;
    for_each_line(text, 0, [&](const LineSpan& line) {
      if (line.next() > offset) return false;
      ++n;
      return true;
    });
    return std::to_string(n);
  };
  if (why == Load::ok || table.failed_at() >= text.size()) return {};
  const Line line = read_line(text, table.failed_at());
  std::string out = "line " + line_number(line.begin) + ": ";
  if (why == Load::duplicate) {
    out += "the name \"";
    out.append(line.name.substr(0, 64));
    out += line.name.size() > 64 ? "...\"" : "\"";
    out += " occurs a second time (first on line " + line_number(table.first_at()) + ")";
  } else if (line.name.size() > kMaxField) {
    out += "a name of " + std::to_string(line.name.size()) + " characters (at most " +
           std::to_string(kMaxField) + ")";
  } else {
    out += "a value of " + std::to_string(line.value.size()) + " characters (at most " +
           std::to_string(kMaxField) + ")";
  }
  return out;
}

std::string with_appended(std::string_view text, std::string_view name, std::string_view value) {
  std::string out;
  out.reserve(text.size() + name.size() + value.size() + 5);
  out.append(text);
  // The line end written first: after a last line that has a CR but no LF,
  // the LF alone, which ends that line as it reads now.
  out.append(!text.empty() && text.back() == '\r' ? "\n" : "\r\n");
  out.append(name);
  out.push_back('=');
  out.append(value);
  out.append("\r\n");
  return out;
}

void replace_into(std::string& out, std::string_view text, const Table::Entry& e,
                  std::string_view value, bool in_written_form) {
  out.clear();
  out.reserve(text.size() + value.size() + 64);
  const std::string_view before = text.substr(0, e.line_begin);
  const std::string_view after = text.substr(e.line_next);
  if (in_written_form) {
    out.append(before);
  } else {
    append_written_form(out, before);
  }
  out.append(e.name);
  out.push_back('=');
  out.append(value);
  out.append("\r\n");
  if (in_written_form) {
    out.append(after);
  } else {
    append_written_form(out, after);
  }
}

std::string with_removed(std::string_view text, const Table::Entry& e) {
  std::size_t begin = e.line_begin;
  const std::size_t next = e.line_next;
  const auto blank_line_before = [&](std::size_t at) {
    return at >= 2 && text.substr(at - 2, 2) == "\r\n" && (at == 2 || text[at - 3] == '\n');
  };
  const bool ends_in_crlf = next >= begin + 2 && text.substr(next - 2, 2) == "\r\n";
  const bool nothing_or_blank_after = next == text.size() || text.substr(next, 2) == "\r\n";
  if (ends_in_crlf && nothing_or_blank_after && blank_line_before(begin)) begin -= 2;
  std::string out;
  out.reserve(text.size());
  out.append(text.substr(0, begin)).append(text.substr(next));
  return out;
}

std::string with_replaced(std::string_view text, const Table::Entry& e, std::string_view value) {
  std::string out;
  replace_into(out, text, e, value, false);
  return out;
}

}  // namespace qor::store
