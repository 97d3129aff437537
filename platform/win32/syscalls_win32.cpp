// The wrapped Win32 calls of the layer, with the fault seam used by tests
// (platform/fault_seam.h): a counter of calls and an optional call number
// from which calls fail with a chosen error (that one call, or every call
// from it on), counting every call or only those of one name (the Win32
// function's: "CreateFileA", "WriteFile", "FlushFileBuffers"...). Tests name
// the error as an errno value (as on POSIX); it becomes the nearest Win32
// error. In production the seam is one relaxed load per call.
#include <cerrno>
#include <cstring>

#include "platform/fault_seam.h"
#include "platform/testing.h"
#include "platform/win32/win32.h"
// (after windows.h, which it builds on)
#include <winternl.h>

namespace qor::env {
namespace {

DWORD win32_of_errno(int e) noexcept {
  switch (e) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOSPC:
      return ERROR_DISK_FULL;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// True when this call (of the Win32 function `name`) is one a test asked to
// fail; sets the last error then.
bool injected_failure(const char* name) noexcept {
  int e = 0;
  if (!seam::injected(name, e)) return false;
  ::SetLastError(win32_of_errno(e));
  return true;
}

}  // namespace

namespace {
// The native error last mapped on this thread, for last_error_text().
thread_local DWORD t_last_error = 0;
}  // namespace

std::string last_error_text() {
  if (t_last_error == 0) return {};
  char buf[512] = {};
  DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             t_last_error, 0, buf, sizeof buf, nullptr);
  // The system's text ends in a line end and often a full stop.
  while (n > 0 &&
         (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == '.' || buf[n - 1] == ' '))
    --n;
  if (n == 0) return "error " + std::to_string(t_last_error);
  return std::string(buf, n);
}

namespace win {

Err err_from_win32(DWORD e) noexcept {
  if (e != ERROR_SUCCESS) t_last_error = e;
  switch (e) {
    case ERROR_SUCCESS:
      return Err::ok;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE:
      return Err::not_found;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD:
      return Err::access;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return Err::exists;
    case ERROR_DIRECTORY:
      return Err::not_regular;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return Err::no_space;
    case WAIT_TIMEOUT:
    case ERROR_TIMEOUT:
    case ERROR_SEM_TIMEOUT:
      return Err::timeout;
    default:
      return Err::io;
  }
}

std::int64_t ns_of(const FILETIME& t) noexcept {
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  constexpr std::uint64_t kEpochTicks = 116444736000000000ull;  // 1601 to 1970
  return (static_cast<std::int64_t>(ticks) - static_cast<std::int64_t>(kEpochTicks)) * 100;
}

namespace sys {

#define QOR_SEAM(name, fail)                 \
  do {                                       \
    if (injected_failure(name)) return fail; \
  } while (0)

HANDLE create_file(const char* path, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                   SECURITY_ATTRIBUTES* security) noexcept {
  QOR_SEAM("CreateFileA", INVALID_HANDLE_VALUE);
  return ::CreateFileA(path, access, share, security, disposition, flags, nullptr);
}

BOOL read(HANDLE h, void* buf, DWORD n, DWORD* got) noexcept {
  QOR_SEAM("ReadFile", FALSE);
  return ::ReadFile(h, buf, n, got, nullptr);
}

BOOL write_all(HANDLE h, const void* buf, std::size_t n) noexcept {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    const DWORD chunk = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
    DWORD done = 0;
    if (injected_failure("WriteFile") || !::WriteFile(h, p, chunk, &done, nullptr)) return FALSE;
    if (done == 0) {
      ::SetLastError(ERROR_WRITE_FAULT);
      return FALSE;
    }
    p += done;
    n -= done;
  }
  return TRUE;
}

BOOL flush(HANDLE h) noexcept {
  QOR_SEAM("FlushFileBuffers", FALSE);
  return ::FlushFileBuffers(h);
}

BOOL file_info(HANDLE h, BY_HANDLE_FILE_INFORMATION* info) noexcept {
  QOR_SEAM("GetFileInformationByHandle", FALSE);
  return ::GetFileInformationByHandle(h, info);
}

BOOL basic_info(HANDLE h, FILE_BASIC_INFO* info) noexcept {
  QOR_SEAM("GetFileInformationByHandleEx", FALSE);
  return ::GetFileInformationByHandleEx(h, FileBasicInfo, info, sizeof *info);
}

BOOL standard_info(HANDLE h, FILE_STANDARD_INFO* info) noexcept {
  QOR_SEAM("GetFileInformationByHandleEx", FALSE);
  return ::GetFileInformationByHandleEx(h, FileStandardInfo, info, sizeof *info);
}

BOOL file_index(HANDLE h, std::uint64_t* index) noexcept {
  QOR_SEAM("NtQueryInformationFile", FALSE);
  // From NTDLL, which every process has loaded, found by name: the DLL
  // imports nothing but KERNEL32, ADVAPI32 and msvcrt.
  using Query = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);
  using ToError = ULONG(NTAPI*)(NTSTATUS);
  struct Ntdll {
    Query query = nullptr;
    ToError to_error = nullptr;
  };
  static const Ntdll ntdll = [] {
    Ntdll n;
    if (HMODULE m = ::GetModuleHandleA("ntdll.dll"); m != nullptr) {
      n.query = reinterpret_cast<Query>(
          reinterpret_cast<void*>(::GetProcAddress(m, "NtQueryInformationFile")));
      n.to_error = reinterpret_cast<ToError>(
          reinterpret_cast<void*>(::GetProcAddress(m, "RtlNtStatusToDosError")));
    }
    return n;
  }();
  if (ntdll.query == nullptr || ntdll.to_error == nullptr) {
    ::SetLastError(ERROR_PROC_NOT_FOUND);
    return FALSE;
  }
  IO_STATUS_BLOCK io{};
  FILE_INTERNAL_INFORMATION internal{};
  const NTSTATUS st = ntdll.query(h, &io, &internal, sizeof internal, FileInternalInformation);
  if (st < 0) {
    ::SetLastError(ntdll.to_error(st));
    return FALSE;
  }
  *index = static_cast<std::uint64_t>(internal.IndexNumber.QuadPart);
  return TRUE;
}

BOOL set_dacl(HANDLE h, PSECURITY_DESCRIPTOR sd) noexcept {
  QOR_SEAM("SetKernelObjectSecurity", FALSE);
  return ::SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, sd);
}

