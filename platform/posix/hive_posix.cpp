// The settings hive on POSIX: the local-machine registry kept as one REGEDIT4
// text file (QOR_REGISTRY, else /etc/qor/registry.reg) that administrators can
// read and edit by hand. One parser serves reading and rewriting: a rewrite
// copies every line it does not change byte for byte, so comments, other
// value types and other hives' sections survive.
//
// Grammar, one physical line at a time (a line ends at LF; a CR right before
// the LF is dropped; the last line may have no end):
//
//   file    := "REGEDIT4" EOL line*
//   line    := blank | header | value | other
//   blank   := [ \t]*
//   header  := "[" path "]" [ \t]*      path: between the first "[" and the last "]"
//   value   := quoted "=" data [ \t]*
//            | "@" anything             a default value: kept, not understood
//   quoted  := '"' ( any byte but '"' and '\' | "\\\\" | "\\\"" )* '"'
//   data    := quoted                   a string
//            | "dword:" hexdigit{8}     a 32-bit number
//            | anything else            hex:, malformed...: kept, not understood
//   other   := any other line (";" comments, junk): kept, not understood
//
// A header whose path is "HKEY_LOCAL_MACHINE" or starts with
// "HKEY_LOCAL_MACHINE\" (any case) opens the section of a key of this hive;
// any other line starting with "[" (other hives, "[-...]" deletions, a broken
// header) opens a section that belongs to no key, so its values are never
// mistaken for ours. A value line whose data is not understood and that ends
// in "\" goes on over the following lines (regedit's wrapping of hex: data).
//
// When a key or a value name appears more than once, the last one counts, as
// when regedit imports the file; a change is made to that last one.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <unordered_set>

#include "platform/env.h"

