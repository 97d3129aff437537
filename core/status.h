// Names and plain sentences for the library's status codes, for messages of
// the command-line tool and tests.
#pragma once

namespace qor {

// "QOR_ERR_LOCK" for -2017; "OK" for 0; "FAILED" for -1; "LOW_DISK_SPACE"
// for 11; "NO_VERSION" for 23; "UNKNOWN" otherwise.
[[nodiscard]] const char* status_name(int code) noexcept;

// One plain sentence on what the code means.
[[nodiscard]] const char* status_text(int code) noexcept;

}  // namespace qor
