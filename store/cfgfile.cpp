// Parsing and rewriting of the configuration file's text (grammar in
// cfgfile.h). The table's name index is a small open-addressing hash over the
// names, so that a load (which must reject duplicate names anywhere in the
// file) stays linear in the file's size.
#include "store/cfgfile.h"

#include <algorithm>
#include <cstring>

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

Load Table::load(std::string_view text) {
  entries_.clear();
  hashes_.clear();
  written_form_ = true;
  // Size the index for one entry per 32 bytes of text at half load (at least
  // 64 slots, a power of two); it grows when a file holds more entries.
  std::size_t want = 64;
  while (want < text.size() / 16) want <<= 1;
  slots_.assign(want, 0);
  for (std::size_t pos = 0; pos < text.size();) {
    Line line = scan_line(text, pos);
    pos = line.next;
    // A line in written form lost exactly its CR and its LF to the body.
    written_form_ = written_form_ && line.next - line.begin == line.body.size() + 2;
    if (line.kind != LineKind::entry) continue;
    if (line.name.size() > kMaxField || line.value.size() > kMaxField) {
      failed_at_ = line.begin;
      return Load::too_long;
    }
    entries_.push_back({line.name, line.value, line.begin, line.next});
    hashes_.push_back(hash_name(line.name));
    if (!insert(static_cast<std::uint32_t>(entries_.size() - 1))) {
      failed_at_ = line.begin;
      return Load::duplicate;
    }
  }
  return Load::ok;
}

bool Table::insert(std::uint32_t index) noexcept {
  if ((entries_.size() + 1) * 2 > slots_.size()) {
    // Keep the index at most half full: double it and re-insert everything.
    std::vector<std::uint32_t> bigger(slots_.size() * 2, 0);
    std::size_t mask = bigger.size() - 1;
    for (std::uint32_t i = 0; i < index; ++i) {
      std::size_t s = hashes_[i] & mask;
      while (bigger[s] != 0) s = (s + 1) & mask;
      bigger[s] = i + 1;
    }
    slots_.swap(bigger);
  }
  const std::size_t mask = slots_.size() - 1;
  const std::uint64_t h = hashes_[index];
  for (std::size_t s = h & mask;; s = (s + 1) & mask) {
    std::uint32_t at = slots_[s];
    if (at == 0) {
      slots_[s] = index + 1;
      return true;
    }
    if (hashes_[at - 1] == h && entries_[at - 1].name == entries_[index].name) {
      first_at_ = entries_[at - 1].line_begin;
      return false;
    }
  }
}

const Table::Entry* Table::find(std::string_view name) const noexcept {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  const std::uint64_t h = hash_name(name);
  for (std::size_t s = h & mask;; s = (s + 1) & mask) {
    std::uint32_t at = slots_[s];
    if (at == 0) return nullptr;
    if (hashes_[at - 1] == h && entries_[at - 1].name == name) return &entries_[at - 1];
  }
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
  out.append("\r\n");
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

std::string with_replaced(std::string_view text, const Table::Entry& e, std::string_view value) {
  std::string out;
  replace_into(out, text, e, value, false);
  return out;
}

}  // namespace qor::store
