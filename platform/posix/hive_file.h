// The POSIX hive file as its readers load it: shared by the library's lookups
// (hive_posix.cpp) and the tool's listing (hive_list_posix.cpp).
#pragma once

#include <string>

#include "platform/hive_text.h"

namespace qor::env::hive {

enum class Load { ok, missing, unreadable };

// Reads and parses the hive; a file that is not a hive counts as unreadable,
// an empty one (made by a writer that then failed) as missing.
[[nodiscard]] Load load(std::string& text, regedit::Parsed& p);

}  // namespace qor::env::hive
