// The access rules of key files and their directories, the private access
// list of a new key file, and the copied list of a backup (see
// security_win32.h). Deny entries are not weighed against allow
// entries: any allow entry that reaches one of the broad groups counts, which
// can only refuse a file that might have been safe, never pass an open one.
#include "platform/win32/security_win32.h"

#include <aclapi.h>
#include <sddl.h>

#include <array>

namespace qor::env::win {
namespace {

// Access that lets someone read or change a file's contents, or give
// themselves that access.
constexpr DWORD kReadOrWrite = FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_READ |
                               GENERIC_WRITE | GENERIC_ALL | WRITE_DAC | WRITE_OWNER;

// Access to a directory that lets someone create, rename or remove names in
// it (put another file in a file's place), or give themselves that access.
constexpr DWORD kAddOrRemoveNames = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD |
                                    GENERIC_WRITE | GENERIC_ALL | WRITE_DAC | WRITE_OWNER;

// A well-known SID, built in place.
struct WellKnown {
  alignas(DWORD) BYTE bytes[SECURITY_MAX_SID_SIZE] = {};
  bool ok = false;
  explicit WellKnown(WELL_KNOWN_SID_TYPE type) noexcept {
    DWORD size = sizeof bytes;
    ok = ::CreateWellKnownSid(type, nullptr, bytes, &size) != FALSE;
  }
  [[nodiscard]] PSID sid() noexcept { return bytes; }
};

bool is_broad_group(PSID sid) noexcept {
  static WellKnown everyone(WinWorldSid);
  static WellKnown users(WinBuiltinUsersSid);
  static WellKnown authenticated(WinAuthenticatedUserSid);
  for (WellKnown* w : {&everyone, &users, &authenticated})
    if (w->ok && ::EqualSid(sid, w->sid())) return true;
  return false;
}

}  // namespace

namespace {

// Whether the descriptor's list grants any right of `mask` to one of the
// broad groups (a missing or unreadable list: to everyone).
bool broad_groups_granted(PSECURITY_DESCRIPTOR sd, DWORD mask) noexcept {
  if (sd == nullptr) return true;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) return true;
  if (!present || dacl == nullptr) return true;  // no list: everyone may do anything
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return true;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;  // applies to children only
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & mask) == 0) continue;
    if (is_broad_group(reinterpret_cast<PSID>(&allowed->SidStart))) return true;
  }
  return false;
}

// The descriptor's access list of the object `h` is open on (null when it
// cannot be read); freed with LocalFree.
PSECURITY_DESCRIPTOR dacl_of(HANDLE h) noexcept {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  if (::GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                        nullptr, &sd) != ERROR_SUCCESS)
    return nullptr;
  return sd;
}

}  // namespace

bool descriptor_open_to_others(PSECURITY_DESCRIPTOR sd) noexcept {
  return broad_groups_granted(sd, kReadOrWrite);
}

bool directory_descriptor_open_to_others(PSECURITY_DESCRIPTOR sd) noexcept {
  return broad_groups_granted(sd, kAddOrRemoveNames);
}

bool directory_open_to_others(HANDLE dir) noexcept {
  PSECURITY_DESCRIPTOR sd = dacl_of(dir);
  if (sd == nullptr) return true;
  const bool open = directory_descriptor_open_to_others(sd);
  ::LocalFree(sd);
  return open;
}

bool handle_open_to_others(HANDLE h) noexcept {
  PSECURITY_DESCRIPTOR sd = dacl_of(h);
  if (sd == nullptr) return true;
  const bool open = descriptor_open_to_others(sd);
  ::LocalFree(sd);
  return open;
}

namespace {
// Makes `sd` hold `dacl`, protected (nothing is inherited from the
// directory), and `sa` point to it, for a handle that is not inherited.
bool protect(SECURITY_DESCRIPTOR& sd, SECURITY_ATTRIBUTES& sa, PACL dacl) noexcept {
  if (!::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&sd, TRUE, dacl, FALSE) ||
      !::SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    return false;
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = &sd;
  sa.bInheritHandle = FALSE;
  return true;
}
}  // namespace

CopiedSecurity::CopiedSecurity(HANDLE from) noexcept : source_(dacl_of(from)) {
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (source_ == nullptr || !::GetSecurityDescriptorDacl(source_, &present, &dacl, &defaulted) ||
      !present || dacl == nullptr)
    return;  // no list to copy (a null one would let everyone in)
  if (!protect(sd_, sa_, dacl)) return;
  ok_ = true;
  open_ = descriptor_open_to_others(&sd_);
}

CopiedSecurity::~CopiedSecurity() {
  if (source_ != nullptr) ::LocalFree(source_);
}

PrivateSecurity::PrivateSecurity() noexcept {
  WellKnown system(WinLocalSystemSid);
  WellKnown admins(WinBuiltinAdministratorsSid);
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
  alignas(DWORD) BYTE user_buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE] = {};
  DWORD len = 0;
  const BOOL got = ::GetTokenInformation(token, TokenUser, user_buf, sizeof user_buf, &len);
  ::CloseHandle(token);
  if (!got || !system.ok || !admins.ok) return;
  PSID user = reinterpret_cast<TOKEN_USER*>(user_buf)->User.Sid;

  std::array<EXPLICIT_ACCESS_A, 3> access{};
  PSID sids[] = {user, system.sid(), admins.sid()};
  for (std::size_t i = 0; i < access.size(); ++i) {
    access[i].grfAccessPermissions = GENERIC_ALL;
    access[i].grfAccessMode = SET_ACCESS;
    access[i].grfInheritance = NO_INHERITANCE;
    access[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access[i].Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
    access[i].Trustee.ptstrName = static_cast<LPSTR>(sids[i]);
  }
  if (::SetEntriesInAclA(static_cast<ULONG>(access.size()), access.data(), nullptr, &acl_) !=
      ERROR_SUCCESS)
    return;
  if (!protect(sd_, sa_, acl_)) return;
  ok_ = true;
}

PrivateSecurity::~PrivateSecurity() {
  if (acl_ != nullptr) ::LocalFree(acl_);
}

}  // namespace qor::env::win
