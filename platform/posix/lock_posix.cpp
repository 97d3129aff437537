// Cross-process locks on POSIX: the timed flock() of a file.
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
// Writers replace the file by rename (see fs_posix.cpp), or, where the
// directory or the file's other names rule that out, and in copies of the
// library that truncate and write, rewrite it in place, always holding the
// exclusive lock. A waiter may therefore get the lock of a file that has
// just been replaced; after each acquisition the descriptor is compared
// (device and inode) with what the path names now, and on a mismatch the
// lock is dropped and taken again on the new file. Once the check passes the
// file cannot be replaced or written while we hold the lock, since every
// writer holds the exclusive lock first. A shared lock had at once skips the
// comparison: the file it holds was the path's when it was opened, moments
// before, so reading it gives what a reader at that moment would have got.
// Its size and stamp are asked once the lock is held (fstat() after the
// flock()): a write in place may have lengthened the file between the open
// and the lock, and a reader that read as far as the size seen at the open
// would miss the end.
//
// A reader that looks before it locks (lock_file() with a BeforeLock whose
// look may suffice) is shown the stamp of the file it opened, taken by
// fstat() before any lock,
// and takes no lock at all when the look says it suffices; it then reads no
// byte of the file. The lock guards the reading of a file's bytes, and a
// reader that reads none needs it for nothing. When a look may say so, and
// why the get is then still right, is the read cache's to tell
// (store/cache.h).
//
// The lock needs no lock file, so a reader needs no write access to the
// directory, and nothing can be planted in a shared directory (the writers'
// queue is a file beside the store, but only writers use it). Every
// descriptor is O_CLOEXEC, so a program started by a holder never inherits
// the lock; a child forked without exec does share the descriptors, and so
// the open file description and its lock: a lock only its close would let go
// of would stay held for as long as such a child lives. Every lock, a
// reader's as a writer's, is therefore let go by an explicit unlock before
// its descriptor is closed, and no fork handler is needed for it.
// posix_spawn() and vfork() children only exec (closing every descriptor)
// or exit.
//
// Writers in turn (LockMode::in_turn) first take their place in the file's
// writers' queue (turn_queue.cpp), then the flock() as any writer does; the
// place is left once the lock is let go, before the descriptor's close. A
// reader that finds the lock held takes a place too, and leaves it as soon
// as it holds its shared lock: a get waits for the writers ahead of it, not
// for every writer that comes after.
//
// Waiting: a free lock is taken at once with LOCK_NB. A busy one is waited
// for in a blocking flock() on a helper thread, under the bound of
// lock_deadline() (timed_wait.cpp).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "platform/posix/posix_internal.h"
#include "platform/posix/syscalls.h"

