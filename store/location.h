// Where the store lives: the configuration directory named by the settings
// hive ("QATest" selects the current directory, else "ConfigDir"), the store
// file "QOR.cfg" in it, and the checks made on that file before use.
#pragma once

#include <string>

#include "core/status.h"

namespace qor::store {

inline constexpr std::size_t kPathBuffer = 260;  // bytes, terminator included
inline constexpr const char* kFileName = "QOR.cfg";

// The configuration directory: Code::ok, or Code::no_store when the hive
// names none (or one too long for the path buffer).
[[nodiscard]] Status config_dir(std::string& out);

// The store file's path in `dir`; empty when it would not fit the path buffer.
[[nodiscard]] std::string store_path_in(const std::string& dir);

// The process's store file path, resolved on first use under the process's
// initialisation lock and kept for the life of the process. With `create`, a
// missing file is created empty. Code::ok, Code::no_store (no directory, file
// missing for a get, not a regular file) or Code::cfg_file (cannot be
// created); a failure leaves the path unresolved so that the next call tries
// again.
[[nodiscard]] Status resolved_store_path(bool create, std::string& out);

// The same check for a path the caller gives: Code::ok or Code::cfg_file;
// nothing is kept.
[[nodiscard]] Status check_config_file(const std::string& path, bool create);

// Creates every missing directory along `directory`, walking its
// separators: each prefix up to a separator is tested (the root itself is
// not), then the whole path (see env::directory_chain). Code::ok, or
// Code::failed after logging the failing step.
[[nodiscard]] Status make_dir(const std::string& directory);

namespace testing {
void reset_location() noexcept;
}  // namespace testing

}  // namespace qor::store
