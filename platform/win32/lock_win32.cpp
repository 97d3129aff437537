// Cross-process locks on Windows.
//
// The store's lock is a named semaphore (initial count 1, maximum 10) whose
// name is the file's path with every backslash replaced by "_", then
// upper-cased by the C library's multi-byte rules: every copy of the library
// on the machine, whichever version a product ships, computes the same name
// for the same path, so they all exclude each other. Two spellings of a path
// that differ only in case, or in a backslash against an underscore, share
// one lock; other spellings (a relative path, "/" for "\") do not. Sets,
// and gets that read the file, hold it alone: a semaphore has no shared
// mode. A get that the read cache serves takes no lock (lock_file() with a
// look, below).
//
// The semaphore is made with a null access list (any account may open it)
// and waited for at most lock_timeout(), 60 seconds. Its handle is not
// inheritable, so a program that another thread of the caller starts while
// the lock is held does not keep the semaphore alive; no semaphore handle is
// kept between calls. A holder that is ended without releasing it
// (TerminateProcess) leaves the count at 0; the library's own "count" mutex
// beside the semaphore (take_semaphore()) tells its next waiter so, which
// takes the count over, so the lock works on within a fraction of a
// second.
//
// The file is opened for reading with every kind of sharing, so that a
// reader's handle never blocks a replace, and a writer closes its own once
// it has read the file (FileLock::done_reading()): a file that is open
// cannot be renamed over under Wine.
#include <mbstring.h>

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <string>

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

namespace {
// The message of the step of making the lock that failed last in this
// thread, or null.
thread_local const char* t_failed_step = nullptr;

// A step's failure, as a lock failure (never taken for the file's).
Err step_failed(const char* message) noexcept {
  t_failed_step = message;
  (void)last_err();  // (for last_error_text())
  return Err::io;
}
}  // namespace

// The steps of the semaphore's making, each with its own message in the
// error log: the descriptor's memory, its initialisation, its null access
// list, the semaphore.
Err open_lock(std::string_view path, Handle& out) {
  t_failed_step = nullptr;
  struct LocalMemory {
    HLOCAL p = sys::local_alloc(SECURITY_DESCRIPTOR_MIN_LENGTH);
    ~LocalMemory() {
      if (p != nullptr) ::LocalFree(p);
    }
  } memory;
  if (memory.p == nullptr) return step_failed("LocalAlloc error!");
  auto* sd = static_cast<PSECURITY_DESCRIPTOR>(memory.p);
  if (!sys::init_descriptor(sd)) return step_failed("InitializeSecurityDescriptor error!");
  if (!sys::null_dacl(sd)) return step_failed("SetSecurityDescriptorDacl error!");
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = sd;
  sa.bInheritHandle = FALSE;
  const std::string name = lock_name(path);
  out = Handle(sys::create_semaphore(&sa, kInitialCount, kMaximumCount, name.c_str()));
  return out.valid() ? Err::ok : step_failed("CreateSemaphore error!");
}

namespace {

// The locks this thread holds: a thread that holds one never waits for a
// store's lock again (see held_by_this_thread()).
thread_local int t_held = 0;

// A waiter that cannot have the semaphore and "count" at once looks at
// "count" this often for a holder that ended holding it.
constexpr std::chrono::milliseconds kDeadHolderLook{200};

}  // namespace

std::string count_mutex_name(std::string_view path) { return "QORCfgApi.count:" + lock_name(path); }

namespace {

// The library's "count" mutex of the lock of `path`, with the semaphore's
// null access list; empty when it cannot be made (a name too long for the
// system): the semaphore alone serves then.
Handle open_count(std::string_view path) {
  SECURITY_DESCRIPTOR sd;
  if (!::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE))
    return Handle();
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = &sd;
  const std::string name = count_mutex_name(path);
  if (name.size() >= MAX_PATH) return Handle();
  return Handle(::CreateMutexA(&sa, FALSE, name.c_str()));
}

