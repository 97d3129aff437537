// The system calls of the POSIX layer, each behind one thin wrapper so that
// tests can make the n-th call fail (platform/testing.h), and the few
// conversions between the seam's types and POSIX ones. Every wrapper
// behaves like the call it wraps: -1 and errno on failure, retried on EINTR
// where the call may be retried.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>

#include <cstddef>
#include <string>

#include "platform/env.h"

namespace qor::env {

// Maps an errno value to an Err (the single mapping point of this layer).
[[nodiscard]] Err err_from_errno(int e) noexcept;

// The descriptor a File holds, and a File owning a descriptor.
[[nodiscard]] inline int fd_of(const File& f) noexcept { return static_cast<int>(f.native()); }
[[nodiscard]] inline File file_of(int fd) noexcept { return File(fd < 0 ? File::kNone : fd); }

// What a stat() result tells as a FileStamp.
[[nodiscard]] FileStamp stamp_of(const struct stat& st) noexcept;

// The mode a new file of `perm` is created with (before the umask).
[[nodiscard]] constexpr mode_t mode_of(Perm perm) noexcept {
  switch (perm) {
    case Perm::owner_writes:
      return 0644;
    case Perm::owner_only:
      return 0600;
    case Perm::standard:
      break;
  }
  return 0666;
}

// The file `path` names, in `out`: a symbolic link is followed to its
// target (so that replacing it replaces the target and keeps the link), any
// other path is itself. When the path is no link, `st_out` (if given) gets
// what lstat told of it and `known` (if given) says so. false when that
// cannot be told: the path cannot be examined, or a link leads nowhere.
[[nodiscard]] bool resolve_target(const std::string& path, std::string& out,
                                  struct stat* st_out = nullptr, bool* known = nullptr);

}  // namespace qor::env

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

}  // namespace qor::env::sys
