// How far the stamp of a locked file can be trusted on POSIX: the file
// systems whose times this machine's kernel sets on every change made
// through it, with how coarse their times are (stamp_trust()).
//
// A local file system's times are set by this kernel on every write, from
// its coarse clock, so a change of a file's bytes by any program shows as a
// change of its stamp once the clock has moved on by the file system's
// granularity. Network file systems (NFS, SMB, cluster file systems) take
// their times from a server, which may lag or lead this machine and miss a
// change made elsewhere; FUSE file systems set whatever their process says.
// Neither is trusted, nor is any file system not listed here. A locked
// file's stamp can also be asked again (restamp()), of its descriptor. The answer
// is one fstatfs() of the locked file's descriptor; the read cache asks it
// only of a file old enough to be kept (its rules are in store/cache.h).
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cstdint>

#include "platform/posix/posix_internal.h"
#include "platform/posix/syscalls.h"

namespace qor::env {
namespace {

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

bool restamp(const FileLock& lock, FileStamp& out) noexcept {
  struct stat st {};
  if (!lock.held() || sys::fstat(fd_of(lock.file()), &st) != 0) return false;
  out = stamp_of(st);
  return true;
}

}  // namespace qor::env