namespace qor::env::hive {
namespace {

constexpr std::string_view kRootName = "HKEY_LOCAL_MACHINE";
constexpr std::string_view kSignature = "REGEDIT4";
constexpr std::string_view kEol = "\r\n";
constexpr std::string_view kNewFile = "REGEDIT4\r\n\r\n";

// ---------------------------------------------------------------------------
// Small pure pieces.

char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool iequal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool istarts_with(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && iequal(s.substr(0, prefix.size()), prefix);
}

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

// A key path as compared: trailing backslashes dropped.
std::string_view normalize_key(std::string_view key) noexcept {
  while (!key.empty() && key.back() == '\\') key.remove_suffix(1);
  return key;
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

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "dword:" and exactly 8 hex digits, nothing after but blanks.
std::optional<std::uint32_t> parse_dword(std::string_view data) noexcept {
  constexpr std::string_view kTag = "dword:";
  data = trim_right(data);
  if (!istarts_with(data, kTag) || data.size() != kTag.size() + 8) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : data.substr(kTag.size())) {
    int d = hex_digit(c);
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

bool has_line_break_or_nul(std::string_view s) noexcept {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A key path a caller may name: not empty, no empty part, no line break.
bool valid_key(std::string_view key) noexcept {
  if (key.empty() || has_line_break_or_nul(key)) return false;
  if (key.front() == '\\' || key.find("\\\\") != std::string_view::npos) return false;
  return true;
}

bool valid_name(std::string_view name) noexcept {
  return !name.empty() && !has_line_break_or_nul(name);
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

// ---------------------------------------------------------------------------
// The parsed file.

enum class Type { string, dword, unknown };

struct Value {
  size_t first = 0;  // its lines: [first, end)
  size_t end = 0;
  std::optional<std::string> name;  // nullopt for "@" and unreadable names
  Type type = Type::unknown;
  std::string text;             // a string's text, unescaped
  std::uint32_t number = 0;     // a dword's number
  std::string_view dword_text;  // a dword's data as the file shows it
};

struct Section {
  std::optional<std::string_view> key;  // nullopt: not a key of this hive; as written
  size_t header_line = 0;
  std::vector<Value> values;
};

struct Parsed {
  bool is_hive = false;  // starts with the REGEDIT4 line
  std::vector<std::string_view> lines;
  std::vector<Section> sections;
};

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

Parsed parse(std::string_view text) {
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
  auto end_line = [&] {
    if (!out.empty() && out.back() != '\n') out += kEol;
  };
  if (f.value != nullptr) {
    copy(0, f.value->first);
    out += line;
    out += kEol;
    copy(f.value->end, p.lines.size());
  } else if (f.section != nullptr) {
    size_t after =
        f.section->values.empty() ? f.section->header_line + 1 : f.section->values.back().end;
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

// ---------------------------------------------------------------------------
// File access.

enum class Load { ok, missing, unreadable };

// Reads and parses the hive for lookups; a file that is not a hive counts as
// unreadable.
Load load(std::string& text, Parsed& p) {
  Err e = read_file(path(), text);
  if (e == Err::not_found) return Load::missing;
  if (e != Err::ok) return Load::unreadable;
  if (text.empty()) return Load::missing;  // made by a writer that then failed
  p = parse(text);
  return p.is_hive ? Load::ok : Load::unreadable;
}

// The new value's data, and whether the stored value already holds it.
struct NewData {
  Type type;
  std::string_view text;
  std::uint32_t number;
  [[nodiscard]] bool same_as(const Value& v) const {
    return v.type == type && (type == Type::string ? v.text == text : v.number == number);
  }
  [[nodiscard]] std::string data() const {
    return type == Type::string ? quoted(text) : dword_data(number);
  }
};

bool write_value(std::string_view key, std::string_view name, const NewData& d) {
  key = normalize_key(key);
  if (!valid_key(key) || !valid_name(name)) return false;
  if (d.type == Type::string && has_line_break_or_nul(d.text)) return false;
  try {
    const std::string file = path();
    if (create_if_missing(file, Perm::owner_writes) != Err::ok) return false;
    FileLock lock;
    if (lock_file(file, LockMode::exclusive, lock) != Err::ok) return false;
    std::string text;
    if (lock.read(text) != Err::ok) return false;
    if (text.empty()) text = kNewFile;
    const Parsed p = parse(text);
    if (!p.is_hive) return false;  // not a hive: never overwrite it
    const Found f = find(p, key, name);
    if (f.value != nullptr && d.same_as(*f.value)) return true;
    // A changed value keeps the spelling of its name as first written.
    const std::string_view stored = f.value != nullptr ? std::string_view(*f.value->name) : name;
    const std::string line = quoted(stored) + "=" + d.data();
    const std::string next = rewrite(text, p, key, f, line);
    // Leftovers go before the replace: afterwards our lock no longer keeps
    // the next writer, and its temporary file, out.
    const Replace r = replace_file(file, next, Perm::owner_writes, true);
    // not_durable: the new file is in place; only the directory sync failed.
    return r == Replace::done || r == Replace::not_durable;
  } catch (const std::exception&) {  // out of memory
    return false;
  }
}

// The value that counts for `name` under `key`, or nullptr. `text` and `p`
// hold what the result points into.
const Value* lookup(std::string_view key, std::string_view name, std::string& text, Parsed& p) {
  key = normalize_key(key);
  if (!valid_key(key) || !valid_name(name) || load(text, p) != Load::ok) return nullptr;
  return find(p, key, name).value;
}

}  // namespace

std::string path() {
  const char* p = std::getenv("QOR_REGISTRY");
  return (p != nullptr && *p != '\0') ? std::string(p) : std::string("/etc/qor/registry.reg");
}

bool change_token(ChangeToken& out) {
  FileStamp st;
  if (!stamp_file(path(), st)) return false;
  // Every field of the stamp (the two flags follow from the mode).
  char id[128];
  std::snprintf(
      id, sizeof id, "%llx:%llx:%llx:%x:%lld:%lld", static_cast<unsigned long long>(st.device),
      static_cast<unsigned long long>(st.inode), static_cast<unsigned long long>(st.size), st.mode,
      static_cast<long long>(st.modified_ns), static_cast<long long>(st.changed_ns));
  out.identity = id;
  out.changed_ns = std::max(st.modified_ns, st.changed_ns);
  return true;
}

bool read_string(std::string_view key, std::string_view value, std::string& out) {
  try {
    std::string text;
    Parsed p;
    const Value* v = lookup(key, value, text, p);
    if (v == nullptr || v->type != Type::string) return false;
    out = v->text;
    return true;
  } catch (const std::exception&) {  // out of memory: nothing read
    return false;
  }
}

bool read_dword(std::string_view key, std::string_view value, std::uint32_t& out) {
  try {
    std::string text;
    Parsed p;
    const Value* v = lookup(key, value, text, p);
    if (v == nullptr || v->type != Type::dword) return false;
    out = v->number;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool write_string(std::string_view key, std::string_view value, std::string_view text) {
  return write_value(key, value, NewData{Type::string, text, 0});
}

bool write_dword(std::string_view key, std::string_view value, std::uint32_t number) {
  return write_value(key, value, NewData{Type::dword, {}, number});
}

bool key_exists(std::string_view key) {
  key = normalize_key(key);
  if (!valid_key(key)) return false;
  try {
    std::string text;
    Parsed p;
    if (load(text, p) != Load::ok) return false;
    for (const Section& s : p.sections)
      if (section_is(s, key)) return true;
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

bool list(std::vector<Entry>& out) try {
  out.clear();
  std::string text;
  Parsed p;
  switch (load(text, p)) {
    case Load::missing:
      return true;
    case Load::unreadable:
      return false;
    case Load::ok:
      break;
  }
  // Only the value that counts for each key and name: the last one.
  std::unordered_set<std::string> seen;
  std::vector<const Value*> shown;
  std::vector<const Section*> where;
  for (auto s = p.sections.rbegin(); s != p.sections.rend(); ++s) {
    if (!s->key) continue;
    for (auto v = s->values.rbegin(); v != s->values.rend(); ++v) {
      if (!v->name) continue;
      std::string id;
      for (char c : *s->key) id += ascii_lower(c);
      id += '\n';
      for (char c : *v->name) id += ascii_lower(c);
      if (!seen.insert(std::move(id)).second || v->type == Type::unknown) continue;
      shown.push_back(&*v);
      where.push_back(&*s);
    }
  }
  for (size_t i = shown.size(); i-- > 0;) {
    Entry e;
    e.key = std::string(*where[i]->key);
    e.name = *shown[i]->name;
    e.is_dword = shown[i]->type == Type::dword;
    e.text = e.is_dword ? std::string(shown[i]->dword_text) : shown[i]->text;
    e.number = shown[i]->number;
    out.push_back(std::move(e));
  }
  return true;
} catch (const std::exception&) {
  out.clear();
  return false;
}

}  // namespace qor::env::hive
