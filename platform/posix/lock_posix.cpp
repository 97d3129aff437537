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
// How: flock(2) on a descriptor of the file itself. flock locks belong to the
// open file description, not to the process, so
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
// exclusive lock first.
//
// No lock file is needed, so a reader needs no write access to the
// directory, and nothing can be planted in a shared directory. Every
// descriptor is O_CLOEXEC, so a child started by a holder never inherits the
// lock.
//
// Waiting: flock has no time-out, so a busy lock is retried with LOCK_NB
// after a sleep that grows from 50 microseconds to 1 millisecond: the waiter
// sleeps, never spins, and notices a release within a millisecond. The whole
// wait is bounded by lock_timeout(), 60 seconds.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/env.h"
#include "platform/posix/syscalls.h"
#include "platform/testing.h"

namespace qor::env {
namespace {

constexpr std::chrono::milliseconds kLockBound{60'000};
std::atomic<long long> g_bound_override_ms{0};

bool same_file(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

namespace testing {
void set_lock_timeout(std::chrono::milliseconds bound) noexcept {
  g_bound_override_ms.store(bound.count());
}
}  // namespace testing

std::chrono::milliseconds lock_timeout() noexcept {
  long long o = g_bound_override_ms.load(std::memory_order_relaxed);
  return o > 0 ? std::chrono::milliseconds(o) : kLockBound;
}

Err lock_file(const std::string& path, LockMode mode, FileLock& out) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + lock_timeout();
  const int op = (mode == LockMode::shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    Fd fd(sys::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) return err_from_errno(errno);
    struct stat held {};
    if (sys::fstat(fd.get(), &held) != 0) return err_from_errno(errno);
    if (!S_ISREG(held.st_mode)) return Err::not_regular;
    while (sys::flock(fd.get(), op) != 0) {
      if (errno != EWOULDBLOCK) return err_from_errno(errno);
      if (clock::now() >= deadline) return Err::timeout;
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::microseconds(1000));
    }
    struct stat now {};
    if (sys::stat(path.c_str(), &now) == 0 && same_file(held, now)) {
      out.fd_ = std::move(fd);
      return Err::ok;
    }
    // Replaced (or removed) while we waited: try again on what is there now.
    if (clock::now() >= deadline) return Err::timeout;
  }
}

Err FileLock::release() noexcept {
  if (!fd_.valid()) return Err::io;
  bool ok = sys::flock(fd_.get(), LOCK_UN) == 0;
  Err e = ok ? Err::ok : err_from_errno(errno);
  Err c = fd_.close();
  return e != Err::ok ? e : c;
}

}  // namespace qor::env
