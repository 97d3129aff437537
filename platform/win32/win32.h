// Shared pieces of the Win32 layer: the handle owner, the error mapping, and
// the thin wrappers over the Win32 calls that tests can make fail one at a
// time (platform/testing.h). Every wrapper behaves like the call it wraps:
// its failure result with GetLastError() telling why.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/env.h"

namespace qor::env::win {

// RAII owner of a kernel handle (closed on destruction). Both "no handle"
// values of the API (null and INVALID_HANDLE_VALUE) count as empty.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) noexcept : h_(h) {}
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  [[nodiscard]] HANDLE get() const noexcept { return h_; }
  [[nodiscard]] bool valid() const noexcept { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() noexcept {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset() noexcept {
    if (valid()) ::CloseHandle(h_);
    h_ = nullptr;
  }
  // Closes now; false when CloseHandle failed.
  [[nodiscard]] bool close() noexcept {
    if (!valid()) return true;
    return ::CloseHandle(release()) != FALSE;
  }

 private:
  HANDLE h_ = nullptr;
};

// Maps a Win32 error code to an Err (the single mapping point).
[[nodiscard]] Err err_from_win32(DWORD e) noexcept;
[[nodiscard]] inline Err last_err() noexcept { return err_from_win32(::GetLastError()); }

// Nanoseconds since 1970 of a FILETIME (100 ns units since 1601).
[[nodiscard]] std::int64_t ns_of(const FILETIME& t) noexcept;

// The share mode of every file the library opens: its own readers never
// block a replace, a delete or another reader.
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The change time (of contents, attributes or security) of the file `h` is
// open on, in nanoseconds since 1970, or 0 where the file system keeps none
// (FAT) or it cannot be had.
[[nodiscard]] std::int64_t change_time_ns(HANDLE h) noexcept;

// What GetFileInformationByHandle told of the file `h` is open on, as a
// stamp; with `access`, `open_to_others` follows the access-list rule (one
// more query, asked only where the stamp guards key material).
[[nodiscard]] FileStamp stamp_of(const BY_HANDLE_FILE_INFORMATION& info, HANDLE h,
                                 bool access = true) noexcept;
[[nodiscard]] Err info_of(HANDLE h, BY_HANDLE_FILE_INFORMATION& info) noexcept;

// The stamp of the file `h` is open on from the three cheapest queries that
// tell it: its attributes and times, its size and kind, and its index in
// the volume (the volume itself is not asked: its query is the slowest of
// all, under Wine alone more than a whole read of a mid-sized store, and a
// file of another volume that takes the path's place with the same index,
// size and both times to 100 ns is not a case a stamp must tell). Every
// stamp that a lock's stamp is compared with comes from here; `regular`
// follows the attributes and the kind, `open_to_others` is not asked.
[[nodiscard]] Err quick_stamp(HANDLE h, FileStamp& out) noexcept;
// The same stamp asked again of the same handle (whose file keeps its
// index): attributes, times, size and kind, two queries.
[[nodiscard]] Err refresh_stamp(HANDLE h, FileStamp& stamp) noexcept;

// A File's handle, and a File that owns `h` (empty for a failed open).
[[nodiscard]] HANDLE handle_of(const File& f) noexcept;
[[nodiscard]] File own(HANDLE h) noexcept;

// The name of the store's lock for `path` (backslashes to "_", upper-cased,
// multi-byte aware), and the semaphore itself, created or opened.
[[nodiscard]] std::string lock_name(std::string_view path);
[[nodiscard]] Err open_lock(std::string_view path, Handle& out);
// The name of the library's own mutex beside that semaphore, owned exactly
// while the semaphore's count is held (so abandoned when its holder ended
// holding the count).
[[nodiscard]] std::string count_mutex_name(std::string_view path);

// Puts back a file that a replace which moves the old file aside first
// (ReplaceFileA with a backup name ".<file name>.old-<hex>", as another
// copy of the library on the machine may make it) left under its backup name when it was ended
// between its moves: when nothing is at `path` and one or more backups of it are, the newest takes
// its place. Called by a holder of the
// file's lock; true when a file was put back.
bool recover_interrupted_replace(const std::string& path) noexcept;

// Whether this thread holds a store's lock now (so must not wait for one).
[[nodiscard]] bool held_by_this_thread() noexcept;

// Runs `step` holding the lock of the file at `path`, whether or not a file
// is there (the lock is the semaphore its path names), and gives `step`'s
// result; the lock's own failure when it cannot be had.
[[nodiscard]] Err with_lock_of(const std::string& path, Err (*step)(const std::string&, Perm),
                               Perm perm);

// The command interpreter's path, from the system directory (never searched
// for); empty when it cannot be had.
[[nodiscard]] std::string cmd_exe();

}  // namespace qor::env::win

namespace qor::env {

// A held lock's own part on Windows: the semaphore that holds it and the
// library's "count" mutex beside it (lock_win32.cpp; null where it could not
// be made). All zero: none.
struct FileLock::Native {
  HANDLE guard;
  HANDLE count;
};

}  // namespace qor::env

namespace qor::env::win {

// The wrapped calls (fault seam).
namespace sys {
HANDLE create_file(const char* path, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                   SECURITY_ATTRIBUTES* security = nullptr) noexcept;
BOOL read(HANDLE h, void* buf, DWORD n, DWORD* got) noexcept;
// Writes all n bytes (looping over short writes); FALSE on failure.
BOOL write_all(HANDLE h, const void* buf, std::size_t n) noexcept;
BOOL flush(HANDLE h) noexcept;
BOOL file_info(HANDLE h, BY_HANDLE_FILE_INFORMATION* info) noexcept;
BOOL basic_info(HANDLE h, FILE_BASIC_INFO* info) noexcept;
BOOL standard_info(HANDLE h, FILE_STANDARD_INFO* info) noexcept;
// The file's index in its volume (NtQueryInformationFile's
// FileInternalInformation).
BOOL file_index(HANDLE h, std::uint64_t* index) noexcept;
// SetKernelObjectSecurity of a file's access list, as `sd` holds it (no
// inheritance worked out again), and SetFileInformationByHandle of its
// attributes.
BOOL set_dacl(HANDLE h, PSECURITY_DESCRIPTOR sd) noexcept;
BOOL set_attributes(HANDLE h, DWORD attributes) noexcept;
// The steps of making the store's semaphore: LocalAlloc of a descriptor's
// zeroed memory (LPTR), InitializeSecurityDescriptor,
// SetSecurityDescriptorDacl with a null list, CreateSemaphoreA.
HLOCAL local_alloc(SIZE_T bytes) noexcept;
BOOL init_descriptor(PSECURITY_DESCRIPTOR sd) noexcept;
BOOL null_dacl(PSECURITY_DESCRIPTOR sd) noexcept;
HANDLE create_semaphore(SECURITY_ATTRIBUTES* sa, LONG initial, LONG maximum,
                        const char* name) noexcept;
// SetFilePointerEx to `offset` from the start, and SetEndOfFile there.
BOOL seek(HANDLE h, std::uint64_t offset) noexcept;
BOOL set_end(HANDLE h, std::uint64_t length) noexcept;
BOOL move_file(const char* from, const char* to, DWORD flags) noexcept;
// Whether the mutex `h` is free and abandoned (its last owner ended holding
// it), asked without taking it (NtQueryMutant); true also when the system
// cannot tell, so that the caller tries to take it.
[[nodiscard]] bool abandoned(HANDLE h) noexcept;
BOOL delete_file(const char* path) noexcept;
BOOL create_directory(const char* path) noexcept;
DWORD attributes(const char* path) noexcept;
// RegOpenKeyExA of a key below `root`: ERROR_SUCCESS or the error.
LONG open_key(HKEY root, const char* path, REGSAM access, HKEY* out) noexcept;
}  // namespace sys

}  // namespace qor::env::win