// Milliseconds left until `deadline`, for a wait of the system (the
// system's time-out may end a little early: the caller waits again for
// what is left).
DWORD millis_until(std::chrono::steady_clock::time_point deadline) noexcept {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<DWORD>(std::max<long long>(0, left.count()));
}

// Waits for `h` until `deadline`: WAIT_OBJECT_0, WAIT_TIMEOUT once the whole
// bound went by, or WAIT_FAILED.
DWORD wait_until(HANDLE h, std::chrono::steady_clock::time_point deadline) noexcept {
  for (;;) {
    const DWORD wait = millis_until(deadline);
    const DWORD got = ::WaitForSingleObject(h, wait);
    if (got != WAIT_TIMEOUT || wait == 0) return got;
  }
}

// Whether a wait for all of two handles had them all: some systems tell an
// abandoned mutex among them by its index, others by the first.
bool had_all(DWORD got) noexcept {
  return got == WAIT_OBJECT_0 || got == WAIT_ABANDONED_0 || got == WAIT_ABANDONED_0 + 1;
}

}  // namespace

bool held_by_this_thread() noexcept { return t_held > 0; }

}  // namespace win

const char* failed_lock_step() noexcept { return win::t_failed_step; }

namespace {

// The semaphore and the library's "count" mutex beside it, while they are
// being taken: what a failure gives back.
struct Taking {
  // (Closed in the order backwards: "count" before the semaphore.)
  win::Handle sem, count;
  bool counted = false;  // the semaphore's count (and "count") is ours

