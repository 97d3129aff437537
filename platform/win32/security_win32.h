// The key file's access rule on Windows: a file is open to others when its
// access list lets Everyone, Users or Authenticated Users read or write it
// (or when it has no access list at all, which lets everyone in). Built on
// security descriptors, so tests can check the decision on descriptors they
// make themselves where the file system cannot show one.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace qor::env::win {

// The decision on one descriptor (a null one counts as open).
[[nodiscard]] bool descriptor_open_to_others(PSECURITY_DESCRIPTOR sd) noexcept;

// The decision on the file `h` is open on; a descriptor that cannot be read
// counts as open, so an unreadable rule never passes for a private file.
[[nodiscard]] bool handle_open_to_others(HANDLE h) noexcept;

// Makes a protected access list that gives its owner, SYSTEM and the
// Administrators group full control of the file `h` is open on, and nobody
// else anything. false when it cannot be set.
[[nodiscard]] bool make_private(HANDLE h) noexcept;

}  // namespace qor::env::win
