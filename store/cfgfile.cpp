// Parsing and rewriting of the configuration file's text (grammar in
// cfgfile.h). The table's name index is a small open-addressing hash over the
// names, so that a load (which must reject duplicate names anywhere in the
// file) stays linear in the file's size.
#include "store/cfgfile.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/portable.h"

namespace qor::store {
namespace {

// A fast hash of a name, reading eight bytes at a time.
std::uint64_t hash_name(std::string_view s) noexcept {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ (s.size() * 0xff51afd7ed558ccdull);
  const char* p = s.data();
  std::size_t n = s.size();
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * 0xc4ceb9fe1a85ec53ull;
  }
  // A multiplication carries a bit only upwards, and the index uses the low
  // bits: fold the high half down and mix again, or names that differ only
  // in their last characters (key00041, key00042) would share index slots.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

// Appends `seg` with every line ending turned into CR LF; a last line
// without an LF gets one (and a CR unless it ends in one already).
void append_written_form(std::string& out, std::string_view seg) {
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t pos = 0;
  while (pos < seg.size()) {
    const void* hit = std::memchr(seg.data() + pos, '\n', seg.size() - pos);
    if (hit == nullptr) break;
    std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(hit) - seg.data());
    if (lf == 0 || seg[lf - 1] != '\r') {
      out.append(seg.data() + run, lf - run);
      out.append("\r\n");
      run = lf + 1;
    }
    pos = lf + 1;
  }
  if (run < seg.size()) {
    out.append(seg.data() + run, seg.size() - run);
    if (seg.back() != '\n') out.append(seg.back() == '\r' ? "\n" : "\r\n");
  }
}

}  // namespace

namespace {

// The one line parser behind read_line() and the loader, inlined into the
// loader's loop (which runs it once per line of the file on every get and
// set). Pointer arithmetic, no checked substr().
QOR_ALWAYS_INLINE Line scan_line(std::string_view text, std::size_t pos) noexcept {
  Line line;
  line.begin = pos;
  const char* const base = text.data();
  const char* const first = base + pos;
  const char* end = static_cast<const char*>(std::memchr(first, '\n', text.size() - pos));
  if (end != nullptr) {
    line.next = static_cast<std::size_t>(end - base) + 1;
  } else {
    end = base + text.size();
    line.next = text.size();
  }
  // The CR of a CR LF goes; a CR then left in the last place ends the line
  // too (so "A=OK\r\r\n" reads "OK"). A last line without an LF reads the
  // same, so that giving it one never changes what it says.
  if (end > first && end[-1] == '\r') --end;
  if (end > first && end[-1] == '\r') --end;
  line.body = std::string_view(first, static_cast<std::size_t>(end - first));

  const char* rest = first;
  while (rest < end && *rest == ' ') ++rest;
  if (rest == end || *rest == '#') {
    line.kind = LineKind::comment;
    return line;
  }
  // Names are short: a plain loop finds the "=" sooner than a call would.
  const char* eq = rest;
  while (eq < end && *eq != '=') ++eq;
  if (eq == end) {
    line.kind = LineKind::other;
    return line;
  }
  line.kind = LineKind::entry;
  line.name = std::string_view(rest, static_cast<std::size_t>(eq - rest));
  line.value = std::string_view(eq + 1, static_cast<std::size_t>(end - eq - 1));
  return line;
}

}  // namespace

Line read_line(std::string_view text, std::size_t pos) noexcept { return scan_line(text, pos); }

std::string_view trim_trailing_blanks(std::string_view value) noexcept {
  std::size_t n = value.size();
  while (n > 0 && (value[n - 1] == ' ' || value[n - 1] == '\t')) --n;
  return value.substr(0, n);
}

namespace {

// The index's slot for a hash: the hash scaled onto [0, n) (no power-of-two
// size needed, so the index can be sized to the entries exactly).
inline std::size_t slot_of(std::uint32_t h, std::size_t n) noexcept {
  return static_cast<std::size_t>((static_cast<std::uint64_t>(h) * n) >> 32);
}

}  // namespace

