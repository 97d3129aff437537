// The system calls of the POSIX layer, each behind one thin wrapper so that
// tests can make the n-th call fail (platform/testing.h). Every wrapper
// behaves like the call it wraps: -1 and errno on failure, retried on EINTR
// where the call may be retried.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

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
int stat(const char* path, struct stat* st) noexcept;
int lstat(const char* path, struct stat* st) noexcept;
int flock(int fd, int op) noexcept;
int rename(const char* from, const char* to) noexcept;
int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept;
int unlink(const char* path) noexcept;
int unlinkat(int dirfd, const char* path, int flags) noexcept;
int mkdir(const char* path, mode_t mode) noexcept;
int fchmod(int fd, mode_t mode) noexcept;
int fchown(int fd, uid_t uid, gid_t gid) noexcept;

}  // namespace qor::env::sys
