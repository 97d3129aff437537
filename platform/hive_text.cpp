// The REGEDIT4 grammar of the settings hive (see hive_text.h): parsing into
// sections and values with their line spans, lookups, the listing, and the
// rewrite of one value.
#include "platform/hive_text.h"

#include <cstdio>
#include <unordered_set>

#include "platform/ascii.h"

namespace qor::regedit {
namespace {

constexpr std::string_view kRootName = "HKEY_LOCAL_MACHINE";
constexpr std::string_view kSignature = "REGEDIT4";
constexpr std::string_view kEol = "\r\n";

using ascii::ascii_lower;
using ascii::iequal;
using ascii::istarts_with;

std::string_view trim_right(std::string_view s) noexcept {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The line without its end (LF, or CR LF).
std::string_view body_of(std::string_view raw) noexcept {
  if (!raw.empty() && raw.back() == '\n') raw.remove_suffix(1);
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  return raw;
}

// Physical lines, each with its own line end.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t lf = text.find('\n');
    size_t len = lf == std::string_view::npos ? text.size() : lf + 1;
    lines.push_back(text.substr(0, len));
    text.remove_prefix(len);
  }
  return lines;
}

// Reads a quoted string at the start of `s`, undoing the \\ and \" escapes,
// and moves `s` past it; nullopt when `s` does not start with a whole one.
std::optional<std::string> take_quoted(std::string_view& s) {
  if (s.empty() || s.front() != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\') {
      if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"')) return std::nullopt;
      c = s[++i];
    }
    out += c;
  }
  return std::nullopt;
}

// "dword:" and exactly 8 hex digits, nothing after but blanks.
std::optional<std::uint32_t> parse_dword(std::string_view data) noexcept {
  constexpr std::string_view kTag = "dword:";
  data = trim_right(data);
  if (!istarts_with(data, kTag) || data.size() != kTag.size() + 8) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : data.substr(kTag.size())) {
    int d = ascii::hex_value(c);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<std::uint32_t>(d);
  }
  return v;
}

// The path inside a header line, or nullopt when the line is not a
// well-formed header.
std::optional<std::string_view> header_path(std::string_view body) noexcept {
  body = trim_right(body);
  if (body.size() < 2 || body.front() != '[' || body.back() != ']') return std::nullopt;
  return body.substr(1, body.size() - 2);
}

// The key below HKEY_LOCAL_MACHINE that a header path names, or nullopt when
// it names something else.
std::optional<std::string_view> local_key(std::string_view path) noexcept {
  if (!istarts_with(path, kRootName)) return std::nullopt;
  std::string_view rest = path.substr(kRootName.size());
  if (rest.empty()) return rest;
  if (rest.front() != '\\') return std::nullopt;
  return normalize_key(rest.substr(1));
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string dword_data(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "dword:%08x", static_cast<unsigned>(v));
  return buf;
}

// A value line (starting with '"' or '@') at `lines[i]`, with the lines it
// goes on over.
Value parse_value(const std::vector<std::string_view>& lines, size_t i) {
  Value v;
  v.first = i;
  v.end = i + 1;
  std::string_view rest = body_of(lines[i]);
  if (rest.front() == '"') {
    v.name = take_quoted(rest);
    if (v.name && !rest.empty() && rest.front() == '=') {
      rest.remove_prefix(1);
      std::string_view data = rest;
      if (auto text = take_quoted(rest); text && trim_right(rest).empty()) {
        v.type = Type::string;
        v.text = std::move(*text);
      } else if (auto n = parse_dword(data)) {
        v.type = Type::dword;
        v.number = *n;
        v.dword_text = trim_right(data);
      }
    } else {
      v.name.reset();
    }
  }
  if (v.type == Type::unknown) {
    // Wrapped data: each line ending in a backslash goes on on the next one.
    std::string_view last = trim_right(body_of(lines[i]));
    while (!last.empty() && last.back() == '\\' && v.end < lines.size() &&
           body_of(lines[v.end]).substr(0, 1) != "[") {
      last = trim_right(body_of(lines[v.end]));
      ++v.end;
    }
  }
  return v;
}

Parsed parse_text(std::string_view text) {
  Parsed p;
  p.lines = split_lines(text);
  p.is_hive = !p.lines.empty() && trim_right(body_of(p.lines[0])) == kSignature;
  for (size_t i = 1; i < p.lines.size();) {
    std::string_view body = body_of(p.lines[i]);
    if (!body.empty() && body.front() == '[') {
      Section s;
      s.header_line = i;
      if (auto path = header_path(body)) s.key = local_key(*path);
      p.sections.push_back(std::move(s));
      ++i;
    } else if (!p.sections.empty() && !body.empty() &&
               (body.front() == '"' || body.front() == '@')) {
      Value v = parse_value(p.lines, i);
      i = v.end;
      p.sections.back().values.push_back(std::move(v));
    } else {
      ++i;
    }
  }
  return p;
}

bool section_is(const Section& s, std::string_view key) noexcept {
  return s.key && iequal(*s.key, key);
}

// Where a value of `key` is: the last line naming it across the key's sections.
struct Found {
  const Section* section = nullptr;  // the key's last section
  const Value* value = nullptr;
};

Found find(const Parsed& p, std::string_view key, std::string_view name) {
  Found f;
  for (const Section& s : p.sections) {
    if (!section_is(s, key)) continue;
    f.section = &s;
    for (const Value& v : s.values)
      if (v.name && iequal(*v.name, name)) f.value = &v;
  }
  return f;
}

