// Cross-process locks on Windows.
//
// The store's lock is a named semaphore (initial count 1, maximum 10) whose
// name is the file's path with every backslash replaced by "_", then
// upper-cased by the C library's multi-byte rules: every copy of the library
// on the machine, whichever version a product ships, computes the same name
// for the same path, so they all exclude each other. Two spellings of a path
// that differ only in case, or in a backslash against an underscore, share
// one lock; other spellings (a relative path, "/" for "\") do not. Gets and
// sets both hold it alone: a semaphore has no shared mode.
//
// The semaphore is made with a null access list (any account may open it)
// and waited for at most lock_timeout(), 60 seconds. Its handle is not
// inheritable, so a program that another thread of the caller starts while
// the lock is held does not keep the semaphore alive. A holder that is ended
// without releasing it (TerminateProcess) leaves the count at 0: the others
// wait out their bound and fail, and the lock works again once every handle
// to the semaphore is closed and it is made afresh.
//
// Once the semaphore is held, the file is opened for reading with every kind
// of sharing, so the holder's own read never blocks a replace.
#include <mbstring.h>

#include <algorithm>
#include <cwchar>

#include "platform/testing.h"
#include "platform/win32/win32.h"

namespace qor::env {
namespace {

constexpr LONG kInitialCount = 1;
constexpr LONG kMaximumCount = 10;

}  // namespace

namespace win {

std::string lock_name(std::string_view path) {
  std::string name(path);
  for (char& c : name)
    if (c == '\\') c = '_';
  // In place, by the process's multi-byte code page: a trail byte that looks
  // like a lower-case letter is not changed.
  ::_mbsupr(reinterpret_cast<unsigned char*>(name.data()));
  return name;
}

Err open_lock(std::string_view path, Handle& out) {
  SECURITY_DESCRIPTOR sd;
  if (!::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE))
    return last_err();
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = &sd;
  sa.bInheritHandle = FALSE;
  const std::string name = lock_name(path);
  out = Handle(::CreateSemaphoreA(&sa, kInitialCount, kMaximumCount, name.c_str()));
  return out.valid() ? Err::ok : last_err();
}

}  // namespace win

Err lock_file(const std::string& path, LockMode mode, FileLock& out) {
  win::Handle sem;
  if (Err e = win::open_lock(path, sem); e != Err::ok) return e;
  // At most lock_timeout(), and no later than the end of the call's bound.
  // The system's time-out may end a little before the steady clock says the
  // bound is over: the rest is waited for, so a time-out always means the
  // whole bound went by.
  const auto deadline = lock_deadline();
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const DWORD wait = static_cast<DWORD>(std::max<long long>(0, left.count()));
    const DWORD got = ::WaitForSingleObject(sem.get(), wait);
    if (got == WAIT_OBJECT_0) break;
    if (got != WAIT_TIMEOUT) return win::last_err();
    if (wait == 0) return Err::timeout;
  }
  // From here on the count is ours: give it back on every failure.
  auto give_back = [&](Err e) {
    ::ReleaseSemaphore(sem.get(), 1, nullptr);
    return e;
  };
  auto open = [&] {
    return win::own(win::sys::create_file(path.c_str(), GENERIC_READ, win::kShareAll, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS));
  };
  File f = open();
  // A writer ended in the middle of a replace may have left the file under
  // its backup name: the lock's holder puts it back.
  if (!f.valid() && ::GetLastError() == ERROR_FILE_NOT_FOUND &&
      win::recover_interrupted_replace(path))
    f = open();
  if (!f.valid()) return give_back(win::last_err());
  BY_HANDLE_FILE_INFORMATION info{};
  if (Err e = win::info_of(win::handle_of(f), info); e != Err::ok) return give_back(e);
  // What two queries tell (every further one is a round trip to the system;
  // under Wine, to its server): identity, size, kind and last write, then
  // the change time, which no edit can put back.
  FileStamp stamp;
  stamp.device = info.dwVolumeSerialNumber;
  stamp.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  stamp.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  stamp.mode = info.dwFileAttributes;
  stamp.regular = (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
  stamp.modified_ns = win::ns_of(info.ftLastWriteTime);
  if (!stamp.regular) return give_back(Err::not_regular);
  stamp.changed_ns = win::change_time_ns(win::handle_of(f));
  out = FileLock();
  out.file_ = std::move(f);
  out.set_native(FileLock::Native{sem.release()});
  out.size_ = stamp.size;
  out.stamp_ = stamp;
  out.shared_ = mode == LockMode::shared;
  return Err::ok;
}

// The semaphore is taken before the file is opened: there is no stamp to
// look at before the lock, so a reader locks as any other does.
Err lock_file(const std::string& path, FileLock& out, BeforeLock& /*look*/) {
  return lock_file(path, LockMode::shared, out);
}

namespace {

// Whether the volume holding the file `h` is open on is a local fixed disk
// formatted NTFS or ReFS: file systems that set the change time on every
// change made through this machine. Network shares (whose times come from a
// server), removable and unknown drives and other file systems (FAT keeps
// no change time at all) are not trusted.
bool trusted_volume(HANDLE h) noexcept {
  wchar_t fs_name[MAX_PATH + 1] = {};
  if (!::GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, nullptr, fs_name,
                                       MAX_PATH + 1))
    return false;
  if (::lstrcmpiW(fs_name, L"NTFS") != 0 && ::lstrcmpiW(fs_name, L"ReFS") != 0) return false;
  // The drive type of the volume's mount point: a share seen through a
  // drive letter is DRIVE_REMOTE, a share by its UNC name has no drive.
  wchar_t final_path[MAX_PATH + 1] = {};
  const DWORD n = ::GetFinalPathNameByHandleW(h, final_path, MAX_PATH + 1, VOLUME_NAME_DOS);
  if (n == 0 || n > MAX_PATH) return false;
  const wchar_t* path = final_path;
  if (::wcsncmp(path, L"\\\\?\\", 4) == 0) path += 4;  // "\\?\" before the drive
  if (::wcsncmp(path, L"UNC\\", 4) == 0) return false;
  wchar_t mount[MAX_PATH + 1] = {};
  if (!::GetVolumePathNameW(path, mount, MAX_PATH + 1)) return false;
  return ::GetDriveTypeW(mount) == DRIVE_FIXED;
}

}  // namespace

// The system's clock tick, which file times are taken from, is at most
// 15.6 ms: 20 ms covers it. A file whose stamp carries no change time (the
// file system keeps none) is never trusted: an edit that puts the old write
// time back would go unseen.
StampTrust stamp_trust(const FileLock& lock) noexcept {
  StampTrust t;
  if (!lock.held() || lock.stamp().changed_ns == 0) return t;
  t.reliable = trusted_volume(win::handle_of(lock.file()));
  t.granularity_ns = 20'000'000;
  return t;
}

void FileLock::drop() noexcept {
  win::Handle guard(native().guard);
  set_native(Native{});
  if (guard.valid()) ::ReleaseSemaphore(guard.get(), 1, nullptr);
  (void)file_.close();
}

Err FileLock::release() noexcept {
  if (!file_.valid() || native().guard == nullptr) return Err::io;
  win::Handle guard(native().guard);
  set_native(Native{});
  const Err e = ::ReleaseSemaphore(guard.get(), 1, nullptr) ? Err::ok : win::last_err();
  const Err f = file_.close();
  const Err g = guard.close() ? Err::ok : win::last_err();
  if (e != Err::ok) return e;
  return f != Err::ok ? f : g;
}

}  // namespace qor::env