  // Gives back what is held, "count" before the semaphore, and passes `e`
  // on.
  Err give_back(Err e) noexcept {
    if (counted) {
      if (count.valid()) ::ReleaseMutex(count.get());
      ::ReleaseSemaphore(sem.get(), 1, nullptr);
      counted = false;
    }
    return e;
  }
};

// The semaphore is the lock every copy of the library takes; a holder ended
// by TerminateProcess never gives its count back. So that such a holder
// does not stop everyone after it, this library holds a mutex of its own,
// "count", exactly while it holds the semaphore's count:
//  - both are had in one wait for all of them, so "count" is never had
//    without the count (nor the count without "count");
//  - "count" is given back before the count, so whenever a thread owns
//    "count", it holds a count of the semaphore;
//  - every lock opens the semaphore before "count" and closes "count"
//    before the semaphore, and no handle of "count" is kept between calls.
// A holder that ends holding both leaves "count" abandoned. Its count was
// taken of the semaphore there now: "count" lives only while some process
// has it open, and every process that has it open has the semaphore open
// too, so from the holder's death to the moment a waiter finds "count"
// abandoned, the semaphore always had a handle and stayed the same object
// (had nobody kept "count", it would have gone with the holder, and the
// semaphore too unless someone else held it: a waiter then makes "count"
// afresh and waits as anyone does). The waiter that takes the abandoned
// "count" therefore has the dead holder's count, without a wait on the
// semaphore, and gives it back once, at its own release; one waiter alone
// can take it, since the first to take an abandoned mutex owns it.
//
// The uncontended lock is one wait of timeout 0 for both. When that fails,
// the waiter waits for both in slices of kDeadHolderLook, and after each
// slice looks at "count" without taking it: free and abandoned, its holder
// ended, and the waiter takes it over. A "count" that is free but not
// abandoned is left alone: the semaphore's count is then a peer's, or a
// holder of ours is between giving back "count" and the count, and taking
// "count" then would break the rule that its owner holds a count. (Two
// waiters that find one dead holder's "count" abandoned race to take it;
// the loser takes it, and gives it back at once, only if the winner's whole
// call ended between the loser's look and its take: ended in that moment
// too, the loser would leave "count" abandoned without a count. A third
// process ended in a window of one call, after a death: accepted.) A
// holder ended between giving back "count" and the count leaves the count
// lost with "count" free: nothing tells a waiter, which waits out its
// bound as behind a peer's dead holder. The other order would leave an
// abandoned "count" beside a free count, which a peer may take before a
// waiter of ours takes "count" over: two holders. A wait, never two
// holders.
//
// A peer that knows only the semaphore waits for the count as ever: every
// holder of ours holds one (taken, or a dead holder's taken over), so the
// peer is kept out; and a peer's holder leaves "count" free and never
// abandoned, so our waiters wait for the count until the peer gives it back.
Err take_semaphore(const std::string& path, Taking& t) {
  if (Err e = win::open_lock(path, t.sem); e != Err::ok) return e;
  t.count = win::open_count(path);
  // At most lock_timeout(), and no later than the end of the call's bound.
  const auto deadline = lock_deadline();
  if (!t.count.valid()) {
    const DWORD got = win::wait_until(t.sem.get(), deadline);
    if (got == WAIT_TIMEOUT) return Err::timeout;
    if (got != WAIT_OBJECT_0) return win::last_err();
    t.counted = true;
    return Err::ok;
  }
  const HANDLE both[2] = {t.sem.get(), t.count.get()};
  DWORD got = ::WaitForMultipleObjects(2, both, TRUE, 0);
  bool inherited = false;
  while (got == WAIT_TIMEOUT && !inherited) {
    const DWORD left = win::millis_until(deadline);
    if (left == 0) return Err::timeout;
    const auto slice = static_cast<DWORD>(win::kDeadHolderLook.count());
    got = ::WaitForMultipleObjects(2, both, TRUE, std::min(left, slice));
    if (got != WAIT_TIMEOUT || !win::sys::abandoned(t.count.get())) continue;
    const DWORD claim = ::WaitForSingleObject(t.count.get(), 0);
    inherited = claim == WAIT_ABANDONED;  // the dead holder's count is ours
    // Another waiter took it over first (and has given it back since):
    // "count" is not kept without a count.
    if (claim == WAIT_OBJECT_0) ::ReleaseMutex(t.count.get());
  }
  if (!inherited && !win::had_all(got)) return win::last_err();
  t.counted = true;
  return Err::ok;
}

// Opens the file at `path` for reading, sharing everything, and stamps it.
Err open_stamped(const std::string& path, File& f, FileStamp& stamp) noexcept {
  f = win::own(win::sys::create_file(path.c_str(), GENERIC_READ, win::kShareAll, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS));
  if (!f.valid()) return win::last_err();
  if (Err e = win::quick_stamp(win::handle_of(f), stamp); e != Err::ok) return e;
  return stamp.regular ? Err::ok : Err::not_regular;
}

// What a held lock is made of, once taken: the file, its stamp, and the
// semaphore with "count" (no longer given back by `t`).
struct Parts {
  File file;
  FileStamp stamp;
  FileLock::Native native{};
};
void take_parts(Taking& t, File f, const FileStamp& stamp, Parts& out) noexcept {
  t.counted = false;
  out.file = std::move(f);
  out.stamp = stamp;
  out.native = FileLock::Native{t.sem.release(), t.count.release()};
  ++win::t_held;
}

// The lock of lock_file() (below), into `out`.
Err lock_parts(const std::string& path, Parts& out) {
  Taking t;
  if (Err e = take_semaphore(path, t); e != Err::ok) return e;
  // From here on the count is ours: given back on every failure.
  File f;
  FileStamp stamp;
  Err e = open_stamped(path, f, stamp);
  // A writer ended in the middle of a replace may have left the file under
  // its backup name: the lock's holder puts it back.
  if (e == Err::not_found && win::recover_interrupted_replace(path))
    e = open_stamped(path, f, stamp);
  if (e != Err::ok) return t.give_back(e);
  take_parts(t, std::move(f), stamp, out);
  return Err::ok;
}

}  // namespace

