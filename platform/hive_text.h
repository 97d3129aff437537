// The REGEDIT4 text of the settings hive, with no file or lock in sight: its
// grammar, lookups and the rewrite that sets one value. Pure functions over
// string_view; the POSIX hive (hive_posix.cpp) keeps the file handling
// around them, and a fuzz target drives them. The listing of every value,
// which only the tool needs, is in hive_list.h.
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
// Key paths are below HKEY_LOCAL_MACHINE ("SOFTWARE\\VantorSoft\\QOR"); a
// trailing backslash is ignored. Key paths and value names compare without
// regard to ASCII case. When a key or a value name appears more than once,
// the last one counts, as when regedit imports the file; a change is made to
// that last one.
//
// The rewrite copies every line it does not change byte for byte, so
// comments, other value types and other hives' sections survive; the line it
// writes ends in CR LF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"

namespace qor::regedit {

// The text a new hive starts from.
inline constexpr std::string_view kNewHive = "REGEDIT4\r\n\r\n";

enum class Type { string, dword, unknown };

// One value line (with the lines it goes on over): lines [first, end).
struct Value {
  std::size_t first = 0;
  std::size_t end = 0;
  std::optional<std::string> name;  // nullopt for "@" and unreadable names
  Type type = Type::unknown;
  std::string text;             // a string's text, unescaped
  std::uint32_t number = 0;     // a dword's number
  std::string_view dword_text;  // a dword's data as the text shows it
};

// A header line and the values below it.
struct Section {
  std::optional<std::string_view> key;  // as written; nullopt: not a key of this hive
  std::size_t header_line = 0;
  std::vector<Value> values;
};

// A parsed hive text; it points into the text it was parsed from.
struct Parsed {
  bool is_hive = false;                 // starts with the REGEDIT4 line
  std::vector<std::string_view> lines;  // physical lines, each with its own end
  std::vector<Section> sections;
};

[[nodiscard]] Parsed parse(std::string_view text);

// What a caller may name: a key path (its trailing backslashes dropped by
// normalize_key) that is not empty and has no empty part (valid_key_path),
// nor a line break or NUL (valid_key); a value name that is not empty and
// has no line break or NUL.
[[nodiscard]] std::string_view normalize_key(std::string_view key) noexcept;
[[nodiscard]] bool valid_key_path(std::string_view key) noexcept;
[[nodiscard]] bool valid_key(std::string_view key) noexcept;
[[nodiscard]] bool valid_name(std::string_view name) noexcept;
[[nodiscard]] bool has_line_break_or_nul(std::string_view s) noexcept;

// The value that counts for `name` under `key`, or nullptr (also for a key
// or name that is not valid).
[[nodiscard]] const Value* lookup(const Parsed& p, std::string_view key, std::string_view name);

// Whether the key has a section (even one with no values).
[[nodiscard]] bool has_key(const Parsed& p, std::string_view key);

// The data a set stores.
struct Data {
  Type type = Type::string;
  std::string_view text;  // for a string
  std::uint32_t number = 0;
  [[nodiscard]] static Data string(std::string_view text) noexcept {
    return Data{Type::string, text, 0};
  }
  [[nodiscard]] static Data dword(std::uint32_t number) noexcept {
    return Data{Type::dword, {}, number};
  }
};

enum class Edit {
  changed,    // `out` holds the new text
  unchanged,  // the value already holds the data: nothing to write
  refused,    // not a hive, or a key, name or text that cannot be stored
};

// Sets `name` under `key` to `data` in the hive text `text` (an empty text
// is a new hive): in place of the value's old lines, else after the last
// value of the key's section, else in a new section at the end. A changed
// value keeps the spelling of its name as first written.
[[nodiscard]] Edit set_value(std::string_view text, std::string_view key, std::string_view name,
                             const Data& data, std::string& out);

// Removes every line of the value `name` under `key` (all its sections,
// every spelling of the name), or with an empty `name` the key's sections
// and those of every key below it, as regedit's "[-KEY]" does: `changed`
// with the new text in `out`, `unchanged` when there is nothing to remove
// (an empty text included), `refused` for a text that is not a hive or a
// key or name that is not valid.
[[nodiscard]] Edit remove(std::string_view text, std::string_view key, std::string_view name,
                          std::string& out);

}  // namespace qor::regedit
