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
// (TerminateProcess) leaves the count at 0; the library's own mutexes
// beside the semaphore (take_semaphore()) tell its next waiter so, which
// takes the count over, so the lock works on at once. Of those, the "turn"
// mutex of each store the process locks stays open (KeptTurns).
//
// The file is opened for reading with every kind of sharing, so that a
// reader's handle never blocks a replace, and a writer closes its own once
// it has read the file (FileLock::done_reading()): a file that is open
// cannot be renamed over under Wine.
#include <mbstring.h>

#include <algorithm>
#include <array>
#include <cwchar>
#include <mutex>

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
    HLOCAL p = ::LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH);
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

// A mutex of this library beside the semaphore (prefix + the semaphore's
// name), with the semaphore's null access list; empty when it cannot be made
// (a name too long for the system): the semaphore alone serves then.
Handle open_mutex(const char* prefix, const std::string& name) {
  SECURITY_DESCRIPTOR sd;
  if (!::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE))
    return Handle();
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = &sd;
  const std::string full = prefix + name;
  if (full.size() >= MAX_PATH) return Handle();
  return Handle(::CreateMutexA(&sa, FALSE, full.c_str()));
}

// The "turn" mutexes of the stores this process locks, kept open for the
// life of the process (up to kKept of them; any further one is opened and
// closed by each lock), which saves each lock two calls of the system (under
// Wine, two round trips to its server). Keeping "turn" alive changes what a
// waiter learns from it only in this: it may find "turn" abandoned by a
// holder that ended while no other process had the semaphore open, so that
// the semaphore, and "count" with it, went with that holder. "count" is
// opened after the semaphore and closed before it by every lock, so a
// "count" that is still there (abandoned) proves that the semaphore the
// dead holder took its count of is the one there now; a "count" made
// afresh is not abandoned, and the waiter waits for the semaphore as
// anyone does. The semaphore itself is never kept open (a dead holder's
// count would stay lost for as long as this process runs).
class KeptTurns {
 public:
  // The handle of the "turn" mutex of the lock `name`: one kept here (not
  // to be closed), or when every place is taken, `owned`'s. Null when it
  // cannot be made.
  HANDLE open(const std::string& name, Handle& owned) noexcept {
    try {
      std::lock_guard hold(lock_);
      for (Kept& k : kept_)
        if (k.handle != nullptr && k.name == name) return k.handle;
      for (Kept& k : kept_)
        if (k.handle == nullptr) {
          k.name = name;
          Handle made = open_mutex("QORCfgApi.turn:", name);
          k.handle = made.release();
          return k.handle;
        }
    } catch (...) {
      // (No memory for the name: opened for this lock alone.)
    }
    owned = open_mutex("QORCfgApi.turn:", name);
    return owned.get();
  }

 private:
  static constexpr std::size_t kKept = 8;
  struct Kept {
    std::string name;
    HANDLE handle = nullptr;
  };
  std::mutex lock_;
  std::array<Kept, kKept> kept_;
};

HANDLE open_turn(const std::string& name, Handle& owned) noexcept {
  static KeptTurns kept;
  return kept.open(name, owned);
}

// Waits for `h` until `deadline`: WAIT_OBJECT_0, WAIT_ABANDONED (a mutex
// whose owner ended holding it, now ours), WAIT_TIMEOUT once the whole
// bound went by (the system's time-out may end a little early: the rest is
// waited for), or WAIT_FAILED.
DWORD wait_until(HANDLE h, std::chrono::steady_clock::time_point deadline) noexcept {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const DWORD wait = static_cast<DWORD>(std::max<long long>(0, left.count()));
    const DWORD got = ::WaitForSingleObject(h, wait);
    if (got != WAIT_TIMEOUT || wait == 0) return got;
  }
}

// Waits for all of `handles` at once until `deadline`, as wait_until():
// WAIT_OBJECT_0 (or WAIT_ABANDONED_0 + i, for an abandoned mutex among
// them) once all are had, WAIT_TIMEOUT with none of them had, or
// WAIT_FAILED.
DWORD wait_all_until(const HANDLE (&handles)[2],
                     std::chrono::steady_clock::time_point deadline) noexcept {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const DWORD wait = static_cast<DWORD>(std::max<long long>(0, left.count()));
    const DWORD got = ::WaitForMultipleObjects(2, handles, TRUE, wait);
    if (got != WAIT_TIMEOUT || wait == 0) return got;
  }
}

}  // namespace

bool held_by_this_thread() noexcept { return t_held > 0; }

}  // namespace win

const char* failed_lock_step() noexcept { return win::t_failed_step; }

