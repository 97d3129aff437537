// Fuzzes the configuration file parser and rewriter against the file
// format's rules, restated here byte by byte in a small reference that
// shares no code with the parser: every line reads as the reference reads it
// (its span, its body, its kind, name and value), any bytes load as the
// reference loads them (the same entries, the same failure on the same
// lines and its line numbers in the words, the same written form), and every
// entry can be found. A rewrite of an entry equals the reference's rewrite of
// every line, the splice that copies bytes already in written form equals
// it too, and it loads back with the new value and every other entry
// unchanged; an append is the old bytes, a line end and the entry, and loads
// back with the new entry last and every other entry unchanged. The
// baseline's scanner loads every input as the widest one does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/cfgfile.h"

using namespace qor::store;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// ---------------------------------------------------------------------------
// The reference: the rules of a line and of a file, in the plainest code.

enum class Kind { comment, other, entry };

struct RefLine {
  std::size_t begin = 0;  // first byte
  std::size_t next = 0;   // just past the LF, or the end of the text
  std::string raw;        // the bytes from begin to next
  std::string body;       // the line without its end
  Kind kind = Kind::comment;
  std::size_t name_at = 0;  // entries: where the name starts
  std::string name, value;
};

std::vector<RefLine> reference_lines(std::string_view text) {
  std::vector<RefLine> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    RefLine l;
    l.begin = at;
    // A line ends at an LF, or at the end of the text.
    std::size_t i = at;
    while (i < text.size() && text[i] != '\n') ++i;
    l.next = i < text.size() ? i + 1 : i;
    l.raw = std::string(text.substr(at, l.next - at));
    // Its body: without the LF; without a CR then last; without one more
    // CR then last if one was dropped.
    l.body = std::string(text.substr(at, i - at));
    if (!l.body.empty() && l.body.back() == '\r') {
      l.body.pop_back();
      if (!l.body.empty() && l.body.back() == '\r') l.body.pop_back();
    }
    // Blanks (spaces only) lead; then nothing or "#" is a comment, no "=" is
    // another line, and else the name runs to the first "=".
    std::size_t rest = 0;
    while (rest < l.body.size() && l.body[rest] == ' ') ++rest;
    if (rest == l.body.size() || l.body[rest] == '#') {
      l.kind = Kind::comment;
    } else {
      std::size_t eq = rest;
      while (eq < l.body.size() && l.body[eq] != '=') ++eq;
      if (eq == l.body.size()) {
        l.kind = Kind::other;
      } else {
        l.kind = Kind::entry;
        l.name_at = at + rest;
        l.name = l.body.substr(rest, eq - rest);
        l.value = l.body.substr(eq + 1);
      }
    }
    lines.push_back(l);
    at = l.next;
  }
  return lines;
}

bool ends_in_crlf(const std::string& s) {
  return s.size() >= 2 && s[s.size() - 2] == '\r' && s[s.size() - 1] == '\n';
}

// What loading must give: the entries in order, or the first line that
// fails (a name or a value over 1024 characters, or a name seen before) and
// for a repeated name the line of its first entry; lines counted from 1.
struct RefLoad {
  Load result = Load::ok;
  std::size_t failed_line = 0, first_line = 0;  // indexes into the lines
  std::vector<std::size_t> entries;             // indexes into the lines
  bool written_form = true;
};

RefLoad reference_load(const std::vector<RefLine>& lines) {
  RefLoad x;
  std::map<std::string, std::size_t> seen;  // name -> its line
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const RefLine& l = lines[i];
    if (!ends_in_crlf(l.raw)) x.written_form = false;
    if (l.kind != Kind::entry) continue;
    if (l.name.size() > 1024 || l.value.size() > 1024) {
      x.result = Load::too_long;
      x.failed_line = i;
      return x;
    }
    if (auto [it, fresh] = seen.emplace(l.name, i); !fresh) {
      x.result = Load::duplicate;
      x.failed_line = i;
      x.first_line = it->second;
      return x;
    }
    x.entries.push_back(i);
  }
  return x;
}

// A set of an existing name: that entry's line becomes name=value CR LF,
// every other line keeps its bytes with its end made CR LF (an LF gets a CR
// before it unless it has one; a last line without LF gets the LF, and the
// CR too unless it ends in one).
std::string reference_rewrite(const std::vector<RefLine>& lines, const std::string& name,
                              std::string_view value) {
  std::string out;
  for (const RefLine& l : lines) {
    if (l.kind == Kind::entry && l.name == name) {
      out += name + "=" + std::string(value) + "\r\n";
      continue;
    }
    std::string bytes = l.raw;
    if (!bytes.empty() && bytes.back() == '\n') bytes.pop_back();
    if (bytes.empty() || bytes.back() != '\r') bytes += '\r';
    out += bytes + "\n";
  }
  return out;
}

