// Access rules on Windows: a file is open to others when its access list
// lets Everyone, Users or Authenticated Users read or write it, a directory
// when it lets them create, rename or remove names in it (or when either has
// no access list at all, which lets everyone in). Built on security
// descriptors, so tests can check the decisions on descriptors they make
// themselves where the file system cannot show one.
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

// The decision for a directory's descriptor, and for the directory `dir` is
// open on (READ_CONTROL; a descriptor that cannot be read counts as open).
[[nodiscard]] bool directory_descriptor_open_to_others(PSECURITY_DESCRIPTOR sd) noexcept;
[[nodiscard]] bool directory_open_to_others(HANDLE dir) noexcept;

// Security attributes for creating a file with the access list of the file
// `from` is open on (READ_CONTROL), protected, so that nothing of the new
// file's directory is inherited: a copy open to exactly whom the original is.
class CopiedSecurity {
 public:
  explicit CopiedSecurity(HANDLE from) noexcept;
  ~CopiedSecurity();
  CopiedSecurity(const CopiedSecurity&) = delete;
  CopiedSecurity& operator=(const CopiedSecurity&) = delete;
  // The attributes to create with; null when the list could not be read.
  [[nodiscard]] SECURITY_ATTRIBUTES* attributes() noexcept { return ok_ ? &sa_ : nullptr; }
  // Whether the copied list is open to others (the key file's rule).
  [[nodiscard]] bool open_to_others() const noexcept { return open_; }

 private:
  PSECURITY_DESCRIPTOR source_ = nullptr;  // owns the list that sd_ points to
  SECURITY_DESCRIPTOR sd_{};
  SECURITY_ATTRIBUTES sa_{};
  bool ok_ = false;
  bool open_ = true;
};

// Security attributes for creating a private file: a protected access list
// that gives the process's user, SYSTEM and the Administrators group full
// control, and nobody else anything. Given at creation, so the file is never
// open to others, not even for a moment.
class PrivateSecurity {
 public:
  PrivateSecurity() noexcept;
  ~PrivateSecurity();
  PrivateSecurity(const PrivateSecurity&) = delete;
  PrivateSecurity& operator=(const PrivateSecurity&) = delete;
  // The attributes to create with; null when they could not be built.
  [[nodiscard]] SECURITY_ATTRIBUTES* attributes() noexcept { return ok_ ? &sa_ : nullptr; }

 private:
  PACL acl_ = nullptr;
  SECURITY_DESCRIPTOR sd_{};
  SECURITY_ATTRIBUTES sa_{};
  bool ok_ = false;
};

}  // namespace qor::env::win
