// Thin wrappers over the POSIX calls the platform layer makes, with the fault
// seam used by tests (platform/fault_seam.h): calls fail with a chosen errno
// at a chosen call number (that one call, or every call from it on); in
// production the seam is one relaxed load per call. In the wrappers that
// retry EINTR the seam sits inside the retry loop, so an injected EINTR is
// retried as a real one would be.
#include "platform/posix/syscalls.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/fault_seam.h"
#include "platform/testing.h"

namespace qor::env {
namespace {

// True when this call (named `name`) is one a test asked to fail; sets errno
// then.
bool injected_failure(const char* name) noexcept {
  int e = 0;
  if (!seam::injected(name, e)) return false;
  errno = e;
  return true;
}

}  // namespace

namespace sys {

// A call that is not retried: fails at once when the seam says so.
#define QOR_SEAM(name)                     \
  do {                                     \
    if (injected_failure(name)) return -1; \
  } while (0)

// A call retried on EINTR, with the seam inside the loop.
#define QOR_RETRIED(name, call)                                  \
  do {                                                           \
    decltype(call) r;                                            \
    do r = injected_failure(name) ? decltype(call)(-1) : (call); \
    while (r < 0 && errno == EINTR);                             \
    return r;                                                    \
  } while (0)

int open(const char* path, int flags, mode_t mode) noexcept {
  QOR_RETRIED("open", ::open(path, flags, mode));
}

int openat(int dirfd, const char* path, int flags, mode_t mode) noexcept {
  QOR_RETRIED("openat", ::openat(dirfd, path, flags, mode));
}

int close(int fd) noexcept {
  if (injected_failure("close")) {
    ::close(fd);  // the descriptor is gone either way, as with a real EIO
    return -1;
  }
  return ::close(fd);
}

ssize_t read(int fd, void* buf, size_t n) noexcept { QOR_RETRIED("read", ::read(fd, buf, n)); }

ssize_t write_all(int fd, const void* buf, size_t n) noexcept {
  const char* p = static_cast<const char*>(buf);
  size_t left = n;
  while (left > 0) {
    ssize_t w = injected_failure("write") ? -1 : ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  return static_cast<ssize_t>(n);
}

int fsync(int fd) noexcept { QOR_RETRIED("fsync", ::fsync(fd)); }

int fstat(int fd, struct stat* st) noexcept {
  QOR_SEAM("fstat");
  return ::fstat(fd, st);
}

int fstatfs(int fd, struct statfs* st) noexcept {
  QOR_SEAM("fstatfs");
  return ::fstatfs(fd, st);
}

int stat(const char* path, struct stat* st) noexcept {
  QOR_SEAM("stat");
  return ::stat(path, st);
}

int lstat(const char* path, struct stat* st) noexcept {
  QOR_SEAM("lstat");
  return ::lstat(path, st);
}

int flock(int fd, int op) noexcept { QOR_RETRIED("flock", ::flock(fd, op)); }

int lock_range(int fd, short type, off_t start, off_t len, bool wait) noexcept {
  QOR_SEAM("lock_range");
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = start;
  l.l_len = len;
  int r;
  do r = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &l);
  while (r < 0 && errno == EINTR);
  return r;
}

ssize_t pread(int fd, void* buf, size_t n, off_t at) noexcept {
  QOR_SEAM("pread");
  ssize_t r;
  do r = ::pread(fd, buf, n, at);
  while (r < 0 && errno == EINTR);
  return r;
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) noexcept {
  QOR_SEAM("pwrite");
  ssize_t r;
  do r = ::pwrite(fd, buf, n, at);
  while (r < 0 && errno == EINTR);
  return r;
}

int ftruncate(int fd, off_t length) noexcept { QOR_RETRIED("ftruncate", ::ftruncate(fd, length)); }

int rename(const char* from, const char* to) noexcept {
  QOR_SEAM("rename");
  return ::rename(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  QOR_SEAM("renameat");
  return ::renameat(from_dir, from, to_dir, to);
}

int unlink(const char* path) noexcept {
  QOR_SEAM("unlink");
  return ::unlink(path);
}

int unlinkat(int dirfd, const char* path, int flags) noexcept {
  QOR_SEAM("unlinkat");
  return ::unlinkat(dirfd, path, flags);
}

int mkdir(const char* path, mode_t mode) noexcept {
  QOR_SEAM("mkdir");
  return ::mkdir(path, mode);
}

int fchmod(int fd, mode_t mode) noexcept {
  QOR_SEAM("fchmod");
  return ::fchmod(fd, mode);
}

int fchown(int fd, uid_t uid, gid_t gid) noexcept {
  QOR_SEAM("fchown");
  return ::fchown(fd, uid, gid);
}

int fcntl(int fd, int cmd, int arg) noexcept { QOR_RETRIED("fcntl", ::fcntl(fd, cmd, arg)); }

ssize_t getdents64(int dirfd, void* buf, size_t n) noexcept {
  QOR_SEAM("getdents64");
  return ::getdents64(dirfd, buf, n);
}

ssize_t getrandom(void* buf, size_t n) noexcept {
  QOR_RETRIED("getrandom", ::getrandom(buf, n, 0));
}

char* realpath(const char* path) noexcept {
  if (injected_failure("realpath")) return nullptr;
  return ::realpath(path, nullptr);
}

int pipe2(int fds[2], int flags) noexcept {
  QOR_SEAM("pipe2");
  return ::pipe2(fds, flags);
}

int inotify_init1(int flags) noexcept {
  QOR_SEAM("inotify_init1");
  return ::inotify_init1(flags);
}

int inotify_add_watch(int fd, const char* path, unsigned mask) noexcept {
  QOR_SEAM("inotify_add_watch");
  return ::inotify_add_watch(fd, path, mask);
}

ssize_t inotify_read(int fd, void* buf, size_t n) noexcept {
  QOR_RETRIED("inotify_read", ::read(fd, buf, n));
}

int epoll_create1(int flags) noexcept {
  QOR_SEAM("epoll_create1");
  return ::epoll_create1(flags);
}

int epoll_ctl(int ep, int op, int fd, struct epoll_event* ev) noexcept {
  QOR_SEAM("epoll_ctl");
  return ::epoll_ctl(ep, op, fd, ev);
}

int epoll_wait(int ep, struct epoll_event* events, int max, int timeout_ms) noexcept {
  QOR_RETRIED("epoll_wait", ::epoll_wait(ep, events, max, timeout_ms));
}

void* map_shared(int fd, size_t len) noexcept {
  if (injected_failure("mmap")) return nullptr;
  void* at = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return at == MAP_FAILED ? nullptr : at;
}

int unmap(void* at, size_t len) noexcept {
  QOR_SEAM("munmap");
  return ::munmap(at, len);
}

// (Shared futexes: the word lies in a file's page that other processes map.)
int futex_wait(unsigned* word, unsigned seen, const struct timespec* timeout) noexcept {
  QOR_SEAM("futex");
  return static_cast<int>(::syscall(SYS_futex, word, FUTEX_WAIT, seen, timeout, nullptr, 0));
}

// FUTEX_WAKE_OP on one word: the kernel sets it (as the operation on its
// second address) and wakes the waiters on its first, up to `woken`.
int futex_set(unsigned* word, unsigned value, bool wake) noexcept {
  QOR_SEAM("futex");
  const int woken = wake ? INT_MAX : 0;
  return static_cast<int>(::syscall(SYS_futex, word, FUTEX_WAKE_OP, woken, nullptr, word,
                                    FUTEX_OP(FUTEX_OP_SET, value, FUTEX_OP_CMP_EQ, 0)));
}

#undef QOR_RETRIED
#undef QOR_SEAM

}  // namespace sys
}  // namespace qor::env