BOOL set_attributes(HANDLE h, DWORD attributes) noexcept {
  QOR_SEAM("SetFileInformationByHandle", FALSE);
  FILE_BASIC_INFO basic{};  // zero times: left as they are
  basic.FileAttributes = attributes;
  return ::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
}

BOOL seek(HANDLE h, std::uint64_t offset) noexcept {
  QOR_SEAM("SetFilePointerEx", FALSE);
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(offset);
  return ::SetFilePointerEx(h, to, nullptr, FILE_BEGIN);
}

BOOL set_end(HANDLE h, std::uint64_t length) noexcept {
  if (!seek(h, length)) return FALSE;
  QOR_SEAM("SetEndOfFile", FALSE);
  return ::SetEndOfFile(h);
}

BOOL move_file(const char* from, const char* to, DWORD flags) noexcept {
  QOR_SEAM("MoveFileExA", FALSE);
  return ::MoveFileExA(from, to, flags);
}

HLOCAL local_alloc(SIZE_T bytes) noexcept {
  QOR_SEAM("LocalAlloc", nullptr);
  return ::LocalAlloc(LPTR, bytes);
}

BOOL init_descriptor(PSECURITY_DESCRIPTOR sd) noexcept {
  QOR_SEAM("InitializeSecurityDescriptor", FALSE);
  return ::InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION);
}

BOOL null_dacl(PSECURITY_DESCRIPTOR sd) noexcept {
  QOR_SEAM("SetSecurityDescriptorDacl", FALSE);
  return ::SetSecurityDescriptorDacl(sd, TRUE, nullptr, FALSE);
}

HANDLE create_semaphore(SECURITY_ATTRIBUTES* sa, LONG initial, LONG maximum,
                        const char* name) noexcept {
  QOR_SEAM("CreateSemaphoreA", nullptr);
  return ::CreateSemaphoreA(sa, initial, maximum, name);
}

bool abandoned(HANDLE h) noexcept {
  // From NTDLL, found by name as NtQueryInformationFile is.
  struct MutantBasicInformation {
    LONG current_count;  // 1: free; 0 or less: owned
    BOOLEAN owned_by_caller;
    BOOLEAN abandoned_state;
  };
  using Query = NTSTATUS(NTAPI*)(HANDLE, int, PVOID, ULONG, PULONG);
  static const Query query = [] {
    HMODULE m = ::GetModuleHandleA("ntdll.dll");
    return m == nullptr ? nullptr
                        : reinterpret_cast<Query>(
                              reinterpret_cast<void*>(::GetProcAddress(m, "NtQueryMutant")));
  }();
  if (query == nullptr) return true;
  MutantBasicInformation info{};
  constexpr int kMutantBasicInformation = 0;
  if (query(h, kMutantBasicInformation, &info, sizeof info, nullptr) < 0) return true;
  return info.current_count > 0 && info.abandoned_state != FALSE;
}

BOOL delete_file(const char* path) noexcept {
  QOR_SEAM("DeleteFileA", FALSE);
  return ::DeleteFileA(path);
}

BOOL create_directory(const char* path) noexcept {
  QOR_SEAM("CreateDirectoryA", FALSE);
  return ::CreateDirectoryA(path, nullptr);
}

DWORD attributes(const char* path) noexcept {
  QOR_SEAM("GetFileAttributesA", INVALID_FILE_ATTRIBUTES);
  return ::GetFileAttributesA(path);
}

LONG open_key(HKEY root, const char* path, REGSAM access, HKEY* out) noexcept {
  if (injected_failure("RegOpenKeyExA")) return static_cast<LONG>(::GetLastError());
  return ::RegOpenKeyExA(root, path, 0, access, out);
}

#undef QOR_SEAM

}  // namespace sys
}  // namespace win

Err last_error_kind() noexcept {
  return t_last_error == 0 ? Err::ok : win::err_from_win32(t_last_error);
}

}  // namespace qor::env
