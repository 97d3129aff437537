// Files on POSIX: the error mapping, the file handle owner, the reads,
// creation without truncation, and the atomic replace that every writer of a
// shared file (the store, the settings hive, restore) goes through.
//
// Atomic replace: the new text is written to a temporary file created with
// O_CREAT|O_EXCL|O_NOFOLLOW under an unpredictable name in the target's own
// directory, given the target's mode, owner and group, fsync'ed, renamed over
// the target, and the directory is fsync'ed. A reader sees the old file or the
// new one; a crash leaves one of them whole. Temporary names are
// ".<file name>.tmp-<random hex>", so the next writer holding the file's lock
// can find and remove those that a killed writer left behind.
//
// Rewrite in place: for a holder of the exclusive lock who allows it, a file
// whose directory refuses the temporary file or the rename (the caller may
// write the file, not the directory), and a file with more than one hard
// link (a rename would leave the other names on the old text), are written
// through the file itself: one pwrite from offset 0, ftruncate, fsync. The
// inode, and with it every name, mode and owner, stays; readers under the
// lock wait for the whole write, but a crash during it can leave a partial
// file.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

#include "platform/clock_seam.h"
#include "platform/env.h"
#include "platform/posix/posix_internal.h"
#include "platform/posix/syscalls.h"
#include "platform/read_growing.h"

