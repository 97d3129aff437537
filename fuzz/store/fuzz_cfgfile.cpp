// Fuzzes the configuration file parser and rewriter: any bytes load exactly as
// a plain loader built on read_line() loads them (the same entries, the same
// failure on the same lines, the same written form), and every entry of a
// loaded table can be found; a rewrite of an
// entry equals the plain line-by-line rewrite and loads back with the new
// value and every other entry unchanged; an append loads back with the new
// entry last and every other entry unchanged.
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

std::string rewrite_every_line(std::string_view text, std::string_view name,
                               std::string_view value) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    Line line = read_line(text, pos);
    pos = line.next;
    if (line.kind == LineKind::entry && line.name == name) {
      out.append(name).append("=").append(value).append("\r\n");
      continue;
    }
    // The line's bytes as they are, its end made CR LF.
    std::string_view raw = text.substr(line.begin, line.next - line.begin);
    if (!raw.empty() && raw.back() == '\n') raw.remove_suffix(1);
    out.append(raw);
    out.append(raw.empty() || raw.back() != '\r' ? "\r\n" : "\n");
  }
  return out;
}

void check(bool ok) {
  if (!ok) std::abort();
}

// What loading `text` must give, line by line through read_line(): the
// entries in order, or the first failure (a field too long, or a name seen
// before) and where.
struct Expected {
  Load result = Load::ok;
  std::size_t failed_at = 0, first_at = 0;
  std::vector<Line> entries;
  bool written_form = true;
};

Expected load_line_by_line(std::string_view text) {
  Expected x;
  std::map<std::string_view, std::size_t> seen;  // name -> its line
  for (std::size_t pos = 0; pos < text.size();) {
    const Line line = read_line(text, pos);
    pos = line.next;
    const std::string_view end = text.substr(line.begin, line.next - line.begin);
    x.written_form = x.written_form && end.size() >= 2 && end.substr(end.size() - 2) == "\r\n";
    if (line.kind != LineKind::entry) continue;
    if (line.name.size() > kMaxField || line.value.size() > kMaxField) {
      x.result = Load::too_long;
      x.failed_at = line.begin;
      return x;
    }
    if (auto [it, fresh] = seen.emplace(line.name, line.begin); !fresh) {
      x.result = Load::duplicate;
      x.failed_at = line.begin;
      x.first_at = it->second;
      return x;
    }
    x.entries.push_back(line);
  }
  return x;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Table table;
  const Load got = table.load(text);
  const Expected want = load_line_by_line(text);
  check(got == want.result);
  if (got != Load::ok) {
    check(table.failed_at() == want.failed_at);
    check(got != Load::duplicate || table.first_at() == want.first_at);
    return 0;
  }
  check(table.in_written_form() == want.written_form);
  check(table.entries().size() == want.entries.size());
  for (std::size_t i = 0; i < want.entries.size(); ++i) {
    const Table::Entry e = table.entries()[i];
    check(e.name == want.entries[i].name && e.value == want.entries[i].value &&
          e.line_begin == want.entries[i].begin && e.line_next == want.entries[i].next);
  }
  for (const Table::Entry e : table.entries()) {
    const std::optional<Table::Entry> found = table.find(e.name);
    check(found && found->line_begin == e.line_begin && found->value == e.value);
  }
  if (table.entries().empty()) return 0;

  const Table::Entry target = table.entries()[size % table.entries().size()];
  const std::string value = "new value";
  std::string replaced = with_replaced(text, target, value);
  check(replaced == rewrite_every_line(text, target.name, value));
  Table after;
  check(after.load(replaced) == Load::ok);
  check(after.entries().size() == table.entries().size());
  for (std::size_t i = 0; i < table.entries().size(); ++i) {
    const Table::Entry a = table.entries()[i];
    const Table::Entry b = after.entries()[i];
    check(a.name == b.name);
    check(a.name == target.name ? b.value == value : a.value == b.value);
  }

  if (!table.find("fuzz-added")) {
    std::string appended = with_appended(text, "fuzz-added", "1");
    Table more;
    check(more.load(appended) == Load::ok);
    check(more.entries().size() == table.entries().size() + 1);
    check(more.entries().back().name == "fuzz-added" && more.entries().back().value == "1");
    for (std::size_t i = 0; i < table.entries().size(); ++i)
      check(more.entries()[i].value == table.entries()[i].value);
  }
  return 0;
}