namespace {

// Where lines end ("\n") and where "=" stands in the (at most) 64 bytes from
// `p`, as bit masks: bit i stands for p[i]; bytes past `n` count as neither.
struct Marks {
  std::uint64_t lf = 0;
  std::uint64_t eq = 0;
};

QOR_ALWAYS_INLINE Marks marks_of(const char* p, std::size_t n) noexcept {
  Marks m;
#if defined(__SSE2__)
  // The last bytes of the text are first copied into a block of zeros (which
  // match neither mark), so that nothing past the text is read.
  alignas(16) char tail[64];
  if (n < 64) {
    std::memset(tail, 0, sizeof tail);
    std::memcpy(tail, p, n);
    p = tail;
  }
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i eq = _mm_set1_epi8('=');
  for (int i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const auto bits = [&](__m128i c) {
      return std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, c)))}
             << (16 * i);
    };
    m.lf |= bits(lf);
    m.eq |= bits(eq);
  }
#else
  const std::size_t k = n < 64 ? n : 64;
  for (std::size_t i = 0; i < k; ++i) {
    m.lf |= std::uint64_t{p[i] == '\n'} << i;
    m.eq |= std::uint64_t{p[i] == '='} << i;
  }
#endif
  return m;
}

constexpr std::size_t kNone = ~std::size_t{0};

}  // namespace

Load Table::load(std::string_view text) {
  recs_.clear();
  slots_.clear();
  text_ = text;
  written_form_ = true;
  failed_at_ = 0;
  first_at_ = 0;
  if (text.size() >= (std::uint64_t{1} << 32)) return Load::too_long;
  // About one entry per 48 bytes at first; the vector grows when there are more.
  recs_.reserve(text.size() / 48 + 8);
  const char* const base = text.data();
  const std::size_t size = text.size();
  bool written = true;

  // One line: [begin, lf), where lf is its "\n" (or the end of the text when
  // `has_lf` is false), and `eq` the offset of its first "=" (kNone: none).
  // False when the line stops the load (a field too long).
  const auto take = [&](std::size_t begin, std::size_t eq, std::size_t lf, bool has_lf) {
    const char* const p = base + begin;
    const char* end = base + lf;
    const bool cr = end > p && end[-1] == '\r';
    if (cr) --end;
    // A line in written form ends in CR LF.
    written = written && has_lf && cr;
    // A CR then left in the last place ends the line too (so "A=OK\r\r\n"
    // reads "OK"); a last line without an LF reads the same, so that giving
    // it one never changes what it says.
    if (end > p && end[-1] == '\r') --end;
    const char* rest = p;
    while (rest < end && *rest == ' ') ++rest;
    if (rest == end || *rest == '#') return true;  // comment
    if (eq == kNone) return true;                  // a line without "="
    // (Blanks and CRs are no "=": the first "=" of the line lies in [rest, end).)
    const char* const at = base + eq;
    const auto name_len = static_cast<std::size_t>(at - rest);
    const auto value_len = static_cast<std::size_t>(end - at - 1);
    if (name_len > kMaxField || value_len > kMaxField) {
      failed_at_ = begin;
      return false;
    }
    recs_.push_back({static_cast<std::uint32_t>(rest - base), static_cast<std::uint16_t>(name_len),
                     static_cast<std::uint16_t>(value_len),
                     static_cast<std::uint32_t>(hash_name({rest, name_len}))});
    return true;
  };

  // The text in blocks of 64 bytes, each scanned once for both marks; a line
  // may run over many blocks.
  std::size_t line = 0;    // where the current line begins
  std::size_t eq = kNone;  // its first "=", once seen
  bool stopped = false;
  for (std::size_t block = 0; block < size && !stopped; block += 64) {
    Marks m = marks_of(base + block, size - block);
    while (m.lf != 0) {
      const auto k = static_cast<unsigned>(std::countr_zero(m.lf));
      const std::uint64_t before = m.eq & ((std::uint64_t{1} << k) - 1);
      if (eq == kNone && before != 0) eq = block + static_cast<unsigned>(std::countr_zero(before));
      if (!take(line, eq, block + k, true)) {
        stopped = true;
        break;
      }
      line = block + k + 1;
      eq = kNone;
      m.lf &= m.lf - 1;
      m.eq &= ~before & ~(std::uint64_t{1} << k);
    }
    if (eq == kNone && m.eq != 0) eq = block + static_cast<unsigned>(std::countr_zero(m.eq));
  }
  if (!stopped && line < size) stopped = !take(line, eq, size, false);
  // The first failing line counts: a name repeated before this line wins
  // (the index tells of a duplicate only then).
  if (stopped) return index() ? Load::too_long : Load::duplicate;
  written_form_ = written;
  return index() ? Load::ok : Load::duplicate;
}

