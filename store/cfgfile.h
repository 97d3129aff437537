// The configuration file's text: one parser over the bytes of QOR.cfg that
// serves both loading (the entry table) and rewriting (the new text of a set).
// Everything here is pure: functions over string_view, no I/O.
//
// Grammar of one physical line (lines end at LF; a CR right before the LF is
// dropped; the last line may lack its LF; lines are kept whole whatever their
// length):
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
// A name or a value longer than 1024 characters, or a second entry with the
// same name (compared exactly), makes the whole file fail to load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qor::store {

inline constexpr std::size_t kMaxField = 1024;  // characters in a name or a value

enum class LineKind { comment, other, entry };

// One physical line of the file.
struct Line {
  std::size_t begin = 0;  // offset of the line's first byte
  std::size_t next = 0;   // offset just past its LF (or the end of the text)
  std::string_view body;  // the line without its end (LF and the CR before it)
  LineKind kind = LineKind::comment;
  std::string_view name;   // entries only
  std::string_view value;  // entries only, as written (trailing blanks kept)
};

// Reads the line that starts at `pos` (pos < text.size()).
[[nodiscard]] Line read_line(std::string_view text, std::size_t pos) noexcept;

// The value as a get gives it: trailing tabs and spaces removed.
[[nodiscard]] std::string_view trim_trailing_blanks(std::string_view value) noexcept;

enum class Load { ok, too_long, duplicate };

// The entry table of one loaded file: entries in file order with an index by
// name. Views point into the text given to load(), which must outlive the
// table's use. A table can be reloaded; its memory is reused.
class Table {
 public:
  struct Entry {
    std::string_view name;
    std::string_view value;
    std::size_t line_begin;
    std::size_t line_next;
  };

  [[nodiscard]] Load load(std::string_view text);
  // After a failed load: where the line that stopped it begins and, for a
  // duplicate name, where the name's first line begins.
  [[nodiscard]] std::size_t failed_at() const noexcept { return failed_at_; }
  [[nodiscard]] std::size_t first_at() const noexcept { return first_at_; }
  [[nodiscard]] const Entry* find(std::string_view name) const noexcept;
  [[nodiscard]] const std::vector<Entry>& entries() const noexcept { return entries_; }
  // Whether every line of the loaded text already ends in CR LF, the form a
  // rewrite gives every line (true for an empty text).
  [[nodiscard]] bool in_written_form() const noexcept { return written_form_; }

 private:
  bool insert(std::uint32_t index) noexcept;  // false on a duplicate name
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> slots_;  // open addressing: entry index + 1, 0 = empty
  std::vector<std::uint64_t> hashes_;
  bool written_form_ = true;
  std::size_t failed_at_ = 0;
  std::size_t first_at_ = 0;
};

// Why `text` failed to load into `table` with `why`, in words that name the
// line: "line 7: the name \"Port\" occurs a second time (first on line 2)".
[[nodiscard]] std::string describe_load_failure(std::string_view text, const Table& table,
                                                Load why);

// The file's new text after adding `name=value`: the old bytes unchanged, then
// CR LF, the entry and CR LF (the leading line end guards against a last line
// without one).
[[nodiscard]] std::string with_appended(std::string_view text, std::string_view name,
                                        std::string_view value);

// The file's new text after changing the entry `e` to `value`: every line
// written back as read with CR LF, the entry's line as name=value CR LF
// (leading blanks dropped). Bytes already in that form are copied as they are.
[[nodiscard]] std::string with_replaced(std::string_view text, const Table::Entry& e,
                                        std::string_view value);

// The same text built into `out`, whose memory is reused. With
// `in_written_form` (Table::in_written_form() of the table `e` belongs to),
// the bytes before and after the entry's line are copied whole, unscanned.
void replace_into(std::string& out, std::string_view text, const Table::Entry& e,
                  std::string_view value, bool in_written_form);

}  // namespace qor::store
