// The small file in which `qorcfg sync` keeps what it needs to resume: the
// prefix it mirrors, the last revision of the cluster it applied, and the
// names it owns (those it wrote from the cluster), each with a fingerprint
// of the value it wrote, so that a local change to an owned name can be
// told when the cluster overwrites it. The file is replaced atomically.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace qor::cli {

struct SyncState {
  std::string prefix;
  std::int64_t revision = 0;                   // 0: nothing applied yet
  std::map<std::string, std::uint64_t> owned;  // name -> fingerprint of the value written
};

// A 64-bit fingerprint of `value` as a get gives it back (trailing blanks
// removed).
[[nodiscard]] std::uint64_t fingerprint(std::string_view value) noexcept;

// Reads the state file at `path` into `out`; a missing file is an empty
// state. false, with the reason in `why`, when it cannot be read or is not
// a state file.
[[nodiscard]] bool load_state(const std::string& path, SyncState& out, std::string& why);

// Replaces the state file at `path` with `state`, atomically and durably.
// false, with the reason in `why`, when it cannot be written.
[[nodiscard]] bool save_state(const std::string& path, const SyncState& state, std::string& why);

}  // namespace qor::cli
