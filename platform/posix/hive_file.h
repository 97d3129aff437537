// The POSIX hive file as its readers load it and its writers change it:
// shared by the library's lookups and writes (hive_posix.cpp) and the tool's
// listing and removals (hive_list_posix.cpp).
#pragma once

#include <functional>
#include <string>

#include "platform/hive_text.h"

namespace qor::env::hive {

enum class Load {
  ok,
  missing,     // no file, or an empty one (made by a writer that then failed)
  denied,      // the file may not be read
  unreadable,  // reading it failed otherwise
  not_hive,    // its first line is not REGEDIT4
};

// Reads and parses the hive.
[[nodiscard]] Load load(std::string& text, regedit::Parsed& p);

// Changes the hive file under its exclusive lock: `change` gets the file's
// text (empty for a new file) and gives the new one in `out`; a changed text
// replaces the file atomically and durably. The file is created when `create`
// is set and it is missing. The outcome of `change`, or Edit::refused when the
// file cannot be read or written (the system's reason is then the thread's).
using HiveChange = std::function<regedit::Edit(std::string_view text, std::string& out)>;
[[nodiscard]] regedit::Edit edit_file(const HiveChange& change, bool create);

}  // namespace qor::env::hive