namespace qor::env {
namespace {

bool same_file(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Waits until `fd` is locked with `op` (LOCK_SH or LOCK_EX) or `deadline`
// passes, as wait_on_helper().
Err wait_for_lock(File& fd, int op, std::chrono::steady_clock::time_point deadline) {
  return wait_on_helper(fd,
                        {[op](int raw) { return sys::flock(raw, op); },
                         [](int raw) { (void)sys::flock(raw, LOCK_UN); }},
                        deadline);
}

// What a lock taken hands to its FileLock.
struct Held {
  File file;
  Place turn;
  std::uint64_t size = 0;
  FileStamp stamp;
  bool direct = false;  // the path itself named the file at the look after the lock
};

// lock_file(), and for a reader with a `look`, the look at the first file
// opened before it is locked (`skipped` tells that it sufficed).
Err take_lock(const std::string& path, LockMode mode, Held& out, BeforeLock* look, bool& skipped) {
  skipped = false;
  // The bound runs from the first moment the lock was busy, and ends no
  // later than the bound of the whole call.
  LazyDeadline bound;
  const int op = mode == LockMode::shared ? LOCK_SH : LOCK_EX;
  Turn turn;  // a writer's place in the queue, or a waiting reader's
  bool reader_queued = false;
  if (mode == LockMode::in_turn)
    if (Err e = take_turn(path, bound, turn.place); e != Err::ok) return e;
  for (;;) {
    File fd = file_of(sys::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) return err_from_errno(errno);
    struct stat held {};
    if (look != nullptr && !look->may_suffice()) look = nullptr;
    if (look != nullptr) {
      // Asked once, of the file the path named at the open.
      if (sys::fstat(fd_of(fd), &held) != 0) return err_from_errno(errno);
      if (!S_ISREG(held.st_mode)) return Err::not_regular;
      if (look->suffices(stamp_of(held))) {
        skipped = true;
        return Err::ok;
      }
      look = nullptr;
    }
    const bool at_once = sys::flock(fd_of(fd), op | LOCK_NB) == 0;
    if (!at_once) {
      if (errno != EWOULDBLOCK) return err_from_errno(errno);
      // A reader that finds a writer at work queues behind the writers
      // that asked before it (turn_queue.cpp), so that writers who ask
      // after it cannot keep it waiting. It keeps its place while it tries
      // again on a file that replaced the one it waited for (the writers
      // behind it wait, so the new file is free), and leaves the queue
      // once it holds the shared lock of the path's file.
      bool free_now = false;
      if (mode == LockMode::shared && !reader_queued) {
        reader_queued = true;
        if (Err e = take_turn(path, bound, turn.place, Queuer::reader); e != Err::ok) return e;
        free_now = turn.place.file.valid() && sys::flock(fd_of(fd), op | LOCK_NB) == 0;
      }
      if (!free_now)
        if (Err e = wait_for_lock(fd, op, bound()); e != Err::ok) return e;
    }
    // The file's size and stamp are asked with the lock held: a writer in
    // place (which holds the exclusive lock) may have changed them since
    // the open, and a reader that read as far as an older size would miss
    // the end of a file that grew.
    if (sys::fstat(fd_of(fd), &held) != 0) {
      const Err e = err_from_errno(errno);
      (void)sys::flock(fd_of(fd), LOCK_UN);
      return e;
    }
    if (!S_ISREG(held.st_mode)) {
      (void)sys::flock(fd_of(fd), LOCK_UN);
      return Err::not_regular;
    }
    if (at_once && mode == LockMode::shared) {
      // Had at once: the file opened was the path's a moment ago, within
      // this call, and whoever replaces it holds the exclusive lock, so it
      // is still the one a reader is after. It may read it without looking
      // at the path again.
      out.file = std::move(fd);
      out.size = static_cast<std::uint64_t>(held.st_size);
      out.stamp = stamp_of(held);
      return Err::ok;
    }
    // The look at the path: the path itself, and only where it is a
    // symbolic link what it leads to (a writer's replace then takes a
    // look that found the path itself for its own).
    struct stat now {};
    bool found = sys::lstat(path.c_str(), &now) == 0;
    const bool link = found && S_ISLNK(now.st_mode);
    if (link) found = sys::stat(path.c_str(), &now) == 0;
    if (found && same_file(held, now)) {
      out.direct = !link;
      out.file = std::move(fd);
      if (mode == LockMode::shared)
        leave_turn(turn.place);
      else
        out.turn = std::move(turn.place);
      out.size = static_cast<std::uint64_t>(now.st_size);
      out.stamp = stamp_of(now);
      return Err::ok;
    }
    // Replaced (or removed) while we waited: try again on what is there now.
    // The old file's lock is let go first, not merely closed: a child forked
    // meanwhile shares the descriptor and would keep it held.
    (void)sys::flock(fd_of(fd), LOCK_UN);
    if (std::chrono::steady_clock::now() >= bound()) return Err::timeout;
  }
}

}  // namespace

Err lock_file(const std::string& path, LockMode mode, FileLock& out) {
  Held h;
  bool skipped = false;
  const Err e = take_lock(path, mode, h, nullptr, skipped);
  if (e != Err::ok) return e;
  out = FileLock();
  out.file_ = std::move(h.file);
  if (h.turn.file.valid())
    out.set_native(FileLock::Native{true, static_cast<int>(h.turn.file.release()), h.turn.ticket});
  out.size_ = h.size;
  out.stamp_ = h.stamp;
  out.shared_ = mode == LockMode::shared;
  out.direct_ = h.direct;
  return e;
}

Err lock_file(const std::string& path, FileLock& out, BeforeLock& look) {
  Held h;
  bool skipped = false;
  const Err e = take_lock(path, LockMode::shared, h, &look, skipped);
  if (e != Err::ok || skipped) return e;
  out = FileLock();
  out.file_ = std::move(h.file);
  out.size_ = h.size;
  out.stamp_ = h.stamp;
  out.shared_ = true;
  return e;
}

namespace {

// Leaves the queue of `lock`'s native part, if it holds a place in one.
void leave_queue(FileLock::Native n) noexcept {
  if (!n.queued) return;
  Place place{file_of(n.turn), n.ticket};
  leave_turn(place);
}

}  // namespace

Err FileLock::release() noexcept {
  if (!file_.valid()) return Err::io;
  const bool ok = sys::flock(fd_of(file_), LOCK_UN) == 0;
  const Err e = ok ? Err::ok : err_from_errno(errno);
  // The next writer in the queue goes on before the close: closing the last
  // descriptor of a file that a writer has just replaced frees its blocks,
  // which takes a while and need not keep anyone waiting.
  leave_queue(native());
  set_native(Native{});
  const Err c = file_.close();
  return e != Err::ok ? e : c;
}

Err FileLock::read(std::span<char> into, std::size_t& got) const noexcept {
  got = 0;
  while (got < into.size()) {
    ssize_t n = sys::read(fd_of(file_), into.data() + got, into.size() - got);
    if (n < 0) return err_from_errno(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return Err::ok;
}

// The lock is the handle's own: it stays open.
void FileLock::done_reading() noexcept {}

void FileLock::drop() noexcept {
  // Let go of as in release(), without reporting.
  if (file_.valid()) (void)release();
  leave_queue(native());
  set_native(Native{});
}

}  // namespace qor::env
