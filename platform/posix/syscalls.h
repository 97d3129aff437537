// The system calls of the POSIX layer, each behind one thin wrapper so that
// tests can make the n-th call fail (platform/testing.h). Every wrapper
// behaves like the call it wraps: -1 and errno on failure, retried on EINTR
// where the call may be retried.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>

struct epoll_event;

#include <cstddef>

namespace qor::env::sys {

int open(const char* path, int flags, mode_t mode = 0) noexcept;
int openat(int dirfd, const char* path, int flags, mode_t mode = 0) noexcept;
int close(int fd) noexcept;
ssize_t read(int fd, void* buf, size_t n) noexcept;
// Writes all n bytes (looping over short writes); -1 on failure.
ssize_t write_all(int fd, const void* buf, size_t n) noexcept;
int fsync(int fd) noexcept;
int fstat(int fd, struct stat* st) noexcept;
int fstatfs(int fd, struct statfs* st) noexcept;
int stat(const char* path, struct stat* st) noexcept;
int lstat(const char* path, struct stat* st) noexcept;
int flock(int fd, int op) noexcept;
// A lock of the open file description on `len` bytes at `start` (fcntl
// F_OFD_SETLK or, with `wait`, F_OFD_SETLKW): `type` is F_WRLCK or F_UNLCK.
int lock_range(int fd, short type, off_t start, off_t len, bool wait) noexcept;
ssize_t pread(int fd, void* buf, size_t n, off_t at) noexcept;
ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) noexcept;
int ftruncate(int fd, off_t length) noexcept;
int rename(const char* from, const char* to) noexcept;
int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept;
int unlink(const char* path) noexcept;
int unlinkat(int dirfd, const char* path, int flags) noexcept;
int mkdir(const char* path, mode_t mode) noexcept;
int fchmod(int fd, mode_t mode) noexcept;
int fchown(int fd, uid_t uid, gid_t gid) noexcept;
// fcntl() with an integer argument (F_GETFL, F_SETFL, F_DUPFD_CLOEXEC).
int fcntl(int fd, int cmd, int arg = 0) noexcept;
// Directory entries of `dirfd` from where the last call stopped.
ssize_t getdents64(int dirfd, void* buf, size_t n) noexcept;
// Bytes of the system's random source.
ssize_t getrandom(void* buf, size_t n) noexcept;
// The canonical path of `path`, owned by the caller (free()); nullptr and
// errno on failure.
char* realpath(const char* path) noexcept;
int pipe2(int fds[2], int flags) noexcept;
// The change notification's calls (change_watch.cpp). The read of an
// inotify descriptor is its own wrapper, "inotify_read", so that a test can
// fail it alone.
int inotify_init1(int flags) noexcept;
int inotify_add_watch(int fd, const char* path, unsigned mask) noexcept;
ssize_t inotify_read(int fd, void* buf, size_t n) noexcept;
int epoll_create1(int flags) noexcept;
int epoll_ctl(int ep, int op, int fd, struct epoll_event* ev) noexcept;
int epoll_wait(int ep, struct epoll_event* events, int max, int timeout_ms) noexcept;
// The writers' queue's wake-ups (turn_queue.cpp): a shared mapping of the
// first `len` bytes of `fd` (nullptr and errno on failure), its removal, a
// wait on a word of it while the word holds `seen` (at most `timeout`;
// never retried, so that a caller sees its time pass), and the word set to
// `value` with every waiter on it woken when `wake`. The kernel touches
// the word for both: a page it cannot have (the file cut short meanwhile,
// no room on the disk) fails the call (EFAULT), never raises a signal.
void* map_shared(int fd, size_t len) noexcept;
int unmap(void* at, size_t len) noexcept;
int futex_wait(unsigned* word, unsigned seen, const struct timespec* timeout) noexcept;
int futex_set(unsigned* word, unsigned value, bool wake) noexcept;

}  // namespace qor::env::sys
