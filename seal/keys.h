// Where sealing gets its key material: the key file that the hive value
// "SealKeyFile" (under HKEY_LOCAL_MACHINE\SOFTWARE\VantorSoft\QOR) names.
// The file is text: four words of exactly 16 hexadecimal digits separated by
// white space (first key, second key, third key, mask IV). A file that others
// may read or write is refused.
//
// The parsed material is cached for the process, keyed on the identity and
// change time of both the hive file and the key file, which are checked again
// (one stat each) when 100 ms have passed since their last check; the key
// file is read again only when something changed.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "seal/cbcm.h"

namespace qor::seal {

// The hive value naming the key file.
inline constexpr std::string_view kKeyFileValue = "SealKeyFile";

// Key files larger than this are refused as malformed without being read whole.
inline constexpr std::size_t kMaxKeyFileSize = 4096;

// Parses key-file text; false unless it holds exactly four words of 16 hex
// digits (either case) separated and optionally surrounded by white space.
[[nodiscard]] bool parse_key_text(std::string_view text, KeyMaterial& out) noexcept;

// The key-file text for `keys`: four lowercase words and a newline. The
// caller wipes the returned string when done with it.
[[nodiscard]] std::string key_text(const KeyMaterial& keys);

// Reads and parses the key file at `path`; false when it is missing, not a
// regular file, readable or writable by others, too large or malformed.
[[nodiscard]] bool load_key_file(const std::string& path, KeyMaterial& out);

// The key material the deployment configures now, or nullptr when there is
// none (no value, no file, an exposed or malformed file). Thread-safe. The
// material is wiped once the cache has dropped it and no caller holds it.
[[nodiscard]] std::shared_ptr<const KeyMaterial> deployment_keys() noexcept;

namespace testing {
// How many times deployment_keys() has read a key file in this process.
[[nodiscard]] long key_file_loads() noexcept;
// Sets how long checked stamps are trusted (0: check on every call); a
// negative interval restores the 100 ms default.
void set_recheck_interval(std::chrono::milliseconds interval) noexcept;
// Drops the cached key material, as in a fresh process.
void forget_keys() noexcept;
}  // namespace testing

}  // namespace qor::seal
