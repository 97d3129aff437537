// Files on Windows: the handle owner, whole-file reads through handles that
// share everything, creation without truncation, the error log's append
// handle (refused on a reparse point), and the atomic replace that every
// writer of a shared file (the store, restore) goes through.
//
// Atomic replace: the new text goes to a new file in the target's own
// directory, created with CREATE_NEW under an unpredictable name
// (".<file name>.tmp-<random hex>"), is flushed (FlushFileBuffers), is
// given the old file's access list and attributes, is closed, and takes the
// target's place in one rename (MoveFileExA with MOVEFILE_REPLACE_EXISTING |
// MOVEFILE_WRITE_THROUGH). A reader sees the old file or the new one, and
// where that one rename serves, the path never names nothing: a writer ended
// at any moment leaves at most its temporary file beside the store, removed
// by the next holder of the lock. (ReplaceFileA moves the old file aside
// first and the new one in second; a writer ended between the two leaves no
// file at the path.)
//
// A file that is open cannot be renamed over (on Windows without the POSIX
// rename of newer systems, and always on Wine, whose server refuses it): the
// old file then goes to a backup name of the library's own first
// (move_aside_then_in()). A writer ended between those two renames leaves
// the old file under that name, and whoever next finds no file puts it back
// under the lock: the next holder of the lock, the next set (which would
// otherwise create the file empty) and the next get (kind_of()).
//
// The library's own readers share delete access, so they never block a
// replace; when another program holds the target open without delete
// sharing, the replace is retried for about a second, then it fails, the
// temporary file is removed and the old file stays whole. A read-only
// target is not replaced.
//
// Rewrite in place: for a holder of the lock who allows it, a store whose
// directory refuses the new file (an access list that lets the caller write
// the file but add nothing beside it) and a store with more than one name
// (hard links, which a rename would leave on the old text) are written
// through the file itself: the old bytes read, the new ones written from
// the start, the end set, FlushFileBuffers. Its names, access list and
// attributes stay; readers under the lock wait for the whole write, but a
// crash during it can leave a partial file.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock_seam.h"
#include "platform/read_growing.h"
#include "platform/win32/security_win32.h"
#include "platform/win32/win32.h"
// (after windows.h, which it builds on)
#include <aclapi.h>