// A set of a new name: the old bytes, a line end (the LF alone after a last
// CR), and the entry with CR LF.
std::string reference_append(std::string_view text, std::string_view name, std::string_view value) {
  std::string out(text);
  out += !text.empty() && text.back() == '\r' ? "\n" : "\r\n";
  out += std::string(name) + "=" + std::string(value) + "\r\n";
  return out;
}

Kind kind_of(LineKind k) {
  switch (k) {
    case LineKind::comment:
      return Kind::comment;
    case LineKind::other:
      return Kind::other;
    case LineKind::entry:
      return Kind::entry;
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<RefLine> lines = reference_lines(text);

  for (const RefLine& l : lines) {
    const Line got = read_line(text, l.begin);
    check(got.begin == l.begin && got.next == l.next && got.body == l.body);
    check(kind_of(got.kind) == l.kind);
    check(l.kind != Kind::entry || (got.name == l.name && got.value == l.value));
  }

  Table table;
  const Load got = table.load(text);
  const RefLoad want = reference_load(lines);
  check(got == want.result);
  // The baseline's scanner gives the same table as the widest one.
  {
    Table base;
    check(base.load(text, Scanner::baseline) == got && base.failed_at() == table.failed_at() &&
          base.first_at() == table.first_at() &&
          base.in_written_form() == table.in_written_form() &&
          base.entries().size() == table.entries().size());
    for (std::size_t i = 0; i < table.entries().size(); ++i)
      check(base.entries()[i].name.data() == table.entries()[i].name.data() &&
            base.entries()[i].value.size() == table.entries()[i].value.size() &&
            base.entries()[i].line_next == table.entries()[i].line_next);
  }
  if (got != Load::ok) {
    // Cut in two pieces, the failure is the same.
    Table pieces;
    pieces.load_begin(text.data(), text.size());
    pieces.load_more(size / 2);
    check(pieces.load_end(size) == got && pieces.failed_at() == table.failed_at());
    check(table.failed_at() == lines[want.failed_line].begin);
    check(got != Load::duplicate || table.first_at() == lines[want.first_line].begin);
    const std::string words = describe_load_failure(text, table, got);
    check(words.starts_with("line " + std::to_string(want.failed_line + 1) + ": "));
    check(got != Load::duplicate ||
          words.ends_with("(first on line " + std::to_string(want.first_line + 1) + ")"));
    return 0;
  }
  check(table.in_written_form() == want.written_form);
  check(table.entries().size() == want.entries.size());
  // The same bytes arriving in pieces (cut where the input's first bytes
  // say) load alike.
  {
    Table pieces;
    pieces.load_begin(text.data(), text.size());
    for (std::size_t i = 0, at = 0; i < 3 && i < size; ++i) {
      at = std::min(size, at + data[i] * (i + 1));
      pieces.load_more(at);
    }
    check(pieces.load_end(text.size()) == Load::ok);
    check(pieces.in_written_form() == table.in_written_form());
    check(pieces.entries().size() == table.entries().size());
    for (std::size_t i = 0; i < table.entries().size(); ++i)
      check(pieces.entries()[i].name.data() == table.entries()[i].name.data() &&
            pieces.entries()[i].value.size() == table.entries()[i].value.size());
  }
  for (std::size_t i = 0; i < want.entries.size(); ++i) {
    const Table::Entry e = table.entries()[i];
    const RefLine& l = lines[want.entries[i]];
    check(e.name == l.name && e.value == l.value && e.line_begin == l.begin &&
          e.line_next == l.next);
    check(e.name.data() == text.data() + l.name_at);
  }
  for (const Table::Entry e : table.entries()) {
    const std::optional<Table::Entry> found = table.find(e.name);
    check(found && found->line_begin == e.line_begin && found->value == e.value);
  }

  if (!table.find("fuzz-added")) {
    const std::string appended = with_appended(text, "fuzz-added", "1");
    check(appended == reference_append(text, "fuzz-added", "1"));
    Table more;
    check(more.load(appended) == Load::ok);
    check(more.entries().size() == table.entries().size() + 1);
    check(more.entries().back().name == "fuzz-added" && more.entries().back().value == "1");
    for (std::size_t i = 0; i < table.entries().size(); ++i)
      check(more.entries()[i].value == table.entries()[i].value);
  }
  if (table.entries().empty()) return 0;

  const Table::Entry target = table.entries()[size % table.entries().size()];
  const std::string value = "new value";
  const std::string replaced = with_replaced(text, target, value);
  check(replaced == reference_rewrite(lines, std::string(target.name), value));
  std::string spliced = "left over";
  replace_into(spliced, text, target, value, table.in_written_form());
  check(spliced == replaced);
  Table after;
  check(after.load(replaced) == Load::ok);
  check(after.in_written_form());
  check(after.entries().size() == table.entries().size());
  for (std::size_t i = 0; i < table.entries().size(); ++i) {
    const Table::Entry a = table.entries()[i];
    const Table::Entry b = after.entries()[i];
    check(a.name == b.name);
    check(a.name == target.name ? b.value == value : a.value == b.value);
  }
  return 0;
}
