// Cross-process locks on POSIX.
//
// The locking model
// -----------------
// What the lock means: whoever holds the exclusive lock of a file is the only
// one reading or changing it; holders of the shared lock only read it. Every
// thread and process that uses the same file takes the same lock, whichever
// path (a symbolic link, "./x" against "x") names it, because the lock's
// identity is the file itself.
//
// How: flock(2) on a descriptor of the file itself (FileLock's handle; its
// second handle, the lock's own object on other systems, stays empty here).
// flock locks belong to the open file description, not to the process, so
//  - two threads of one process each open their own descriptor and exclude
//    each other like two processes do;
//  - closing some other descriptor of the same file (the trap of fcntl locks,
//    which any close() in the process drops) does not release ours;
//  - a holder that dies, even by SIGKILL, releases the lock at once, because
//    the kernel closes its descriptors.
// Writers never change the file in place: they replace it by rename (see
// fs_posix.cpp). A waiter may therefore get the lock of a file that has just
// been replaced; after each acquisition the descriptor is compared (device
// and inode) with what the path names now, and on a mismatch the lock is
// dropped and taken again on the new file. Once the check passes the file
// cannot be replaced while we hold the lock, since every replacer holds the
// exclusive lock first. A shared lock had at once skips the comparison: the
// file it holds was the path's when it was opened, moments before, and it
// stays whole (a replacer never writes into it), so reading it gives what a
// reader at that moment would have got.
//
// A reader that looks before it locks (lock_file() with a BeforeLock: a get
// whose table the read cache may keep) is shown the stamp of the file it
// opened, taken by fstat() before any lock, and takes no lock at all when
// the look suffices; it then reads no byte of the file. Why that is safe:
//  - The lock guards the reading of a file's bytes; a reader that reads none
//    needs it for nothing. Shared locks are a permission to read together,
//    not a duty of every get.
//  - The look suffices only when the stamp (device, inode, size, modification
//    and change times in nanoseconds) equals that of a table parsed earlier,
//    and a table is kept only when both of its file's times were older than
//    the clock by the file system's granularity when that parse began. Any
//    change to the file's bytes since then, by any program, in place or not,
//    with its lock or without, sets the change time to the clock's now,
//    which no program can set back (touch -r sets the modification time and
//    so changes the change time again), so it shows as another stamp; the
//    kept table is what the file held when the parse began and still holds
//    at the fstat(). A write under way shows too: the kernel updates the
//    times before it copies the data in.
//  - The get takes effect at the open: the file opened was the one the path
//    named at that instant, within the call, and held then what the table
//    holds. Our writers never change a file in place; they make a new one and
//    rename it over the path, and a set returns only after its rename. So a
//    get begun after a set returned opens the set's file (or a later one), is
//    shown its new stamp and never returns the old value; a get that opened
//    the old file just before a rename was concurrent with that set and may
//    give either value, as a locked get may. A writer that holds the
//    exclusive lock while it rewrites the file in place changes its stamp
//    with its first write: a get that looks earlier sees the file as before
//    the change began, one that looks later falls back to the lock and waits.
//  - On a mismatch the look is not asked again and the get locks and reads as
//    any reader does; a platform or file system whose stamps cannot be
//    trusted never keeps a table, so its gets always lock (the cache's rules
//    in store/cache.h).
//  - No lock held means nothing to leave behind at a fork, nor for a child
//    to keep held.
//
// The lock needs no lock file, so a reader needs no write access to the
// directory, and nothing can be planted in a shared directory (the writers'
// queue below is a file beside the store, but only writers use it). Every
// descriptor is O_CLOEXEC, so a program started by a holder never inherits
// the lock; a child forked without exec does share the descriptors, and so
// the open file description and its lock: a lock only its close would let go
// of would stay held for as long as such a child lives. Writers' locks are
// therefore let go by an explicit unlock before the close; readers' locks
// had at once are let go by the close alone, one system call less on every
// get, under the fork gate below.
//
// The fork gate: a reader's lock is let go by the close alone only when no
// child can share its descriptor. Such a reader notes the process's count of
// forks before its open and enters the gate (a count of readers in it)
// before it takes the lock, unless a fork is under way (then it takes the
// lock as writers do); when it lets go, it unlocks first after all if the
// count moved since its open (a child forked before it entered has the
// descriptor), and leaves the gate only after the close. fork()'s prepare
// step counts the fork, closes the gate and waits until the readers in it
// are out: each is only a lock call, a read, perhaps a file system query and
// a close away from leaving (no wait, and no lock of the library's taken in
// between), so a fork waits microseconds; the count moves again once the
// fork is done. A fork that waited a second for the gate in vain (a fork
// from a signal handler on a thread inside it) goes on: its readers find the
// count moved and unlock. posix_spawn() and vfork() run no fork handlers,
// but their child only execs (closing every descriptor) or exits, so its
// copy is gone within moments.
//
// Writers in turn (LockMode::in_turn, what the store's writers ask for):
// flock() wakes every waiter when the lock is let go and lets any of them,
// or a newcomer, win, so a writer can lose many rounds in a row. Writers
// that ask in turn therefore first queue, first come first served, in the
// file's writers' queue, ".<name>.turn" beside the file (beside the file a
// symbolic link names, so every spelling finds the same queue), and only the
// writer at the head of the queue takes the flock() (where it meets only
// readers and writers that do not queue). The queue is a ticket counter and
// one byte per ticket, held with fcntl OFD locks, which belong to the open
// file description as flock() locks do (so threads queue like processes, and
// a close elsewhere in the process drops nothing): each writer locks its
// ticket's byte and waits in a blocking lock of the byte before it, so it is
// woken alone, when the writer before it is done or dead. A writer killed
// anywhere in the queue releases its byte with its descriptors: the writer
// behind it goes on at once. The queue orders writers and guards nothing:
// the flock() on the file still does, so a writer that cannot use the queue
// (the directory does not let it create the file, the file there is not a
// regular file of one name, it may not write it, a call fails) simply takes
// the flock() without it. The queue's file is opened with O_NOFOLLOW and
// O_CLOEXEC and never created for readers, who do not queue; a new one gets
// the permission bits, owner and group of the file it queues for (as far as
// the process may set them), so that every writer of the file may queue. It
// stays beside the file (8 bytes of counter; the bytes above are only ever
// locked, never written). Every wait in it is a blocking lock call on a
// helper thread, as below, under the same bound as the flock() itself.
//
// Forks: every place in the queue, like a writer's flock(), is let go with an
// explicit unlock before its descriptor is closed, so a child forked while a
// thread of the parent holds one (and so shares the open file description)
// never keeps it held once the parent is done; a wait that was under way on
// a helper thread at the fork goes on in the parent only, and the child,
// which has no such thread, queues afresh on a descriptor of its own.
//
// Waiting: a free lock is taken at once with LOCK_NB. A busy one is waited
// for in a blocking flock(), so the kernel wakes the waiter the moment the
// holder lets go (a sleeping poll would let a process that releases and at
// once asks again keep the lock for itself, starving the others). flock()
// has no time-out, so the blocking call runs on a short-lived helper thread
// while the caller waits on a condition variable for at most the rest of
// lock_timeout(), 60 seconds. A caller that gives up leaves the descriptor to
// the helper, which unlocks and closes it once its flock() returns. The
// caller sleeps throughout; nothing spins. A helper may thus outlive the call
// (by up to the other holder's hold), so the shared library is linked with
// -z nodelete: a dlclose() meanwhile never unmaps the code it runs.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/env.h"
#include "platform/posix/syscalls.h"
#include "platform/testing.h"

