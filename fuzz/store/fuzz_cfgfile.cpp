// Fuzzes the configuration file parser and rewriter: any bytes either fail to
// load or load into a table whose every entry can be found; a rewrite of an
// entry equals the plain line-by-line rewrite and loads back with the new
// value and every other entry unchanged; an append loads back with the new
// entry last and every other entry unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Table table;
  if (table.load(text) != Load::ok) return 0;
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
