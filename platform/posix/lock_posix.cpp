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
// No lock file is needed, so a reader needs no write access to the
// directory, and nothing can be planted in a shared directory. Every
// descriptor is O_CLOEXEC, so a child started by a holder never inherits the
// lock.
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
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/env.h"
#include "platform/posix/syscalls.h"
#include "platform/testing.h"

namespace qor::env {
namespace {

bool same_file(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A blocking flock() handed to a helper thread.
struct PendingLock {
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  bool abandoned = false;
  int error = 0;
};

// Waits until `fd` is locked with `op` (LOCK_SH or LOCK_EX) or `deadline`
// passes. On a time-out the descriptor is released to the helper thread and
// `fd` is left empty.
Err wait_for_lock(File& fd, int op, std::chrono::steady_clock::time_point deadline) {
  auto pending = std::make_shared<PendingLock>();
  const int raw = fd_of(fd);
  try {
    std::thread([pending, raw, op] {
      int r = sys::flock(raw, op);
      int e = r == 0 ? 0 : errno;
      std::unique_lock<std::mutex> hold(pending->m);
      if (pending->abandoned) {
        hold.unlock();
        if (r == 0) (void)sys::flock(raw, LOCK_UN);
        (void)sys::close(raw);
        return;
      }
      pending->finished = true;
      pending->error = e;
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

}  // namespace

Err lock_file(const std::string& path, LockMode mode, FileLock& out) {
  using clock = std::chrono::steady_clock;
  // The bound runs from the first moment the lock was busy (a lock had at
  // once needs no clock), and ends no later than the bound of the whole call.
  std::optional<clock::time_point> deadline;
  auto bound = [&] {
    if (!deadline) deadline = lock_deadline();
    return *deadline;
  };
  const int op = mode == LockMode::shared ? LOCK_SH : LOCK_EX;
  for (;;) {
    File fd = file_of(sys::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) return err_from_errno(errno);
    struct stat held {};
    if (sys::fstat(fd_of(fd), &held) != 0) return err_from_errno(errno);
    if (!S_ISREG(held.st_mode)) return Err::not_regular;
    if (sys::flock(fd_of(fd), op | LOCK_NB) == 0) {
      if (mode == LockMode::shared) {
        // Had at once: the file opened was the path's a moment ago, within
        // this call, and whoever replaces it holds the exclusive lock, so it
        // has stayed whole. A reader may read it without looking again.
        out.file_ = std::move(fd);
        out.size_ = static_cast<std::uint64_t>(held.st_size);
        out.stamp_ = stamp_of(held);
        return Err::ok;
      }
    } else {
      if (errno != EWOULDBLOCK) return err_from_errno(errno);
      if (Err e = wait_for_lock(fd, op, bound()); e != Err::ok) return e;
    }
    struct stat now {};
    if (sys::stat(path.c_str(), &now) == 0 && same_file(held, now)) {
      out.file_ = std::move(fd);
      out.size_ = static_cast<std::uint64_t>(now.st_size);
      out.stamp_ = stamp_of(now);
      return Err::ok;
    }
    // Replaced (or removed) while we waited: try again on what is there now.
    if (clock::now() >= bound()) return Err::timeout;
  }
}

Err FileLock::release() noexcept {
  if (!file_.valid()) return Err::io;
  bool ok = sys::flock(fd_of(file_), LOCK_UN) == 0;
  Err e = ok ? Err::ok : err_from_errno(errno);
  Err c = file_.close();
  return e != Err::ok ? e : c;
}

// Closing the descriptor is what lets go of a flock() lock.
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

void FileLock::drop() noexcept { (void)file_.close(); }

FileLock::~FileLock() { drop(); }

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    drop();
    file_ = std::move(o.file_);
    guard_ = std::move(o.guard_);
    size_ = o.size_;
    stamp_ = o.stamp_;
  }
  return *this;
}

}  // namespace qor::env