namespace qor::env {

using win::Handle;
using win::kShareAll;
using win::last_err;

namespace {

HANDLE native_of(const File& f) noexcept { return reinterpret_cast<HANDLE>(f.native()); }
File file_of(HANDLE h) noexcept {
  return h == INVALID_HANDLE_VALUE || h == nullptr ? File()
                                                   : File(reinterpret_cast<File::Native>(h));
}

// Opens an existing file for reading. FILE_FLAG_BACKUP_SEMANTICS lets a
// directory open too, so that callers can tell it from a file.
HANDLE open_existing(const std::string& path, DWORD access = GENERIC_READ) noexcept {
  return win::sys::create_file(path.c_str(), access, kShareAll, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS);
}

bool is_regular(const BY_HANDLE_FILE_INFORMATION& info, HANDLE h) noexcept {
  return (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0 &&
         ::GetFileType(h) == FILE_TYPE_DISK;
}

std::uint64_t size_of(const BY_HANDLE_FILE_INFORMATION& info) noexcept {
  return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

}  // namespace

namespace win {

std::int64_t change_time_ns(HANDLE h) noexcept {
  FILE_BASIC_INFO basic{};
  if (!sys::basic_info(h, &basic) || basic.ChangeTime.QuadPart == 0) return 0;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(basic.ChangeTime.QuadPart & 0xFFFFFFFF);
  ft.dwHighDateTime = static_cast<DWORD>(basic.ChangeTime.QuadPart >> 32);
  return ns_of(ft);
}

FileStamp stamp_of(const BY_HANDLE_FILE_INFORMATION& info, HANDLE h, bool access) noexcept {
  FileStamp s;
  s.device = info.dwVolumeSerialNumber;
  s.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  s.size = size_of(info);
  s.mode = info.dwFileAttributes;
  s.regular = is_regular(info, h);
  s.modified_ns = ns_of(info.ftLastWriteTime);
  // The change time (contents, attributes, security) where the system tells
  // it; 0 where it does not.
  s.changed_ns = change_time_ns(h);
  if (access && s.regular) s.open_to_others = handle_open_to_others(h);
  return s;
}

Err info_of(HANDLE h, BY_HANDLE_FILE_INFORMATION& info) noexcept {
  return sys::file_info(h, &info) ? Err::ok : last_err();
}

Err refresh_stamp(HANDLE h, FileStamp& stamp) noexcept {
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  if (!sys::basic_info(h, &basic) || !sys::standard_info(h, &standard)) return last_err();
  const auto ns = [](const LARGE_INTEGER& t) {
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(t.QuadPart & 0xFFFFFFFF);
    ft.dwHighDateTime = static_cast<DWORD>(t.QuadPart >> 32);
    return ns_of(ft);
  };
  stamp.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  stamp.mode = basic.FileAttributes;
  stamp.regular = !standard.Directory &&
                  (basic.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
  stamp.modified_ns = ns(basic.LastWriteTime);
  // 0 where the file system keeps no change time (FAT).
  stamp.changed_ns = basic.ChangeTime.QuadPart == 0 ? 0 : ns(basic.ChangeTime);
  return Err::ok;
}

Err quick_stamp(HANDLE h, FileStamp& out) noexcept {
  out = FileStamp{};
  if (Err e = refresh_stamp(h, out); e != Err::ok) return e;
  return sys::file_index(h, &out.inode) ? Err::ok : last_err();
}

HANDLE handle_of(const File& f) noexcept { return native_of(f); }
File own(HANDLE h) noexcept { return file_of(h); }

}  // namespace win

// Who may change the file is what its access list says (open_to_others);
// the owner's name is not asked of the system.
Owner owner_of(const FileStamp&) noexcept { return Owner::this_user; }

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (valid()) ::CloseHandle(native_of(*this));
    handle_ = o.release();
  }
  return *this;
}

File::~File() {
  if (valid()) ::CloseHandle(native_of(*this));
}

Err File::close() noexcept {
  if (!valid()) return Err::ok;
  return ::CloseHandle(reinterpret_cast<HANDLE>(release())) ? Err::ok : last_err();
}

// While a test's hand-moved clock exists, every clock reads it.
std::int64_t wall_clock_ns() noexcept {
  std::int64_t wall = 0, monotonic = 0;
  if (seam::manual_now(wall, monotonic)) return wall;
  FILETIME ft;
  ::GetSystemTimePreciseAsFileTime(&ft);
  return win::ns_of(ft);
}

std::int64_t wall_clock_coarse_ns() noexcept { return wall_clock_ns(); }
std::int64_t monotonic_coarse_ns() noexcept { return monotonic_ns(); }

std::int64_t monotonic_ns() noexcept {
  std::int64_t wall = 0, monotonic = 0;
  if (seam::manual_now(wall, monotonic)) return monotonic;
  static const LONGLONG frequency = [] {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return f.QuadPart;
  }();
  LARGE_INTEGER now;
  ::QueryPerformanceCounter(&now);
  const LONGLONG whole = now.QuadPart / frequency;
  const LONGLONG part = now.QuadPart % frequency;
  return whole * 1'000'000'000LL + part * 1'000'000'000LL / frequency;
}

std::optional<std::uint64_t> file_size(const std::string& path) noexcept {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool stamp_file(const std::string& path, FileStamp& out) noexcept {
  Handle h(open_existing(path, READ_CONTROL | FILE_READ_ATTRIBUTES));
  if (!h.valid()) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (win::info_of(h.get(), info) != Err::ok) return false;
  out = win::stamp_of(info, h.get());
  return true;
}

namespace {

// Reads up to `capacity` bytes into `buf`; `got` tells how many.
Err read_into(HANDLE h, char* buf, std::size_t capacity, std::size_t& got) noexcept {
  got = 0;
  while (got < capacity) {
    const std::size_t want = capacity - got;
    const DWORD chunk = want > (1u << 30) ? (1u << 30) : static_cast<DWORD>(want);
    DWORD n = 0;
    if (!win::sys::read(h, buf + got, chunk, &n)) {
      // A pipe whose writer has gone reads as its end.
      if (::GetLastError() == ERROR_BROKEN_PIPE) return Err::ok;
      return last_err();
    }
    if (n == 0) break;
    got += n;
  }
  return Err::ok;
}

}  // namespace

Err FileLock::read(std::span<char> into, std::size_t& got) const noexcept {
  return env::read_into(win::handle_of(file_), into.data(), into.size(), got);
}

namespace {

// Opens the regular file at `path` for reading; `size` is what the handle
// shows of its size. A stamp, when options ask for one, asks for the access
// list too (and so for the right to read it); without one, the two cheap
// queries of refresh_stamp() serve.
Err open_regular(const std::string& path, const ReadOptions& options, Handle& h,
                 std::uint64_t& size) noexcept {
  h = Handle(
      open_existing(path, options.stamp != nullptr ? GENERIC_READ | READ_CONTROL : GENERIC_READ));
  if (options.opened != nullptr) *options.opened = h.valid();
  if (!h.valid()) return last_err();
  if (options.stamp != nullptr) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (Err e = win::info_of(h.get(), info); e != Err::ok) return e;
    *options.stamp = win::stamp_of(info, h.get());
    size = size_of(info);
    return is_regular(info, h.get()) ? Err::ok : Err::not_regular;
  }
  FileStamp s;
  if (Err e = win::refresh_stamp(h.get(), s); e != Err::ok) return e;
  size = s.size;
  return s.regular && ::GetFileType(h.get()) == FILE_TYPE_DISK ? Err::ok : Err::not_regular;
}

}  // namespace

Err read_file(const std::string& path, std::string& out, const ReadOptions& options) {
  out.clear();
  Handle h;
  std::uint64_t size = 0;
  if (Err e = open_regular(path, options, h, size); e != Err::ok) return e;
  return read_growing(out, size, options.limit, [&](char* buf, std::size_t want, std::size_t& got) {
    return read_into(h.get(), buf, want, got);
  });
}

Err read_file(const std::string& path, std::span<unsigned char> into, std::size_t& got,
              const ReadOptions& options) noexcept {
  got = 0;
  Handle h;
  std::uint64_t size = 0;
  if (Err e = open_regular(path, options, h, size); e != Err::ok) return e;
  return read_into(h.get(), reinterpret_cast<char*>(into.data()),
                   std::min(into.size(), options.limit), got);
}

namespace {

// Creates a new file that nobody else has open; Perm::owner_only gets the
// private access list of a key file.
HANDLE create_new(const std::string& path, Perm perm, DWORD disposition,
                  SECURITY_ATTRIBUTES* security = nullptr, DWORD access = GENERIC_WRITE) noexcept {
  // Built only when asked for: it asks the process's token for the user.
  std::optional<win::PrivateSecurity> private_security;
  if (security == nullptr && perm == Perm::owner_only) {
    security = private_security.emplace().attributes();
    if (security == nullptr) {
      ::SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
  }
  return win::sys::create_file(path.c_str(), access, kShareAll, disposition, FILE_ATTRIBUTE_NORMAL,
                               security);
}

}  // namespace

namespace {

// Makes the file at `path` where nothing is there; the caller holds its lock.
Err create_locked(const std::string& path, Perm perm) noexcept {
  // A file that a writer ended in the middle of a replace left under its
  // backup name is put back, not made afresh and empty.
  if (win::recover_interrupted_replace(path)) return Err::ok;
  Handle h(create_new(path, perm, CREATE_NEW));
  if (h.valid()) return h.close() ? Err::ok : last_err();
  const DWORD e = ::GetLastError();
  if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) return Err::ok;
  return win::err_from_win32(e);
}

}  // namespace

// The file is made under its lock, as every writer replaces it: a writer
// that moves the old file aside leaves the path empty between its two
// renames, and a file made there meanwhile would stop its second rename
// (under Wine, one made by a spelling of the path in other letter case
// would stand beside it as a second file).
Err create_if_missing(const std::string& path, Perm perm) noexcept {
  if (::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) return Err::ok;
  if (win::held_by_this_thread()) return create_locked(path, perm);
  try {
    return win::with_lock_of(path, &create_locked, perm);
  } catch (...) {
    return Err::io;  // (no memory for the lock's name)
  }
}

Err write_new_file(const std::string& path, std::string_view text, bool& opened, bool sync) {
  Handle h(win::sys::create_file(path.c_str(), GENERIC_WRITE, kShareAll, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL));
  opened = h.valid();
  if (!opened) return last_err();
  if (!win::sys::write_all(h.get(), text.data(), text.size())) return last_err();
  if (sync && !win::sys::flush(h.get())) return last_err();
  return h.close() ? Err::ok : last_err();
}

File open_for_append(const std::string& path) noexcept {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than what it
  // points to, so that the check below sees it and refuses it.
  Handle h(win::sys::create_file(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, kShareAll,
                                 OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT));
  if (!h.valid()) return File();
  BY_HANDLE_FILE_INFORMATION info{};
  if (win::info_of(h.get(), info) != Err::ok) return File();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || !is_regular(info, h.get()))
    return File();
  return file_of(h.release());
}

Err write_all(const File& file, std::string_view text) noexcept {
  return win::sys::write_all(native_of(file), text.data(), text.size()) ? Err::ok : last_err();
}

Err make_directory(const std::string& path) noexcept {
  return win::sys::create_directory(path.c_str()) ? Err::ok : last_err();
}

Err remove_file(const std::string& path) noexcept {
  return win::sys::delete_file(path.c_str()) ? Err::ok : last_err();
}

bool foreign_link(const std::string&) noexcept { return false; }

namespace {

// 16 hex digits nobody else can predict: a generator of each thread, seeded
// once from the process id, the thread id, the high-resolution counter and
// an address, advanced by splitmix64. Creation is CREATE_NEW and retried, so
// a collision costs only another try.
std::string random_suffix() {
  thread_local std::uint64_t state = [] {
    LARGE_INTEGER c;
    ::QueryPerformanceCounter(&c);
    std::uint64_t seed = static_cast<std::uint64_t>(c.QuadPart);
    seed ^= static_cast<std::uint64_t>(::GetCurrentProcessId()) << 32;
    seed ^= static_cast<std::uint64_t>(::GetCurrentThreadId()) << 16;
    seed ^= reinterpret_cast<std::uintptr_t>(&seed);
    return seed;
  }();
  std::uint64_t v = (state += 0x9E3779B97F4A7C15ull);
  v = (v ^ (v >> 30)) * 0xBF58476D1CE4E5B9ull;
  v = (v ^ (v >> 27)) * 0x94D049BB133111EBull;
  v ^= v >> 31;
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// Whether a failed replace may succeed when tried again: another program
// has the target (or the directory entry) open without delete sharing.
bool worth_retrying(DWORD e) noexcept {
  return e == ERROR_SHARING_VIOLATION || e == ERROR_ACCESS_DENIED || e == ERROR_LOCK_VIOLATION;
}

// `path` made whole against the current directory ("" when it cannot be).
std::string full_path(const std::string& path) {
  std::string out(MAX_PATH + 1, '\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    const DWORD n =
        ::GetFullPathNameA(path.c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
    if (n == 0) return {};
    if (n < out.size()) {
      out.resize(n);
      return out;
    }
    out.resize(n + 1);
  }
  return {};
}

// Whether `path` could be deleted now: no handle on it lacks delete sharing.
// The last error tells why not.
bool deletable(const std::string& path) noexcept {
  Handle probe(::CreateFileA(path.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return probe.valid();
}

// How long a replace is retried against another program's handle.
constexpr std::chrono::milliseconds kRetryFor{1000};
constexpr std::chrono::milliseconds kRetryStep{50};

// The names in `dir` of the files whose names begin with `prefix`, with
// their last write times.
std::vector<std::pair<std::string, std::int64_t>> files_with_prefix(const std::string& dir,
                                                                    const std::string& prefix) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  const std::string pattern = join_path(dir, prefix + "*");
  WIN32_FIND_DATAA found{};
  HANDLE find = ::FindFirstFileA(pattern.c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return out;
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      out.emplace_back(found.cFileName, win::ns_of(found.ftLastWriteTime));
  } while (::FindNextFileA(find, &found));
  ::FindClose(find);
  return out;
}

std::string backup_prefix(const std::string& path) { return "." + base_name(path) + ".old-"; }

// Removes the files in `dir` whose names begin with one of `prefixes`, in
// one look at the directory (each costs about as much as a whole write of
// a small file under Wine).
void remove_with_prefix(const std::string& dir, std::initializer_list<std::string> prefixes,
                        const std::string& common) noexcept {
  try {
    for (const auto& [name, written] : files_with_prefix(dir, common))
      for (const std::string& prefix : prefixes)
        if (name.size() >= prefix.size() &&
            ::_strnicmp(name.c_str(), prefix.c_str(), prefix.size()) == 0) {
          (void)::DeleteFileA(join_path(dir, name).c_str());
          break;
        }
  } catch (...) {
    // (Out of memory: nothing removed; the next holder of the lock tries again.)
  }
}

}  // namespace

namespace {

// Whether a replace left the file at `path` under its backup name: nothing
// at the path, a backup beside it.
bool left_aside(const std::string& path) noexcept {
  try {
    const std::string whole = full_path(path);
    return !whole.empty() && !files_with_prefix(parent_path(whole), backup_prefix(whole)).empty();
  } catch (...) {
    return false;
  }
}

}  // namespace

// A file that a writer ended between the two renames of a replace left
// under its backup name is put back first, under the file's lock (which
// puts it back as it is taken), so that a get never takes a store that a
// crash moved aside for a missing one. A thread that holds a lock already
// does not wait for one.
Kind kind_of(const std::string& path) noexcept {
  DWORD a = win::sys::attributes(path.c_str());
  if (a == INVALID_FILE_ATTRIBUTES && ::GetLastError() == ERROR_FILE_NOT_FOUND &&
      !win::held_by_this_thread() && left_aside(path)) {
    FileLock lock;
    if (lock_file(path, LockMode::exclusive, lock) == Err::ok) (void)lock.release();
    a = win::sys::attributes(path.c_str());
  }
  if (a == INVALID_FILE_ATTRIBUTES) return Kind::missing;
  if ((a & FILE_ATTRIBUTE_DIRECTORY) != 0) return Kind::directory;
  if ((a & FILE_ATTRIBUTE_DEVICE) != 0) return Kind::other;
  return Kind::regular;
}

// The access list a copy is made with: that of the original (its path
// checked to name the stamped file still), protected; or, where a target was
// there and the original is open to others while the target is not, the
// target's. When the original's list cannot be had, the copy is private.
struct CopySecurity {
  win::PrivateSecurity private_security;
  std::optional<win::CopiedSecurity> original, target;
  SECURITY_ATTRIBUTES* attributes = nullptr;

  CopySecurity(const std::string& copied_from, const FileStamp& stamp, const std::string& path,
               bool target_exists) {
    Handle from(open_existing(copied_from, READ_CONTROL | FILE_READ_ATTRIBUTES));
    BY_HANDLE_FILE_INFORMATION info{};
    if (from.valid() && win::info_of(from.get(), info) == Err::ok &&
        info.dwVolumeSerialNumber == stamp.device &&
        ((static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow) ==
            stamp.inode) {
      original.emplace(from.get());
      attributes = original->attributes();
    }
    if (attributes == nullptr) {
      attributes = private_security.attributes();
      return;
    }
    if (!target_exists || !original->open_to_others()) return;
    Handle old(open_existing(path, READ_CONTROL | FILE_READ_ATTRIBUTES));
    if (!old.valid()) return;
    target.emplace(old.get());
    if (target->attributes() != nullptr && !target->open_to_others())
      attributes = target->attributes();
  }
};

namespace {

// The old file's access list and attributes, taken before the new file is
// made and put on it before it takes the old one's place: the replace is
// one rename, which keeps the moved file's own list and attributes.
struct OldFile {
  // The descriptor as the system gives it (self-relative, the list alone):
  // in `small` when it fits, the usual case; else in memory of its own.
  alignas(8) unsigned char small[512];
  struct LocalDescriptor {
    HLOCAL p = nullptr;
    ~LocalDescriptor() {
      if (p != nullptr) ::LocalFree(p);
    }
  } large;
  SECURITY_ATTRIBUTES security{};
  DWORD attributes = 0;

  DWORD links = 1;  // the file's names
  // Open with DELETE from take() until the rename: the proof that the file
  // can be deleted, which the replace needs before its rename (no handle
  // on the file lacks delete sharing), and while it is open, nobody can
  // open the file without delete sharing. Invalid when DELETE was refused:
  // the replace then asks before each try.
  Handle deletable;

  // False when the old file's list cannot be read. One handle serves the
  // list, the count of names and the proof above. The count of names is the
  // standard query's, which needs no round trip to Wine's server once the
  // handle has been asked one thing (the full information asks the
  // volume's serial number too, which costs about as much as the rest of a
  // set under Wine).
  bool take(const std::string& path, DWORD attrs) noexcept {
    attributes = attrs;
    constexpr DWORD kLook = READ_CONTROL | FILE_READ_ATTRIBUTES;
    deletable = Handle(open_existing(path, kLook | DELETE));
    Handle other;
    if (!deletable.valid()) other = Handle(open_existing(path, kLook));
    const Handle& h = deletable.valid() ? deletable : other;
    if (!h.valid()) return false;
    PSECURITY_DESCRIPTOR sd = small;
    DWORD needed = 0;
    if (!::GetKernelObjectSecurity(h.get(), DACL_SECURITY_INFORMATION, sd, sizeof small, &needed)) {
      if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0) return false;
      large.p = ::LocalAlloc(LMEM_FIXED, needed);
      sd = large.p;
      if (sd == nullptr ||
          !::GetKernelObjectSecurity(h.get(), DACL_SECURITY_INFORMATION, sd, needed, &needed))
        return false;
    }
    FILE_STANDARD_INFO standard{};
    if (!win::sys::standard_info(h.get(), &standard)) return false;
    links = standard.NumberOfLinks;
    security.nLength = sizeof security;
    security.lpSecurityDescriptor = sd;
    return true;
  }

  // Puts the list and the attributes on the new file `h` is open on
  // (WRITE_DAC, FILE_WRITE_ATTRIBUTES). The list given at creation is not
  // enough: the system may narrow it there (Wine takes its umask off the
  // permission bits it makes of it). It is set as the old file has it,
  // inherited entries and protection included, with nothing of the
  // directory worked in again.
  [[nodiscard]] bool put_on(HANDLE h) const noexcept {
    if (!win::sys::set_dacl(h, security.lpSecurityDescriptor)) return false;
    // The dot of the new file's name does not make it hidden once it is
    // moved: every attribute is set, and "none" is FILE_ATTRIBUTE_NORMAL.
    const DWORD keep = attributes & ~(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE |
                                      FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_COMPRESSED |
                                      FILE_ATTRIBUTE_ENCRYPTED | FILE_ATTRIBUTE_SPARSE_FILE);
    return win::sys::set_attributes(h, keep != 0 ? keep : FILE_ATTRIBUTE_NORMAL) != FALSE;
  }
};

// The replace in two renames, for a target that is open: the old file to a
// backup name (".<file name>.old-<random hex>"), then the new one to the
// path, and the backup removed. A writer ended between the two leaves the
// path empty and the old file under its backup name: the next holder of the
// lock, and a get that finds no file, put it back
// (recover_interrupted_replace()). When the second rename fails, the old
// file goes back, unless another program put a file at the path meanwhile
// (the last rename wins, as on POSIX).
bool move_aside_then_in(const std::string& temp, const std::string& path) noexcept {
  try {
    const std::string backup = join_path(parent_path(path), backup_prefix(path) + random_suffix());
    if (!win::sys::move_file(path.c_str(), backup.c_str(), MOVEFILE_WRITE_THROUGH)) return false;
    if (win::sys::move_file(temp.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH)) {
      (void)::SetFileAttributesA(backup.c_str(), FILE_ATTRIBUTE_NORMAL);
      (void)::DeleteFileA(backup.c_str());
      return true;
    }
    const DWORD why = ::GetLastError();
    if (::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES)
      (void)::DeleteFileA(backup.c_str());
    else
      (void)::MoveFileExA(backup.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH);
    ::SetLastError(why == ERROR_ACCESS_DENIED ? ERROR_SHARING_VIOLATION : why);
    return false;
  } catch (...) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
}

// Writes `text` over the start of `h`; `written` tells whether any byte
// went (or may have).
bool write_from_start(HANDLE h, std::string_view text, bool& written) noexcept {
  written = false;
  if (!win::sys::seek(h, 0)) return false;
  written = !text.empty();
  return win::sys::write_all(h, text.data(), text.size()) != FALSE;
}

// Rewrites the regular file at `path`, whose lock the caller holds, in
// place with `text`: the old bytes read, the new ones written from the
// start, the end set where the file was longer, and flushed. When the new
// bytes cannot all be written, the old ones are put back (as far as the
// system lets).
Replace rewrite_in_place(const std::string& path, std::string_view text) noexcept {
  try {
    Handle h(win::sys::create_file(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL));
    if (!h.valid()) return Replace::cannot_create;
    BY_HANDLE_FILE_INFORMATION info{};
    if (win::info_of(h.get(), info) != Err::ok) return Replace::cannot_create;
    if (!is_regular(info, h.get())) {
      ::SetLastError(ERROR_ACCESS_DENIED);
      return Replace::cannot_create;
    }
    std::string before;
    if (read_growing(before, size_of(info), std::numeric_limits<std::size_t>::max(),
                     [&](char* buf, std::size_t want, std::size_t& got) {
                       return read_into(h.get(), buf, want, got);
                     }) != Err::ok)
      return Replace::failed;
    bool written = false;
    const bool shorter = text.size() < before.size();
    if (write_from_start(h.get(), text, written) &&
        (!shorter || win::sys::set_end(h.get(), text.size()))) {
      // The new text is in place: from here on a failure is one of
      // durability.
      if (!win::sys::flush(h.get())) return Replace::not_durable;
      return h.close() ? Replace::done : Replace::not_durable;
    }
    const DWORD why = ::GetLastError();
    bool put_back = false;
    if (written && write_from_start(h.get(), before, put_back) &&
        win::sys::set_end(h.get(), before.size()))
      (void)win::sys::flush(h.get());
    ::SetLastError(why);
    return Replace::failed;
  } catch (...) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return Replace::failed;
  }
}

// Removes the new file of a replace that failed (with the read-only
// attribute it may carry taken off first).
void remove_new_file(const std::string& temp) noexcept {
  (void)::SetFileAttributesA(temp.c_str(), FILE_ATTRIBUTE_NORMAL);
  (void)::DeleteFileA(temp.c_str());
}

}  // namespace

// The new file takes the target's place in one rename,
// MoveFileExA(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH): at no
// moment does the path name nothing, so a writer ended at any point leaves
// the old file or the new one at the path, and at most its temporary file
// beside it, which the next holder of the lock removes. The new file carries
// the old one's access list and attributes before it moves. A copy
// (`no_wider_than` and `copied_from` given) is made with the access list
// CopySecurity chooses instead. (There is no directory to sync on Windows: a
// replace is done when it is in place, and nothing is left for later in
// `options.sync_later`.)
Replace replace_file(const std::string& given, std::string_view text,
                     const ReplaceOptions& options) {
  const Perm perm = options.perm;
  const FileStamp* no_wider_than = options.no_wider_than;
  const std::string* copied_from = options.copied_from;
  // Whole paths from here on: the temporary file's directory is the
  // target's.
  const std::string path = full_path(given);
  if (path.empty()) return Replace::cannot_create;
  const std::string dir = parent_path(path);
  const std::string prefix = "." + base_name(path) + ".tmp-";
  if (options.holding_lock) {
    // A store that a replace of another kind (a rename aside first) left
    // under its backup name is put back; then the temporary files of
    // writers ended before their rename and older backups go.
    (void)win::recover_interrupted_replace(path);
    remove_with_prefix(dir, {prefix, backup_prefix(path)}, "." + base_name(path) + ".");
  }
  const DWORD old_attrs = win::sys::attributes(path.c_str());
  if (old_attrs == INVALID_FILE_ATTRIBUTES && ::GetLastError() != ERROR_FILE_NOT_FOUND)
    return Replace::cannot_create;  // a target that cannot be examined is left alone
  if (old_attrs != INVALID_FILE_ATTRIBUTES && (old_attrs & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return Replace::cannot_create;
  const bool existed = old_attrs != INVALID_FILE_ATTRIBUTES;
  // A read-only file is not replaced (Windows refuses the rename; Wine
  // would make it): nothing is made.
  if (existed && (old_attrs & FILE_ATTRIBUTE_READONLY) != 0) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return Replace::failed;
  }
  const bool copy = no_wider_than != nullptr && copied_from != nullptr;

  // Where the caller allows it, a file the directory does not let be
  // replaced, or one of several names, is rewritten in place.
  if (options.in_place != nullptr) *options.in_place = InPlace::no;
  const bool may_rewrite = options.in_place != nullptr && options.holding_lock && existed && !copy;
  const auto rewrite = [&](InPlace why) {
    const Replace r = rewrite_in_place(path, text);
    if (r == Replace::done || r == Replace::not_durable) *options.in_place = why;
    return r;
  };

  OldFile old;
  SECURITY_ATTRIBUTES* security = nullptr;
  std::optional<CopySecurity> copy_security;
  bool keep_old = false;
  if (copy) {
    copy_security.emplace(*copied_from, *no_wider_than, path, existed);
    security = copy_security->attributes;
    if (security == nullptr) return Replace::cannot_create;
  } else if (existed) {
    // An old file whose list cannot be read is not replaced by one with
    // another list.
    if (!old.take(path, old_attrs)) return Replace::cannot_create;
    security = &old.security;
    keep_old = true;
    if (may_rewrite && old.links > 1) return rewrite(InPlace::second_name);
  }

  std::string temp;
  Handle h;
  const DWORD access = GENERIC_WRITE | (keep_old ? WRITE_DAC | READ_CONTROL : 0);
  for (int attempt = 0; attempt < 8 && !h.valid(); ++attempt) {
    temp = join_path(dir, prefix + random_suffix());
    h = Handle(create_new(temp, perm, CREATE_NEW, security, access));
    if (!h.valid() && ::GetLastError() != ERROR_FILE_EXISTS) {
      if (may_rewrite && ::GetLastError() == ERROR_ACCESS_DENIED)
        return rewrite(InPlace::directory_refuses);
      return Replace::cannot_create;
    }
  }
  if (!h.valid()) return Replace::cannot_create;

  bool ok = win::sys::write_all(h.get(), text.data(), text.size()) != FALSE;
  ok = ok && win::sys::flush(h.get()) != FALSE;
  ok = ok && (!keep_old || old.put_on(h.get()));
  ok = h.close() && ok;
  if (ok) {
    const auto deadline = std::chrono::steady_clock::now() + kRetryFor;
    for (;;) {
      if (!existed) {
        ok = win::sys::move_file(temp.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH) != FALSE;
      } else if (!old.deletable.valid() && !deletable(path)) {
        // A program that holds the file without delete sharing makes the
        // replace fail on Windows: asked first, so that Wine behaves the
        // same.
        ok = false;
      } else {
        old.deletable.reset();  // (the rename needs the file closed under Wine)
        ok = win::sys::move_file(temp.c_str(), path.c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
        // A file that is open (with delete sharing: the lock holder's own
        // handle, a reader's) cannot be renamed over, on Windows without
        // its POSIX rename and always on Wine: it is moved aside instead.
        if (!ok && ::GetLastError() == ERROR_ACCESS_DENIED) ok = move_aside_then_in(temp, path);
      }
      if (ok || !worth_retrying(::GetLastError()) || std::chrono::steady_clock::now() >= deadline)
        break;
      std::this_thread::sleep_for(kRetryStep);
    }
  }
  if (!ok) {
    const DWORD why = ::GetLastError();
    remove_new_file(temp);
    ::SetLastError(why);
    return Replace::failed;
  }
  return Replace::done;
}

namespace win {

bool recover_interrupted_replace(const std::string& given) noexcept {
  try {
    const std::string path = full_path(given);
    if (path.empty() || ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES ||
        ::GetLastError() != ERROR_FILE_NOT_FOUND)
      return false;
    const std::string dir = parent_path(path);
    auto backups = files_with_prefix(dir, backup_prefix(path));
    if (backups.empty()) return false;
    const auto newest = std::max_element(backups.begin(), backups.end(),
                                         [](auto& a, auto& b) { return a.second < b.second; });
    return ::MoveFileExA(join_path(dir, newest->first).c_str(), path.c_str(),
                         MOVEFILE_WRITE_THROUGH) != FALSE;
  } catch (...) {
    return false;
  }
}

}  // namespace win

Replace PendingSync::finish() noexcept { return Replace::done; }

bool directory_open_to_others(const std::string& path) noexcept {
  try {
    Handle dir(open_existing(parent_path(path), READ_CONTROL | FILE_READ_ATTRIBUTES));
    if (!dir.valid()) return true;
    BY_HANDLE_FILE_INFORMATION info{};
    if (win::info_of(dir.get(), info) != Err::ok ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      return true;
    return win::directory_open_to_others(dir.get());
  } catch (...) {
    return true;
  }
}

}  // namespace qor::env