namespace qor::env {

namespace {
// The native error last mapped on this thread, for last_error_text().
thread_local int t_last_errno = 0;
// Not an errno: a caller's target that is a symbolic link the library will
// not follow (see caller_link_ok()).
constexpr int kRefusedLink = -1;
}  // namespace

Err err_from_errno(int e) noexcept {
  if (e != 0) t_last_errno = e;
  switch (e) {
    case 0:
      return Err::ok;
    case kRefusedLink:
      return Err::access;
    case ENOENT:
    case ENOTDIR:
      return Err::not_found;
    case EACCES:
    case EPERM:
    case EROFS:
      return Err::access;
    case EEXIST:
      return Err::exists;
    case EISDIR:
      return Err::not_regular;
    case ENOSPC:
    case EDQUOT:
      return Err::no_space;
    case ETIMEDOUT:
    case EWOULDBLOCK:
      return Err::timeout;
    default:
      return Err::io;
  }
}

Err last_error_kind() noexcept {
  return t_last_errno == 0 ? Err::ok : err_from_errno(t_last_errno);
}

std::string last_error_text() {
  if (t_last_errno == 0) return {};
  if (t_last_errno == kRefusedLink)
    return "a symbolic link of another user, or one that leads to no file, is never "
           "written through";
  char buf[256] = {};
  // The GNU strerror_r returns its text, which need not be in `buf`.
  return ::strerror_r(t_last_errno, buf, sizeof buf);
}

// The file a path names: a symbolic link is followed to its target, so that
// replacing it replaces the target and keeps the link. false when that cannot
// be told (the path cannot be examined, or a link leads nowhere): replacing
// the path itself then could put a plain file in place of the link.
bool resolve_target(const std::string& path, std::string& out, struct stat* st_out, bool* known) {
  struct stat st {};
  if (known != nullptr) *known = false;
  if (sys::lstat(path.c_str(), &st) != 0) {
    out = path;
    return errno == ENOENT;
  }
  if (!S_ISLNK(st.st_mode)) {
    out = path;
    // What lstat told of a plain file is what stat would tell.
    if (st_out != nullptr) *st_out = st;
    if (known != nullptr) *known = true;
    return true;
  }
  std::unique_ptr<char, decltype(&std::free)> real(sys::realpath(path.c_str()), &std::free);
  if (!real) return false;
  out = real.get();
  return true;
}

namespace {

Err last_err() noexcept { return err_from_errno(errno); }

// Files written on a caller's behalf (a backup, an exported data file, a
// key file) go to a path the caller names, often in a directory others may
// write (/tmp). A symbolic link there may have been planted by another user
// to make the caller, who may be root, overwrite a file of its choosing; the
// library resolves a link itself (to replace its target by rename), so the
// kernel's protected-symlink rule, which guards only open(), would not stop
// it. The same rule holds here, for every directory: a link at the final
// component is followed only when it is the caller's own (the effective
// user's) and leads to an existing file; any other link is refused, and
// nothing is written or removed.
bool caller_link_ok(const std::string& path, const struct stat& link) noexcept {
  struct stat target {};
  return link.st_uid == ::geteuid() && sys::stat(path.c_str(), &target) == 0;
}

// Err::access (and the reason for last_error_text()) for a refused link.
Err refused_link() noexcept { return err_from_errno(kRefusedLink); }

// Keeps the failing step's error for last_error_text() and gives `r`.
Replace replace_failure(Replace r) noexcept {
  (void)last_err();
  return r;
}

std::string temp_prefix(const std::string& target) {
  std::string prefix(1, '.');
  prefix.append(base_name(target)).append(".tmp-");
  return prefix;
}

// 16 hex digits nobody else can predict: eight fresh bytes from the
// system's random source for every name, so that no name, however many were
// seen, tells anything of another (std::random_device, which reads the same
// source another way, when getrandom() is not there). Creation is O_EXCL and
// retried, so a collision costs only another try. Empty when no random
// source answers.
std::string random_suffix() {
  std::uint64_t v = 0;
  if (sys::getrandom(&v, sizeof v) != static_cast<ssize_t>(sizeof v)) {
    try {
      std::random_device source;
      v = (static_cast<std::uint64_t>(source()) << 32) ^ source();
    } catch (const std::exception&) {
      return {};
    }
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (valid()) sys::close(fd_of(*this));
    handle_ = o.release();
  }
  return *this;
}

File::~File() {
  if (valid()) sys::close(fd_of(*this));
}

Err File::close() noexcept {
  if (!valid()) return Err::ok;
  int r = sys::close(static_cast<int>(release()));
  return r == 0 ? Err::ok : last_err();
}

namespace {

std::int64_t ns_of(const timespec& t) noexcept {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
}

std::int64_t clock_ns(clockid_t clock) noexcept {
  timespec t{};
  ::clock_gettime(clock, &t);
  return ns_of(t);
}

}  // namespace

FileStamp stamp_of(const struct stat& st) noexcept {
  FileStamp s;
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.mode = static_cast<unsigned>(st.st_mode);
  s.regular = S_ISREG(st.st_mode);
  s.open_to_others = (st.st_mode & (S_IROTH | S_IWOTH)) != 0;
  s.owner_id = st.st_uid;
  s.group_id = st.st_gid;
  s.links = static_cast<std::uint64_t>(st.st_nlink);
  s.modified_ns = ns_of(st.st_mtim);
  s.changed_ns = ns_of(st.st_ctim);
  return s;
}

Owner owner_of(const FileStamp& stamp) noexcept {
  if (stamp.owner_id == 0) return Owner::administrator;
  return stamp.owner_id == ::geteuid() ? Owner::this_user : Owner::other_user;
}

// While a test's hand-moved clock exists, every clock reads it.
std::int64_t wall_clock_ns() noexcept {
  std::int64_t wall = 0, monotonic = 0;
  return seam::manual_now(wall, monotonic) ? wall : clock_ns(CLOCK_REALTIME);
}

std::int64_t monotonic_ns() noexcept {
  std::int64_t wall = 0, monotonic = 0;
  return seam::manual_now(wall, monotonic) ? monotonic : clock_ns(CLOCK_MONOTONIC);
}

std::int64_t wall_clock_coarse_ns() noexcept {
  std::int64_t wall = 0, monotonic = 0;
  return seam::manual_now(wall, monotonic) ? wall : clock_ns(CLOCK_REALTIME_COARSE);
}

std::int64_t monotonic_coarse_ns() noexcept {
  std::int64_t wall = 0, monotonic = 0;
  return seam::manual_now(wall, monotonic) ? monotonic : clock_ns(CLOCK_MONOTONIC_COARSE);
}

bool stamp_file(const std::string& path, FileStamp& out) noexcept {
  struct stat st {};
  if (sys::stat(path.c_str(), &st) != 0) return false;
  out = stamp_of(st);
  return true;
}

bool directory_open_to_others(const std::string& path) noexcept {
  struct stat st {};
  try {
    if (sys::stat(parent_path(path).c_str(), &st) != 0) return true;
  } catch (...) {
    return true;
  }
  return !S_ISDIR(st.st_mode) || (st.st_mode & S_IWOTH) != 0;
}

Kind kind_of(const std::string& path) noexcept {
  struct stat st {};
  // A loop of symbolic links names no file, but something is there, and
  // nothing may be created in its place.
  if (sys::stat(path.c_str(), &st) != 0) return errno == ELOOP ? Kind::other : Kind::missing;
  if (S_ISREG(st.st_mode)) return Kind::regular;
  if (S_ISDIR(st.st_mode)) return Kind::directory;
  return Kind::other;
}

std::optional<std::uint64_t> file_size(const std::string& path) noexcept {
  struct stat st {};
  if (sys::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

namespace {

// Opens the regular file at `path` for reading without waiting; `st` is
// what the descriptor shows of it, told to the caller as options ask.
Err open_regular(const std::string& path, const ReadOptions& options, File& f,
                 struct stat& st) noexcept {
  f = file_of(sys::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (options.opened != nullptr) *options.opened = f.valid();
  if (!f.valid()) return last_err();
  if (sys::fstat(fd_of(f), &st) != 0) return last_err();
  if (options.stamp != nullptr) *options.stamp = stamp_of(st);
  return S_ISREG(st.st_mode) ? Err::ok : Err::not_regular;
}

// Reads from `fd` into `buf` until `capacity` bytes came or the file ends.
Err read_up_to(int fd, char* buf, std::size_t capacity, std::size_t& got) noexcept {
  got = 0;
  while (got < capacity) {
    const ssize_t n = sys::read(fd, buf + got, capacity - got);
    if (n < 0) return last_err();
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return Err::ok;
}

}  // namespace

Err read_file(const std::string& path, std::string& out, const ReadOptions& options) {
  out.clear();
  File f;
  struct stat st {};
  if (Err e = open_regular(path, options, f, st); e != Err::ok) return e;
  return read_growing(out, static_cast<std::uint64_t>(st.st_size), options.limit,
                      [&](char* buf, std::size_t want, std::size_t& got) {
                        return read_up_to(fd_of(f), buf, want, got);
                      });
}

Err read_file(const std::string& path, std::span<unsigned char> into, std::size_t& got,
              const ReadOptions& options) noexcept {
  got = 0;
  File f;
  struct stat st {};
  if (Err e = open_regular(path, options, f, st); e != Err::ok) return e;
  return read_up_to(fd_of(f), reinterpret_cast<char*>(into.data()),
                    std::min(into.size(), options.limit), got);
}

Err create_if_missing(const std::string& path, Perm perm) noexcept {
  File f = file_of(
      sys::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode_of(perm)));
  if (f.valid()) return f.close();
  if (errno == EEXIST) return Err::ok;  // someone else made it first: use it
  return last_err();
}

Err write_new_file(const std::string& path, std::string_view text, bool& opened, bool sync) {
  constexpr int kFlags = O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY;
  File f = file_of(sys::open(path.c_str(), kFlags | O_CREAT | O_NOFOLLOW, mode_of(Perm::standard)));
  if (!f.valid() && errno == ELOOP) {
    // A symbolic link: written through only when it is the caller's own and
    // leads to a file that is there (never created through it).
    struct stat link {};
    if (sys::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode) ||
        !caller_link_ok(path, link)) {
      opened = false;
      return refused_link();
    }
    f = file_of(sys::open(path.c_str(), kFlags));
  }
  opened = f.valid();
  if (!opened) return last_err();
  if (sys::write_all(fd_of(f), text.data(), text.size()) < 0 || (sync && sys::fsync(fd_of(f)) != 0))
    return last_err();
  return f.close();
}

File open_for_append(const std::string& path) noexcept {
  // Opened without blocking, so that a FIFO planted at the path cannot hold
  // the caller; then only a regular file of one link is taken (a hard link
  // planted there would send the records into another file).
  File f = file_of(sys::open(
      path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
      0640));
  if (!f.valid()) return f;
  struct stat st {};
  if (sys::fstat(fd_of(f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return File();
  const int flags = sys::fcntl(fd_of(f), F_GETFL);
  if (flags < 0 || sys::fcntl(fd_of(f), F_SETFL, flags & ~O_NONBLOCK) != 0) return File();
  return f;
}

Err write_all(const File& file, std::string_view text) noexcept {
  return sys::write_all(fd_of(file), text.data(), text.size()) < 0 ? last_err() : Err::ok;
}

Err make_directory(const std::string& path) noexcept {
  return sys::mkdir(path.c_str(), 0777) == 0 ? Err::ok : last_err();
}

Err remove_file(const std::string& path) noexcept {
  return sys::unlink(path.c_str()) == 0 ? Err::ok : last_err();
}

bool foreign_link(const std::string& path) noexcept {
  struct stat link {};
  if (sys::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return false;
  if (link.st_uid == ::geteuid()) return false;
  (void)refused_link();
  return true;
}

namespace {

// The most a directory entry takes in a getdents64() buffer: its header, a
// name of NAME_MAX bytes and its NUL, rounded up to 8.
constexpr std::size_t kLongestEntry =
    (offsetof(struct dirent64, d_name) + NAME_MAX + 1 + 7) / 8 * 8;

// The least a read of a directory gives before its end: local file systems
// fill the whole buffer, and one that answers a piece at a time (FUSE)
// fills pieces of a page.
constexpr std::size_t kDirectoryPiece = 4096;

// Removes, through the directory descriptor `dfd`, every entry whose name
// begins with `prefix`. A read that leaves room for the longest entry in a
// piece has reached the directory's end, so a directory of a few dozen
// names (the store's) takes one read, not a second that finds nothing.
void remove_with_prefix(int dfd, const std::string& prefix) noexcept {
  alignas(8) char buf[8192];
  for (;;) {
    ssize_t n = sys::getdents64(dfd, buf, sizeof buf);
    if (n <= 0) return;
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + off);
      if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
        (void)sys::unlinkat(dfd, e->d_name, 0);
      off += e->d_reclen;
    }
    if (static_cast<std::size_t>(n) + kLongestEntry <= kDirectoryPiece) return;
  }
}

}  // namespace

namespace {

// Whether `e` is the directory refusing the new file: no right to create
// names there, or a directory on a read-only mount (a store mounted into it
// from elsewhere may still be writable).
bool creation_refused(int e) noexcept { return e == EACCES || e == EPERM || e == EROFS; }

// Whether `e` is the directory refusing the rename over the target: no
// right to replace it (a sticky directory, the target another user's), or
// a target that is a mount point of its own.
bool rename_refused(int e) noexcept { return e == EACCES || e == EPERM || e == EBUSY; }

// Writes `text` over the start of `fd` with one pwrite (more only after a
// short write); `written` tells how many bytes went.
bool write_from_start(int fd, std::string_view text, std::size_t& written) noexcept {
  written = 0;
  while (written < text.size()) {
    const ssize_t n =
        sys::pwrite(fd, text.data() + written, text.size() - written, static_cast<off_t>(written));
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// Rewrites the regular file `target`, which `old` tells of and whose
// exclusive lock the caller holds, in place with `text`: the old bytes
// read, the new ones written from the start in one write, the file cut to
// their length where it was longer, and flushed. When the new bytes cannot
// all be written, the old ones are put back (as far as the system lets).
Replace rewrite_in_place(const std::string& target, const struct stat& old, std::string_view text) {
  File f =
      file_of(sys::open(target.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!f.valid()) return replace_failure(Replace::cannot_create);
  const int fd = fd_of(f);
  struct stat st {};
  if (sys::fstat(fd, &st) != 0) return replace_failure(Replace::cannot_create);
  if (!S_ISREG(st.st_mode) || st.st_dev != old.st_dev || st.st_ino != old.st_ino) {
    // Another file than the one examined (the lock keeps the library's
    // writers out; a program without it moved a file there).
    errno = ESTALE;
    return replace_failure(Replace::cannot_create);
  }
  std::string before;
  if (read_growing(before, static_cast<std::uint64_t>(st.st_size),
                   std::numeric_limits<std::size_t>::max(),
                   [&](char* buf, std::size_t want, std::size_t& got) {
                     return read_up_to(fd, buf, want, got);
                   }) != Err::ok)
    return replace_failure(Replace::failed);
  std::size_t written = 0;
  const bool shorter = text.size() < before.size();
  if (write_from_start(fd, text, written) &&
      (!shorter || sys::ftruncate(fd, static_cast<off_t>(text.size())) == 0)) {
    // The new text is in place: from here on a failure is one of durability.
    if (sys::fsync(fd) != 0) return replace_failure(Replace::not_durable);
    return f.close() == Err::ok ? Replace::done : Replace::not_durable;
  }
  const int why = errno;
  std::size_t put_back = 0;
  if (written > 0 && write_from_start(fd, before, put_back) &&
      sys::ftruncate(fd, static_cast<off_t>(before.size())) == 0)
    (void)sys::fsync(fd);
  errno = why;
  return replace_failure(Replace::failed);
}

// What `stamp` tells of a file, as stat() tells it.
struct stat stat_of(const FileStamp& stamp) noexcept {
  struct stat st {};
  st.st_dev = static_cast<dev_t>(stamp.device);
  st.st_ino = static_cast<ino_t>(stamp.inode);
  st.st_size = static_cast<off_t>(stamp.size);
  st.st_mode = static_cast<mode_t>(stamp.mode);
  st.st_uid = static_cast<uid_t>(stamp.owner_id);
  st.st_gid = static_cast<gid_t>(stamp.group_id);
  st.st_nlink = static_cast<nlink_t>(stamp.links);
  return st;
}

Replace replace_with(const std::string& path, std::string_view text, Perm perm, bool holding_lock,
                     bool for_caller, const FileStamp* no_wider_than, const FileStamp* locked,
                     File* sync_later, InPlace* in_place) {
  std::string target;
  struct stat old {};
  bool known = false;
  if (locked != nullptr && holding_lock && !for_caller) {
    // The lock's look after it was taken: the path names the locked file
    // itself, which no writer of the library replaces while it is held.
    target = path;
    old = stat_of(*locked);
    known = true;
  } else if (for_caller) {
    // The rename replaces the final component it is given and never follows
    // it, so a link planted after this look is replaced itself, not
    // followed.
    struct stat link {};
    if (sys::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) &&
        !caller_link_ok(path, link)) {
      (void)refused_link();
      return Replace::cannot_create;
    }
  }
  if (!known && !resolve_target(path, target, &old, &known))
    return replace_failure(Replace::cannot_create);
  const bool existed = known || sys::stat(target.c_str(), &old) == 0;
  // A target that cannot be examined must not lose its mode and owner.
  if (!existed && errno != ENOENT) return replace_failure(Replace::cannot_create);
  // Where the caller allows it, a file the directory does not let be
  // replaced, or one of several names, is rewritten in place.
  if (in_place != nullptr) *in_place = InPlace::no;
  const bool may_rewrite = in_place != nullptr && holding_lock && existed && S_ISREG(old.st_mode);
  const auto rewrite = [&](InPlace why) {
    const Replace r = rewrite_in_place(target, old, text);
    if (r == Replace::done || r == Replace::not_durable) *in_place = why;
    return r;
  };
  // One descriptor of the directory serves the clean-up, the temporary file,
  // the rename and the directory's sync.
  File dir = file_of(sys::open(parent_path(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    if (may_rewrite && creation_refused(errno)) return rewrite(InPlace::directory_refuses);
    return replace_failure(Replace::cannot_create);
  }
  const int dfd = fd_of(dir);
  const std::string base = base_name(target);
  const std::string prefix = temp_prefix(target);
  if (holding_lock) remove_with_prefix(dfd, prefix);
  if (may_rewrite && old.st_nlink > 1) return rewrite(InPlace::second_name);

  std::string temp;
  File f;
  for (int attempt = 0; attempt < 8 && !f.valid(); ++attempt) {
    const std::string suffix = random_suffix();
    if (suffix.empty()) return Replace::cannot_create;
    temp = prefix + suffix;
    f = file_of(sys::openat(dfd, temp.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                            existed ? 0600 : mode_of(perm)));
    if (!f.valid() && errno != EEXIST) {
      if (may_rewrite && creation_refused(errno)) return rewrite(InPlace::directory_refuses);
      return replace_failure(Replace::cannot_create);
    }
  }
  if (!f.valid()) return Replace::cannot_create;
  const int fd = fd_of(f);

  bool ok = sys::write_all(fd, text.data(), text.size()) >= 0;
  if (ok && no_wider_than != nullptr) {
    // A copy: no wider than the file it copies, nor than the target was.
    mode_t mode = static_cast<mode_t>(no_wider_than->mode & 0777);
    mode &= existed ? static_cast<mode_t>(old.st_mode & 0777) : mode_of(perm);
    ok = sys::fchmod(fd, mode) == 0;
  } else if (ok && existed) {
    ok = sys::fchmod(fd, old.st_mode & 07777) == 0;
  }
  if (ok && existed) {
    // Owner and group are kept where the process may set them, each on its
    // own: a member of the file's group who is not its owner may still give
    // the new file that group.
    if (ok && sys::fchown(fd, old.st_uid, old.st_gid) != 0) {
      ok = errno == EPERM;
      if (ok && sys::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) ok = errno == EPERM;
      if (ok && sys::fchown(fd, old.st_uid, static_cast<gid_t>(-1)) != 0) ok = errno == EPERM;
    }
  }
  ok = ok && sys::fsync(fd) == 0;
  ok = (f.close() == Err::ok) && ok;
  const bool renamed = ok && sys::renameat(dfd, temp.c_str(), dfd, base.c_str()) == 0;
  if (!renamed) {
    // A directory that lets a name be made but not the target be replaced
    // (sticky, the target another user's; a target mounted there) refuses
    // the rename.
    const bool in_place_instead = ok && may_rewrite && rename_refused(errno);
    (void)last_err();
    (void)sys::unlinkat(dfd, temp.c_str(), 0);
    return in_place_instead ? rewrite(InPlace::directory_refuses) : Replace::failed;
  }
  if (sync_later != nullptr) {
    *sync_later = std::move(dir);
    return Replace::done;
  }
  if (sys::fsync(dfd) != 0) return replace_failure(Replace::not_durable);
  return dir.close() == Err::ok ? Replace::done : Replace::not_durable;
}

}  // namespace

Replace replace_file(const std::string& path, std::string_view text,
                     const ReplaceOptions& options) {
  // (A copy's permissions are narrowed by the mode its stamp tells; the path
  // it was read from is for platforms whose stamps do not hold them.)
  return replace_with(path, text, options.perm, options.holding_lock, options.for_caller,
                      options.no_wider_than, options.locked,
                      options.sync_later != nullptr ? &options.sync_later->dir_ : nullptr,
                      options.in_place);
}

Replace PendingSync::finish() noexcept {
  if (!dir_.valid()) return Replace::done;
  const bool synced = sys::fsync(fd_of(dir_)) == 0;
  if (!synced) (void)last_err();  // kept for last_error_text()
  const bool closed = dir_.close() == Err::ok;
  return synced && closed ? Replace::done : Replace::not_durable;
}

}  // namespace qor::env
