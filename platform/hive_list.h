// The settings hive as only the qorcfg tool uses it: listing it whole
// (`hive list`), removing values and keys (`hive unset`), and telling why it
// cannot be read. The library itself only ever reads and writes the values
// it names. Part of the tool's platform calls (qor_platform_tool), one
// implementation per OS (posix/hive_list_posix.cpp, win32/hive_list_win32.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"
#include "platform/hive_text.h"

namespace qor::env::hive {

// One value as listed by list(): key path, value name and the value as the
// file shows it ("text" unescaped for strings, dword:0000000a for numbers).
struct Entry {
  std::string key;
  std::string name;
  bool is_dword = false;
  std::string text;
  std::uint32_t number = 0;
};
// Every value the hive holds, in file order.
[[nodiscard]] bool list(std::vector<Entry>& out);

// Whether the hive can be read, and if not why (the system's reason for
// `denied` and `unreadable` is then the thread's, env::last_error_text()).
// The registry of Windows is always there: Health::ok.
enum class Health {
  ok,
  missing,     // no hive file
  denied,      // the file may not be read
  unreadable,  // reading it failed otherwise
  not_hive,    // its first line is not REGEDIT4
};
[[nodiscard]] Health health();

// Removes the value `name` under `key` or, with an empty `name`, the key
// with every key below it.
enum class Removal {
  removed,
  absent,  // there was no such value or key
  failed,  // the hive cannot be changed (or `key` or `name` is not valid)
};
[[nodiscard]] Removal remove(std::string_view key, std::string_view name);

}  // namespace qor::env::hive

namespace qor::regedit {

// Every string and dword value of a parsed hive text that counts, in text
// order (the last of each key and name).
[[nodiscard]] std::vector<env::hive::Entry> list(const Parsed& p);

}  // namespace qor::regedit