namespace win {

Err with_lock_of(const std::string& path, Err (*step)(const std::string&, Perm), Perm perm) {
  Taking t;
  if (Err e = take_semaphore(path, t); e != Err::ok) return e;
  ++t_held;
  const Err e = step(path, perm);
  --t_held;
  return t.give_back(e);
}

}  // namespace win

Err lock_file(const std::string& path, LockMode mode, FileLock& out) {
  Parts parts;
  if (Err e = lock_parts(path, parts); e != Err::ok) return e;
  out = FileLock();
  out.file_ = std::move(parts.file);
  out.set_native(parts.native);
  out.size_ = parts.stamp.size;
  out.stamp_ = parts.stamp;
  out.shared_ = mode == LockMode::shared;
  return Err::ok;
}

// A reader opens and stamps the file before it takes any lock, and shows
// `look` that stamp: when it suffices, the file is closed again, and neither
// the semaphore nor its mutexes are made or waited for. The lock guards the
// reading of a file's bytes, and a reader that reads none needs it for
// nothing (when a look may say so is the read cache's to tell,
// store/cache.h). Otherwise the semaphore is taken and the file already
// open is read: a writer of the library replaces the file, and the old one
// stays whole, so what is read is what the path named at the open, a moment
// within the call; a writer that rewrites the file in place does so holding
// the semaphore, so once it is held the file is asked again for its size
// and times (the stamp of the read is what the file shows under the lock).
// A file that cannot be opened or stamped without the lock (none at the
// path: a replace may be between its renames, or a writer ended there) is
// locked as lock_file() locks it, whose holder puts back a store left under
// its backup name.
Err lock_file(const std::string& path, FileLock& out, BeforeLock& look) {
  File f;
  FileStamp stamp;
  Parts parts;
  if (open_stamped(path, f, stamp) != Err::ok) {
    if (Err e = lock_parts(path, parts); e != Err::ok) return e;
  } else {
    if (look.suffices(stamp)) return Err::ok;
    Taking t;
    if (Err e = take_semaphore(path, t); e != Err::ok) return e;
    if (Err e = win::refresh_stamp(win::handle_of(f), stamp); e != Err::ok) return t.give_back(e);
    if (!stamp.regular) return t.give_back(Err::not_regular);
    take_parts(t, std::move(f), stamp, parts);
  }
  out = FileLock();
  out.file_ = std::move(parts.file);
  out.set_native(parts.native);
  out.size_ = parts.stamp.size;
  out.stamp_ = parts.stamp;
  out.shared_ = true;
  return Err::ok;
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

namespace {

// Gives back what a held lock holds, "count" before the semaphore's count,
// then closes "count" before the semaphore. The first failure of a release
// or a close is told.
Err let_go(const FileLock::Native& n) noexcept {
  win::Handle sem(n.guard), count(n.count);
  if (!sem.valid()) return Err::io;
  --win::t_held;
  Err e = Err::ok;
  if (count.valid() && !::ReleaseMutex(count.get()) && e == Err::ok) e = win::last_err();
  if (!::ReleaseSemaphore(sem.get(), 1, nullptr) && e == Err::ok) e = win::last_err();
  for (win::Handle* h : {&count, &sem})
    if (!h->close() && e == Err::ok) e = win::last_err();
  return e;
}

}  // namespace

void FileLock::done_reading() noexcept {
  if (shared_ || !file_.valid() || native().guard == nullptr) return;
  (void)file_.close();  // (a handle only read through: nothing of it to report)
  read_done_ = true;
}

void FileLock::drop() noexcept {
  const Native n = native();
  set_native(Native{});
  read_done_ = false;
  if (n.guard != nullptr) (void)let_go(n);
  (void)file_.close();
}

Err FileLock::release() noexcept {
  if ((!file_.valid() && !read_done_) || native().guard == nullptr) return Err::io;
  const Native n = native();
  set_native(Native{});
  read_done_ = false;
  const Err f = file_.close();
  const Err e = let_go(n);
  return e != Err::ok ? e : f;
}

}  // namespace qor::env