// The text with `line` (without its end) set for `name` under `key`: in place
// of the value's old lines, else after the last value of the key's section,
// else in a new section at the end.
std::string rewrite(std::string_view text, const Parsed& p, std::string_view key, const Found& f,
                    std::string_view line) {
  std::string out;
  out.reserve(text.size() + line.size() + key.size() + 32);
  auto copy = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) out += p.lines[i];
  };
  // Ends a last line that has no LF as the reader reads it: a bare CR at its
  // end is the CR of its CR LF, so only the LF is added (CR LF after it would
  // leave a CR in the line and change what it says).
  auto end_line = [&] {
    if (!out.empty() && out.back() != '\n') out += out.back() == '\r' ? "\n" : kEol;
  };
  if (f.value != nullptr) {
    copy(0, f.value->first);
    out += line;
    out += kEol;
    copy(f.value->end, p.lines.size());
  } else if (f.section != nullptr) {
    size_t after =
        f.section->values.empty() ? f.section->header_line + 1 : f.section->values.back().end;
    // A last value whose last line ends in "\" (wrapped data cut short by a
    // header or the end of the text) would go on over a line put after it:
    // the new line goes before that value instead.
    if (!f.section->values.empty()) {
      const Value& last = f.section->values.back();
      const std::string_view tail = trim_right(body_of(p.lines[last.end - 1]));
      if (!tail.empty() && tail.back() == '\\') after = last.first;
    }
    copy(0, after);
    end_line();
    out += line;
    out += kEol;
    copy(after, p.lines.size());
  } else {
    out.append(text);
    end_line();
    if (!trim_right(body_of(p.lines.back())).empty()) out += kEol;
    out += '[';
    out += kRootName;
    out += '\\';
    out += key;
    out += ']';
    out += kEol;
    out += line;
    out += kEol;
  }
  return out;
}

}  // namespace

// A key path as compared: trailing backslashes dropped.
std::string_view normalize_key(std::string_view key) noexcept {
  while (!key.empty() && key.back() == '\\') key.remove_suffix(1);
  return key;
}

bool has_line_break_or_nul(std::string_view s) noexcept {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool valid_key_path(std::string_view key) noexcept {
  return !key.empty() && key.front() != '\\' && key.find("\\\\") == std::string_view::npos;
}

bool valid_key(std::string_view key) noexcept {
  return !has_line_break_or_nul(key) && valid_key_path(key);
}

bool valid_name(std::string_view name) noexcept {
  return !name.empty() && !has_line_break_or_nul(name);
}

Parsed parse(std::string_view text) { return parse_text(text); }

const Value* lookup(const Parsed& p, std::string_view key, std::string_view name) {
  key = normalize_key(key);
  if (!valid_key(key) || !valid_name(name)) return nullptr;
  return find(p, key, name).value;
}

bool has_key(const Parsed& p, std::string_view key) {
  key = normalize_key(key);
  if (!valid_key(key)) return false;
  for (const Section& s : p.sections)
    if (section_is(s, key)) return true;
  return false;
}

Edit set_value(std::string_view text, std::string_view key, std::string_view name, const Data& data,
               std::string& out) {
  key = normalize_key(key);
  if (!valid_key(key) || !valid_name(name)) return Edit::refused;
  if (data.type == Type::string && has_line_break_or_nul(data.text)) return Edit::refused;
  if (data.type == Type::unknown) return Edit::refused;
  if (text.empty()) text = kNewHive;
  const Parsed p = parse_text(text);
  if (!p.is_hive) return Edit::refused;  // not a hive: never overwrite it
  const Found f = find(p, key, name);
  if (f.value != nullptr && f.value->type == data.type &&
      (data.type == Type::string ? f.value->text == data.text : f.value->number == data.number))
    return Edit::unchanged;
  // A changed value keeps the spelling of its name as first written.
  const std::string_view stored = f.value != nullptr ? std::string_view(*f.value->name) : name;
  const std::string line =
      quoted(stored) + "=" +
      (data.type == Type::string ? quoted(data.text) : dword_data(data.number));
  out = rewrite(text, p, key, f, line);
  return Edit::changed;
}

Edit remove(std::string_view text, std::string_view key, std::string_view name, std::string& out) {
  key = normalize_key(key);
  if (!valid_key(key) || (!name.empty() && !valid_name(name))) return Edit::refused;
  if (text.empty()) return Edit::unchanged;
  const Parsed p = parse_text(text);
  if (!p.is_hive) return Edit::refused;
  // Which lines go.
  std::vector<bool> gone(p.lines.size(), false);
  bool any = false;
  const auto drop = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) gone[i] = true;
    any = any || from < to;
  };
  for (std::size_t k = 0; k < p.sections.size(); ++k) {
    const Section& s = p.sections[k];
    if (!s.key) continue;
    if (name.empty()) {
      const bool below =
          s.key->size() > key.size() && istarts_with(*s.key, key) && (*s.key)[key.size()] == '\\';
      if (!iequal(*s.key, key) && !below) continue;
      const std::size_t end =
          k + 1 < p.sections.size() ? p.sections[k + 1].header_line : p.lines.size();
      drop(s.header_line, end);
    } else if (iequal(*s.key, key)) {
      for (const Value& v : s.values)
        if (v.name && iequal(*v.name, name)) drop(v.first, v.end);
    }
  }
  if (!any) return Edit::unchanged;
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < p.lines.size(); ++i)
    if (!gone[i]) out += p.lines[i];
  return Edit::changed;
}

}  // namespace qor::regedit