namespace qor::env {
namespace {

bool same_file(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A blocking lock call handed to a helper thread.
struct PendingLock {
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  bool abandoned = false;
  int error = 0;
};

// Waits until `take(fd)` (a blocking lock call on `fd`, 0 or -1 and errno)
// returns or `deadline` passes. On a time-out the descriptor is released to
// the helper thread, which undoes what `take` got (`undo(fd)`) and closes
// it, and `fd` is left empty.
template <class Take, class Undo>
Err wait_on_helper(File& fd, Take take, Undo undo, std::chrono::steady_clock::time_point deadline) {
  auto pending = std::make_shared<PendingLock>();
  const int raw = fd_of(fd);
  try {
    std::thread([pending, raw, take, undo] {
      int r = take(raw);
      int e = r == 0 ? 0 : errno;
      std::unique_lock<std::mutex> hold(pending->m);
      if (pending->abandoned) {
        hold.unlock();
        if (r == 0) undo(raw);
        (void)sys::close(raw);
        return;
      }
      pending->finished = true;
      pending->error = e;
      // Woken after the unlock, the caller does not wait again for the
      // mutex on its way out.
      hold.unlock();
      pending->cv.notify_one();
    }).detach();
  } catch (const std::system_error&) {
    return Err::io;  // no thread to wait with
  }
  std::unique_lock<std::mutex> hold(pending->m);
  if (!pending->cv.wait_until(hold, deadline, [&] { return pending->finished; })) {
    pending->abandoned = true;
    (void)fd.release();  // the helper closes it
    return Err::timeout;
  }
  return pending->error == 0 ? Err::ok : err_from_errno(pending->error);
}

// Waits until `fd` is locked with `op` (LOCK_SH or LOCK_EX) or `deadline`
// passes, as wait_on_helper().
Err wait_for_lock(File& fd, int op, std::chrono::steady_clock::time_point deadline) {
  return wait_on_helper(
      fd, [op](int raw) { return sys::flock(raw, op); },
      [](int raw) { (void)sys::flock(raw, LOCK_UN); }, deadline);
}

// The writers' queue of a file, a file of its own beside it. Its first
// eight bytes count the tickets handed out; ticket t's holder keeps a write
// lock of the open file description (fcntl OFD locks, owned like flock()
// locks by the open file, not the process) on byte kSlots + t. A writer
// takes a ticket under a short lock of the counter, locks its own byte
// before it lets the counter go, and then waits, in a blocking lock of its
// predecessor's byte, for that writer to finish. Each waiter thus waits on
// exactly one other writer and is woken alone, in the order the tickets were
// handed out; a holder that dies releases its byte with its descriptors.
constexpr off_t kSlots = 8;
constexpr std::uint64_t kSlotCount = std::uint64_t{1} << 40;

off_t slot_of(std::uint64_t ticket) noexcept {
  return kSlots + static_cast<off_t>(ticket % kSlotCount);
}

// Opens the writers' queue of the file `path` names, ".<name>.turn" beside
// it (beside the file a symbolic link names, so that every spelling of the
// file finds the same queue), making it when it is missing. A new queue gets
// the file's permission bits, and its owner and group where the process may
// set them, so that whoever may write the file may queue. The open never
// follows a link nor waits (a FIFO planted there is refused after the open).
File open_queue(const std::string& path) {
  std::string target;
  struct stat file {};
  bool known = false;
  if (!resolve_target(path, target, &file, &known)) return File();
  std::string name(1, '.');
  name.append(base_name(target)).append(".turn");
  const std::string queue = join_path(parent_path(target), name);
  const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  for (int attempt = 0; attempt < 2; ++attempt) {
    File q = file_of(sys::open(queue.c_str(), flags));
    if (q.valid() || errno != ENOENT) return q;
    if (!known && sys::stat(target.c_str(), &file) != 0) return File();
    known = true;
    const mode_t mode = file.st_mode & 0666;
    q = file_of(sys::open(queue.c_str(), flags | O_CREAT | O_EXCL, mode));
    if (!q.valid()) {
      if (errno == EEXIST) continue;  // another writer made it first: use it
      return q;
    }
    // The mode as the file has it, whatever the umask took away.
    (void)sys::fchmod(fd_of(q), mode);
    if (sys::fchown(fd_of(q), file.st_uid, file.st_gid) != 0)
      (void)sys::fchown(fd_of(q), static_cast<uid_t>(-1), file.st_gid);
    return q;
  }
  return File();
}

// Lets go of a place in a queue: unlocked first, since a child forked
// meanwhile may share the open file and would keep it locked past the close.
void leave(File& place) noexcept {
  if (!place.valid()) return;
  (void)sys::lock_range(fd_of(place), F_UNLCK, 0, 0, false);
  (void)place.close();
}

// A place in a queue that is left when it goes out of scope.
struct Place {
  File file;
  Place() = default;
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() { leave(file); }
};

bool busy(int e) noexcept { return e == EAGAIN || e == EACCES; }

// Locks the range of the queue `q` at `start`, waiting for it until
// `deadline()`. Err::io when the lock cannot be taken at all.
template <class Deadline>
Err lock_slot(const File& q, off_t start, off_t len, Deadline& deadline) {
  if (sys::lock_range(fd_of(q), F_WRLCK, start, len, false) == 0) return Err::ok;
  if (!busy(errno)) return Err::io;
  // The wait runs on a second descriptor of the same open file, which the
  // helper may keep when the caller gives up.
  File w = file_of(sys::fcntl(fd_of(q), F_DUPFD_CLOEXEC, 0));
  if (!w.valid()) return Err::io;
  const Err e = wait_on_helper(
      w, [start, len](int raw) { return sys::lock_range(raw, F_WRLCK, start, len, true); },
      [start, len](int raw) { (void)sys::lock_range(raw, F_UNLCK, start, len, false); },
      deadline());
  return e == Err::ok || e == Err::timeout ? e : Err::io;
}

// Takes the writer's place in the queue of `path`: on return `place` holds
// it, and every writer that asked before is done. An empty `place` when the
// queue cannot be kept (the directory cannot take its file, something else
// is there, a system call failed): the writer then goes without it.
// Err::timeout when `deadline()` passed first.
template <class Deadline>
Err take_turn(const std::string& path, Deadline& deadline, File& place) {
  Place q;
  q.file = open_queue(path);
  if (!q.file.valid()) return Err::ok;
  const int fd = fd_of(q.file);
  // Only a regular file of one name: a link planted there to another file
  // would have its first bytes counted over.
  struct stat st {};
  if (sys::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return Err::ok;
  if (Err e = lock_slot(q.file, 0, kSlots, deadline); e != Err::ok)
    return e == Err::timeout ? e : Err::ok;
  std::uint64_t ticket = 0;
  if (sys::pread(fd, &ticket, sizeof ticket, 0) != static_cast<ssize_t>(sizeof ticket))
    ticket = 0;  // a new queue
  const std::uint64_t next = ticket + 1;
  const bool queued = sys::pwrite(fd, &next, sizeof next, 0) == static_cast<ssize_t>(sizeof next) &&
                      sys::lock_range(fd, F_WRLCK, slot_of(ticket), 1, false) == 0;
  (void)sys::lock_range(fd, F_UNLCK, 0, kSlots, false);
  if (!queued) return Err::ok;
  // The byte before, once had, stays locked with ours: nobody else waits on
  // it, and leaving the queue lets go of every byte in one call.
  if (ticket > 0)
    if (lock_slot(q.file, slot_of(ticket - 1), 1, deadline) == Err::timeout) return Err::timeout;
  place = std::move(q.file);
  return Err::ok;
}

}  // namespace

namespace {

// The fork gate (the locking model above). Every operation is sequentially
// consistent: a reader counts itself in, then looks whether the gate is
// closed; a fork closes it, then looks whether readers are in; at least one
// of the two sees the other.
class ForkGate {
 public:
  static ForkGate& instance() {
    static ForkGate gate;
    return gate;
  }

  // The count of forks, read before the reader's open and again before it
  // lets go.
  [[nodiscard]] std::uint64_t forks() const noexcept { return forks_.load(); }

  // Whether a reader may take a lock that its close lets go of (no fork is
  // under way). When true, leave() once the descriptor is closed.
  [[nodiscard]] bool enter() noexcept {
    readers_.fetch_add(1);
    if (!closed_.load()) return true;
    leave();
    return false;
  }
  void leave() noexcept { readers_.fetch_sub(1); }

 private:
  ForkGate() {
    ::pthread_atfork([] { instance().prepare(); }, [] { instance().after_fork(); },
                     [] { instance().in_child(); });
  }

  void prepare() noexcept {
    forks_.fetch_add(1);
    closed_.store(true);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (readers_.load() != 0 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::yield();
  }
  void after_fork() noexcept {
    forks_.fetch_add(1);
    closed_.store(false);
  }
  void in_child() noexcept {
    readers_.store(0);  // the readers were other threads, which the child has not
    after_fork();
  }

  std::atomic<std::uint64_t> forks_{0};
  std::atomic<long> readers_{0};
  std::atomic<bool> closed_{false};
};

// What a lock taken hands to its FileLock.
struct Held {
  File file, turn;
  std::uint64_t size = 0;
  FileStamp stamp;
  bool by_close = false;
  std::uint64_t forks_seen = 0;
};

// lock_file(), and for a reader with a `look`, the look at the first file
// opened before it is locked (`skipped` tells that it sufficed).
Err take_lock(const std::string& path, LockMode mode, Held& out, BeforeLock* look, bool& skipped) {
  skipped = false;
  using clock = std::chrono::steady_clock;
  // The bound runs from the first moment the lock was busy (a lock had at
  // once needs no clock), and ends no later than the bound of the whole call.
  std::optional<clock::time_point> deadline;
  auto bound = [&] {
    if (!deadline) deadline = lock_deadline();
    return *deadline;
  };
  const int op = mode == LockMode::shared ? LOCK_SH : LOCK_EX;
  Place turn;
  if (mode == LockMode::in_turn)
    if (Err e = take_turn(path, bound, turn.file); e != Err::ok) return e;
  ForkGate& gate = ForkGate::instance();
  for (;;) {
    const std::uint64_t forks = gate.forks();
    File fd = file_of(sys::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) return err_from_errno(errno);
    struct stat held {};
    if (sys::fstat(fd_of(fd), &held) != 0) return err_from_errno(errno);
    if (!S_ISREG(held.st_mode)) return Err::not_regular;
    if (look != nullptr) {
      // Asked once, of the file the path named at the open.
      if (look->suffices(stamp_of(held))) {
        skipped = true;
        return Err::ok;
      }
      look = nullptr;
    }
    const bool by_close = mode == LockMode::shared && gate.enter();
    if (sys::flock(fd_of(fd), op | LOCK_NB) == 0) {
      if (mode == LockMode::shared) {
        // Had at once: the file opened was the path's a moment ago, within
        // this call, and whoever replaces it holds the exclusive lock, so it
        // has stayed whole. A reader may read it without looking again.
        out.file = std::move(fd);
        out.size = static_cast<std::uint64_t>(held.st_size);
        out.stamp = stamp_of(held);
        out.by_close = by_close;
        out.forks_seen = forks;
        return Err::ok;
      }
    } else {
      if (by_close) gate.leave();
      if (errno != EWOULDBLOCK) return err_from_errno(errno);
      if (Err e = wait_for_lock(fd, op, bound()); e != Err::ok) return e;
    }
    struct stat now {};
    if (sys::stat(path.c_str(), &now) == 0 && same_file(held, now)) {
      out.file = std::move(fd);
      out.turn = std::move(turn.file);
      out.size = static_cast<std::uint64_t>(now.st_size);
      out.stamp = stamp_of(now);
      return Err::ok;
    }
    // Replaced (or removed) while we waited: try again on what is there now.
    // The old file's lock is let go first, not merely closed: a child forked
    // meanwhile shares the descriptor and would keep it held.
    (void)sys::flock(fd_of(fd), LOCK_UN);
    if (clock::now() >= bound()) return Err::timeout;
  }
}

}  // namespace

Err lock_file(const std::string& path, LockMode mode, FileLock& out) {
  Held h;
  bool skipped = false;
  const Err e = take_lock(path, mode, h, nullptr, skipped);
  if (e != Err::ok) return e;
  out.file_ = std::move(h.file);
  out.turn_ = std::move(h.turn);
  out.size_ = h.size;
  out.stamp_ = h.stamp;
  out.shared_ = mode == LockMode::shared;
  out.by_close_ = h.by_close;
  out.forks_seen_ = h.forks_seen;
  return e;
}

Err lock_file(const std::string& path, FileLock& out, BeforeLock& look) {
  Held h;
  bool skipped = false;
  const Err e = take_lock(path, LockMode::shared, h, &look, skipped);
  if (e != Err::ok || skipped) return e;
  out.file_ = std::move(h.file);
  out.size_ = h.size;
  out.stamp_ = h.stamp;
  out.shared_ = true;
  out.by_close_ = h.by_close;
  out.forks_seen_ = h.forks_seen;
  return e;
}

namespace {

// Lets go of the lock on `file` and closes it: a reader's lock taken through
// the fork gate by the close alone (unless a fork came since the open, which
// the count of forks shows), every other one by an unlock first. The
// unlock's failure is reported before the close's.
Err unlock_and_close(File& file, bool by_close, std::uint64_t forks_seen) noexcept {
  ForkGate& gate = ForkGate::instance();
  Err e = Err::ok;
  if (!by_close || gate.forks() != forks_seen)
    if (sys::flock(fd_of(file), LOCK_UN) != 0) e = err_from_errno(errno);
  const Err c = file.close();
  if (by_close) gate.leave();
  return e != Err::ok ? e : c;
}

}  // namespace

Err FileLock::release() noexcept {
  if (!file_.valid()) return Err::io;
  const bool by_close = std::exchange(by_close_, false);
  if (by_close) return unlock_and_close(file_, true, forks_seen_);
  bool ok = sys::flock(fd_of(file_), LOCK_UN) == 0;
  Err e = ok ? Err::ok : err_from_errno(errno);
  // The next writer in the queue goes on before the close: closing the last
  // descriptor of a file that a writer has just replaced frees its blocks,
  // which takes a while and need not keep anyone waiting.
  leave(turn_);
  Err c = file_.close();
  return e != Err::ok ? e : c;
}

Err FileLock::read_into(char* buf, std::size_t capacity, std::size_t& got) const noexcept {
  got = 0;
  while (got < capacity) {
    ssize_t n = sys::read(fd_of(file_), buf + got, capacity - got);
    if (n < 0) return err_from_errno(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return Err::ok;
}

namespace {

// File systems whose times this machine's kernel sets on every change made
// through it (local ones), with how coarse their times are. Anything else
// (NFS, SMB, FUSE, cluster file systems, what is not listed) is not trusted.
struct LocalFs {
  unsigned long magic;
  std::int64_t granularity_ns;
};
constexpr std::int64_t kFine = 20'000'000;  // the kernel's coarse clock, with room
constexpr LocalFs kLocalFs[] = {
    {0xEF53, kFine},              // ext2, ext3, ext4
    {0x58465342, kFine},          // xfs
    {0x9123683E, kFine},          // btrfs
    {0x01021994, kFine},          // tmpfs
    {0x794C7630, kFine},          // overlayfs
    {0xF2F52010, kFine},          // f2fs
    {0x2FC12FC1, kFine},          // zfs
    {0x3153464A, kFine},          // jfs
    {0x52654973, kFine},          // reiserfs
    {0xCA451A4E, kFine},          // bcachefs
    {0x7366746E, kFine},          // ntfs3
    {0x482B, 1'000'000'000},      // hfs+: whole seconds
    {0x4D44, 2'000'000'000},      // vfat: two seconds
    {0x2011BAB0, 2'000'000'000},  // exfat
};

}  // namespace

StampTrust stamp_trust(const FileLock& lock) noexcept {
  StampTrust t;
  struct statfs fs {};
  if (!lock.held() || sys::fstatfs(fd_of(lock.file()), &fs) != 0) return t;
  const auto magic = static_cast<unsigned long>(fs.f_type) & 0xFFFFFFFFul;
  for (const LocalFs& l : kLocalFs) {
    if (l.magic != magic) continue;
    t.reliable = true;
    t.granularity_ns = l.granularity_ns;
    // A change time on a whole second hints at a file system (or an
    // ext2/3 inode too small for fine times) that keeps whole seconds.
    if (lock.stamp().changed_ns % 1'000'000'000 == 0)
      t.granularity_ns = std::max<std::int64_t>(t.granularity_ns, 2'000'000'000);
  }
  return t;
}

void FileLock::drop() noexcept {
  // Let go of as in release().
  if (file_.valid()) (void)unlock_and_close(file_, std::exchange(by_close_, false), forks_seen_);
  leave(turn_);
}

}  // namespace qor::env