bool Table::index() noexcept {
  // At most half full: a fuller index makes each insertion probe longer,
  // and the load of a large file slower, for little memory saved.
  const std::size_t n = recs_.size();
  if (n == 0) return true;
  slots_.assign(2 * n + 1, 0);
  const std::size_t size = slots_.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Rec& r = recs_[i];
    for (std::size_t s = slot_of(r.hash, size);; s = s + 1 == size ? 0 : s + 1) {
      const std::uint32_t at = slots_[s];
      if (at == 0) {
        slots_[s] = static_cast<std::uint32_t>(i + 1);
        break;
      }
      const Rec& o = recs_[at - 1];
      if (o.hash == r.hash && o.name_len == r.name_len &&
          std::memcmp(text_.data() + o.name_at, text_.data() + r.name_at, r.name_len) == 0) {
        failed_at_ = line_begin(r.name_at);
        first_at_ = line_begin(o.name_at);
        return false;
      }
    }
  }
  return true;
}

std::optional<Table::Entry> Table::find(std::string_view name) const noexcept {
  const std::size_t size = slots_.size();
  if (size == 0 || name.size() > kMaxField) return std::nullopt;
  const auto h = static_cast<std::uint32_t>(hash_name(name));
  for (std::size_t s = slot_of(h, size);; s = s + 1 == size ? 0 : s + 1) {
    const std::uint32_t at = slots_[s];
    if (at == 0) return std::nullopt;
    const Rec& r = recs_[at - 1];
    if (r.hash == h && r.name_len == name.size() &&
        std::memcmp(text_.data() + r.name_at, name.data(), name.size()) == 0)
      return entry(at - 1);
  }
}

std::size_t Table::line_begin(std::size_t name_at) const noexcept {
  // A name starts after the blanks the line begins with.
  while (name_at > 0 && text_[name_at - 1] == ' ') --name_at;
  return name_at;
}

Table::Entry Table::entry(std::size_t i) const noexcept {
  const Rec& r = recs_[i];
  const char* const base = text_.data();
  const std::size_t size = text_.size();
  const std::size_t value_at = r.name_at + r.name_len + 1;
  // The line began after the blanks before the name; it ends with the CRs
  // (at most two) and the LF after the value (any may be missing at the end
  // of the text).
  const std::size_t begin = line_begin(r.name_at);
  std::size_t next = value_at + r.value_len;
  if (next < size && base[next] == '\r') ++next;
  if (next < size && base[next] == '\r') ++next;
  if (next < size && base[next] == '\n') ++next;
  return {std::string_view(base + r.name_at, r.name_len),
          std::string_view(base + value_at, r.value_len), begin, next};
}

std::string describe_load_failure(std::string_view text, const Table& table, Load why) {
  auto line_number = [&](std::size_t offset) {
    const std::string_view before = text.substr(0, std::min(offset, text.size()));
    return std::to_string(1 + std::count(before.begin(), before.end(), '\n'));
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
