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
std::uint32_t load32(const char* p) noexcept {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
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

// A fast hash of a name: short names (the usual ones) in two loads that may
// overlap, no loop and no copy of a variable length.
QOR_ALWAYS_INLINE std::uint32_t hash_name(std::string_view s) noexcept {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::uint64_t a, b;
  if (n > 16) {
    a = n;
    b = 0;
    std::size_t i = 0;
    for (; i + 16 < n; i += 16) {
      a = mix(a ^ load64(p + i), b ^ load64(p + i + 8));
      b += a;
    }
    a ^= load64(p + n - 16);
    b ^= load64(p + n - 8);
  } else if (n >= 8) {
    a = load64(p);
    b = load64(p + n - 8) ^ (std::uint64_t{n} << 56);
  } else if (n >= 4) {
    a = load32(p);
    b = load32(p + n - 4) ^ (std::uint64_t{n} << 56);
  } else if (n > 0) {
    a = (std::uint64_t{static_cast<unsigned char>(p[0])} << 16) |
        (std::uint64_t{static_cast<unsigned char>(p[n >> 1])} << 8) |
        static_cast<unsigned char>(p[n - 1]);
    b = std::uint64_t{n} << 56;
  } else {
    a = b = 0;
  }
  return static_cast<std::uint32_t>(mix(a, b));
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
  return __builtin_cpu_supports("avx2") != 0;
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
  recs_.clear();
  slots_.clear();
  hashes_.v.clear();
  text_ = std::string_view(data, 0);
  written_form_ = true;
  stopped_ = false;
  scanned_ = 0;
  failed_at_ = 0;
  first_at_ = 0;
  // About one entry per 48 bytes at first; the vectors grow when there are more.
  if (planned < (std::uint64_t{1} << 32)) {
    recs_.reserve(planned / 48 + 8);
    hashes_.v.reserve(recs_.capacity());
  }
}

void Table::load_more(std::size_t avail) {
  if (avail < (std::uint64_t{1} << 32)) scan(avail, false);
}

Load Table::load_end(std::size_t size) {
  text_ = std::string_view(text_.data(), size);
  if (size >= (std::uint64_t{1} << 32)) {
    recs_.clear();
    written_form_ = true;
    failed_at_ = 0;
    return Load::too_long;
  }
  scan(size, true);
  // The first failing line counts: a name repeated before this line wins
  // (the index tells of a duplicate only then).
  if (stopped_) {
    written_form_ = true;  // as for an empty text: a failed load tells of no form
    return index() ? Load::too_long : Load::duplicate;
  }
  return index() ? Load::ok : Load::duplicate;
}

namespace {

// What a scan of lines carries from one line to the next, and leaves.
struct ScanState {
  std::size_t at;         // where the next line to read begins
  bool written;           // every line so far ends in CR LF
  bool stopped;           // a line stopped the load
  std::size_t failed_at;  // where that line begins
};

// Reads the lines that begin from st.at on within the first `avail` bytes
// of the text at `base` (`whole`: the text ends there), appending each
// entry and its name's hash. `Wide`: the lines are read with AVX2 (only
// inlined into scan_wide()).
template <bool Wide, class Recs, class Hashes>
inline void scan_lines(const char* base, std::size_t avail, bool whole, Recs& recs, Hashes& hashes,
                       ScanState& st) {
  const std::string_view text(base, avail);
  std::size_t at = st.at;
  bool written = st.written;
  // The entries and their hashes are written through pointers into the
  // vectors opened to their capacity, and the vectors closed to the count
  // at the end.
  std::size_t count = recs.size();
  std::size_t room = recs.capacity();
  recs.resize(room);
  hashes.resize(room);
  auto* rec = recs.data();
  std::uint32_t* hash = hashes.data();
  LineSpan line;
  while (at < avail && line_from<Wide>(base, at, avail, whole, line)) {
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
      room = std::max<std::size_t>(2 * room, 64);
      recs.resize(room);
      hashes.resize(room);
      rec = recs.data();
      hash = hashes.data();
    }
    rec[count] = {static_cast<std::uint32_t>(f.name.data() - base),
                  static_cast<std::uint16_t>(f.name.size()),
                  static_cast<std::uint16_t>(f.value.size())};
    hash[count] = hash_name(f.name);
    ++count;
  }
  recs.resize(count);
  hashes.resize(count);
  st.at = at;
  st.written = written;
}

#if QOR_WIDE_SCAN
// The loop compiled for AVX2, with everything it calls inlined into it.
template <class Recs, class Hashes>
[[gnu::flatten, gnu::target("avx2")]] void scan_wide(const char* base, std::size_t avail,
                                                     bool whole, Recs& recs, Hashes& hashes,
                                                     ScanState& st) {
  scan_lines<true>(base, avail, whole, recs, hashes, st);
}
#endif

}  // namespace