namespace {

// The semaphore and the library's mutexes beside it, while they are being
// taken: what a failure gives back.
struct Taking {
  // (Closed in the order backwards: "count" before the semaphore.)
  win::Handle sem;
  HANDLE turn = nullptr;  // kept open by KeptTurns, or owned by `own_turn`
  win::Handle own_turn, count;
  bool counted = false;  // the semaphore's count (and "count") is ours

  // Gives back what is held, in the order it was taken backwards, and
  // passes `e` on.
  Err give_back(Err e) noexcept {
    if (counted) {
      if (count.valid()) ::ReleaseMutex(count.get());
      ::ReleaseSemaphore(sem.get(), 1, nullptr);
      counted = false;
    }
    if (turn != nullptr) ::ReleaseMutex(turn);
    turn = nullptr;
    own_turn.reset();
    return e;
  }
};

// The semaphore is the lock every copy of the library takes. This library
// takes two mutexes of its own around it, so that a holder ended by
// TerminateProcess, which never gives the semaphore's count back, does not
// stop everyone after it: "turn" is held from before the semaphore's wait
// to after its release, so the library's own waiters queue on it; "count"
// is held exactly while the semaphore's count is held. A waiter that gets
// "turn" abandoned (its holder ended) asks "count": abandoned too, the dead
// holder had the count, and it is the waiter's now, without a wait on the
// semaphore; free, the dead holder had not got that far, and the waiter
// waits for the semaphore as usual. A peer that knows only the semaphore
// waits for the count as ever, and is waited for.
Err take_semaphore(const std::string& path, Taking& t) {
  using win::Handle;
  if (Err e = win::open_lock(path, t.sem); e != Err::ok) return e;
  const std::string name = win::lock_name(path);
  t.turn = win::open_turn(name, t.own_turn);
  t.count = t.turn != nullptr ? win::open_mutex("QORCfgApi.count:", name) : Handle();
  if (!t.count.valid()) {
    t.turn = nullptr;
    t.own_turn.reset();
  }
  // At most lock_timeout(), and no later than the end of the call's bound.
  const auto deadline = lock_deadline();
  bool inherited = false;
  if (t.turn != nullptr) {
    const DWORD got = win::wait_until(t.turn, deadline);
    if (got == WAIT_TIMEOUT) return Err::timeout;
    if (got != WAIT_OBJECT_0 && got != WAIT_ABANDONED) return win::last_err();
    if (got == WAIT_ABANDONED) {
      const DWORD had = ::WaitForSingleObject(t.count.get(), 0);
      inherited = had == WAIT_ABANDONED;
      if (had == WAIT_OBJECT_0) ::ReleaseMutex(t.count.get());
    }
  }
  if (!inherited) {
    // The count and "count" together, in one wait: "count" is never had
    // without the semaphore's count.
    const DWORD got = t.count.valid() ? win::wait_all_until({t.sem.get(), t.count.get()}, deadline)
                                      : win::wait_until(t.sem.get(), deadline);
    if (got == WAIT_TIMEOUT) return t.give_back(Err::timeout);
    if (got != WAIT_OBJECT_0 && got != WAIT_OBJECT_0 + 1 && got != WAIT_ABANDONED_0 + 1)
      return t.give_back(win::last_err());
  }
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
// semaphore with its mutexes (no longer given back by `t`).
struct Parts {
  File file;
  FileStamp stamp;
  FileLock::Native native{};
};
void take_parts(Taking& t, File f, const FileStamp& stamp, Parts& out) noexcept {
  t.counted = false;
  out.file = std::move(f);
  out.stamp = stamp;
  const bool kept = t.turn != nullptr && !t.own_turn.valid();
  out.native = FileLock::Native{t.sem.release(), t.turn, t.count.release(), kept};
  t.turn = nullptr;
  (void)t.own_turn.release();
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

// Gives back what a held lock holds, in the order it was taken backwards:
// "count", the semaphore, "turn"; then closes them. The first failure of a
// release or a close is told.
Err let_go(const FileLock::Native& n) noexcept {
  win::Handle sem(n.guard), turn(n.turn_kept ? nullptr : n.turn), count(n.count);
  if (!sem.valid()) return Err::io;
  --win::t_held;
  Err e = Err::ok;
  if (count.valid() && !::ReleaseMutex(count.get()) && e == Err::ok) e = win::last_err();
  if (!::ReleaseSemaphore(sem.get(), 1, nullptr) && e == Err::ok) e = win::last_err();
  if (n.turn != nullptr && !::ReleaseMutex(n.turn) && e == Err::ok) e = win::last_err();
  for (win::Handle* h : {&count, &sem, &turn})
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
