// Listing the whole settings hive, for the qorcfg tool's `hive list`: the
// library itself only ever reads the values it names. Part of the tool's
// platform calls (qor_platform_tool), one implementation per OS
// (posix/hive_list_posix.cpp, win32/hive_list_win32.cpp).
#pragma once

#include <cstdint>
#include <string>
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

}  // namespace qor::env::hive

namespace qor::regedit {

// Every string and dword value of a parsed hive text that counts, in text
// order (the last of each key and name).
[[nodiscard]] std::vector<env::hive::Entry> list(const Parsed& p);

}  // namespace qor::regedit