void Table::scan(std::size_t avail, bool whole) {
  if (stopped_) return;
  ScanState st{scanned_, written_form_, false, failed_at_};
#if QOR_WIDE_SCAN
  if (wide_)
    scan_wide(text_.data(), avail, whole, recs_, hashes_.v, st);
  else
#endif
    scan_lines<false>(text_.data(), avail, whole, recs_, hashes_.v, st);
  scanned_ = st.at;
  written_form_ = st.written;
  stopped_ = st.stopped;
  failed_at_ = st.failed_at;
}

bool Table::index() noexcept {
  // At most half full: a fuller index makes each insertion probe longer,
  // and the load of a large file slower, for little memory saved.
  const std::size_t n = recs_.size();
  if (n == 0) return true;
  slots_.assign(2 * n + 1, 0);
  const std::size_t size = slots_.size();
  // A slot holds the entry's number + 1 in the low bits and, above them,
  // the low bits of its name's hash: a probe passes over other names
  // without looking at their entries (a tag differs but for 1 in 2^15 at
  // 100,000 entries).
  const auto bits = static_cast<unsigned>(std::bit_width(n));
  tag_mask_ = bits >= 32 ? 0 : ~std::uint32_t{0} << bits;
  // The slots of the next entries are asked of the memory while the
  // entries before them go in. (The loop works on copies of the members:
  // a slot written cannot change them.)
  constexpr std::size_t kAhead = 16;
  const std::uint32_t* const hashes = hashes_.v.data();
  std::uint32_t* const slots = slots_.data();
  const Rec* const recs = recs_.data();
  const char* const base = text_.data();
  const std::uint32_t tag_mask = tag_mask_;
  const unsigned tag_shift = bits & 31;
  for (std::size_t i = 0; i < n && i < kAhead; ++i)
    __builtin_prefetch(&slots[slot_of(hashes[i], size)], 1);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t h = hashes[i];
    if (i + kAhead < n) __builtin_prefetch(&slots[slot_of(hashes[i + kAhead], size)], 1);
    const std::uint32_t tag = (h << tag_shift) & tag_mask;
    for (std::size_t s = slot_of(h, size);; s = s + 1 == size ? 0 : s + 1) {
      const std::uint32_t at = slots[s];
      if (at == 0) {
        slots[s] = tag | static_cast<std::uint32_t>(i + 1);
        break;
      }
      if ((at & tag_mask) != tag) continue;
      const Rec& o = recs[(at & ~tag_mask) - 1];
      const Rec& r = recs[i];
      if (o.name_len == r.name_len &&
          std::memcmp(base + o.name_at, base + r.name_at, r.name_len) == 0) {
        failed_at_ = entry_line_begin(text_, r.name_at);
        first_at_ = entry_line_begin(text_, o.name_at);
        return false;
      }
    }
  }
  return true;
}

std::size_t Table::position(std::string_view name) const noexcept {
  const std::size_t size = slots_.size();
  if (size == 0 || name.size() > kMaxField) return std::string_view::npos;
  const std::uint32_t h = hash_name(name);
  const auto bits = static_cast<unsigned>(std::bit_width(recs_.size()));
  const std::uint32_t tag = (h << (bits & 31)) & tag_mask_;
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
