// The first check on a file the library is about to read or lock: whether
// something is there and whether it is a regular file, with the log records
// every caller writes for the two failures.
#pragma once

#include "core/portable.h"

namespace qor {

enum class Presence { regular, missing, not_a_file };

// What is at `path` (following symbolic links). A path that is there but not
// a regular file is logged as "<path> is not a file"; a missing one, with
// `log_missing`, as "No such file:<path>"; both under `source` and the
// caller's line.
[[nodiscard]] Presence check_presence(const char* source, const char* path, bool log_missing = true,
                                      int line = QOR_CALLER_LINE()) noexcept;

}  // namespace qor
