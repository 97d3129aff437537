// The platform seam. Everything above this header is platform-free: the
// store, the codecs, sealing and the lifecycle services reach the operating
// system only through the functions declared here. CMake picks one
// implementation per OS (platform/posix/, platform/win32/).
//
// Failures of the operating system come back as an `Err`, mapped from the
// native error in one place inside each implementation, so callers decide on
// kinds of failure and never look at native error numbers. Files are
// `File` handles and permissions are `Perm`s, never native descriptors or
// mode numbers.
//
// What a port provides (beside the platform-free lock_common.cpp,
// fault_seam.cpp, hive_text.cpp and manual_clock.cpp, which every port
// builds):
//  - paths: is_separator, join_path, parent_path, base_name,
//    is_absolute_path, names_volume, directory_chain;
//  - errors: the mapping of its native errors to Err, last_error_text;
//  - files: File's move, close and destructor, kind_of, file_size, stamp_file,
//    owner_of, directory_open_to_others, read_file (both forms),
//    create_if_missing, write_new_file, open_for_append, write_all,
//    make_directory, remove_file, replace_file and PendingSync::finish;
//  - clocks: wall_clock_ns, monotonic_ns and their coarse forms, each
//    reading a test's ManualClock while one exists (clock_seam.h);
//  - locks: both lock_file forms, FileLock::Native (its own part of a held
//    lock), FileLock::release, read and drop, restamp, stamp_trust;
//  - the change notification (namespace watch), or the answer that there is
//    none (watch::arm() giving no ticket);
//  - the settings hive (namespace hive);
//  - ForkSafeMutex's constructor and ForkSafeSharedMutex, with the fork
//    handlers that keep them (none where there is no fork);
//  - system services: current_directory, library_setting, process_id,
//    free_bytes (asking the tests' override first), local_time, c_number,
//    sleep_for, run_command_file;
//  - per_thread<T>() where thread_local objects are not safe (per_thread.h);
//  - for the tool: console.h and process.h;
//  - every system call through a wrapper that asks the fault seam
//    (fault_seam.h), so that tests can make any of them fail.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qor::env {

// Kinds of operating-system failure the library distinguishes.
enum class Err {
  ok = 0,
  not_found,    // the path or an ancestor does not exist
  not_regular,  // exists but is not a regular file
  access,       // permission denied, read-only file system
  exists,       // exclusive creation found something there
  timeout,      // a bounded wait ran out
  no_space,     // disk or quota full
  io,           // anything else
};

// ---------------------------------------------------------------------------
// Paths. The library's paths are 8-bit strings in the platform's own form;
// these helpers know its separators and roots.

// Whether `c` separates the parts of a path ('/' on POSIX).
[[nodiscard]] bool is_separator(char c) noexcept;

// `dir`, a separator unless `dir` already ends in one, and `name`. (An empty
// `dir` gives the separator and `name`.)
[[nodiscard]] std::string join_path(std::string_view dir, std::string_view name);

// The path of the file `name` in a configured directory `dir`, spelled as
// every copy of the library on the machine spells it: on Windows `dir`,
// "\" and `name`, even when `dir` ends in a separator already (the store's
// lock is named after that spelling); on POSIX join_path().
[[nodiscard]] std::string configured_file_path(std::string_view dir, std::string_view name);

// The path a profile (INI) file named `name` is written at, as the system's
// profile writer places it: on Windows a name with no directory part (no
// separator, no drive) goes to the Windows directory; anything else, and
// every name on POSIX, is taken as it stands.
[[nodiscard]] std::string profile_file_path(std::string_view name);

// The directory part of `path`: "." when it has none, the root for a name
// directly below the root.
[[nodiscard]] std::string parent_path(std::string_view path);

// The last part of `path` (all of it when it has no separator).
[[nodiscard]] std::string base_name(std::string_view path);

// Whether `path` is absolute (on POSIX: it begins with '/').
[[nodiscard]] bool is_absolute_path(std::string_view path) noexcept;

// Whether `path` names the volume that a free-space check measures: on POSIX
// an absolute path, on Windows one whose second character is ':'.
[[nodiscard]] bool names_volume(std::string_view path) noexcept;

// The directories to create, from the top down, so that `dir` exists: each
// prefix of `dir` that ends before a separator (the root itself, and on
// Windows a bare drive, excluded), then `dir` itself unless it ends in a
// separator.
[[nodiscard]] std::vector<std::string> directory_chain(std::string_view dir);

// The system's own words ("Permission denied") for the last native error
// that the calling thread's platform calls met; empty when there was none.
[[nodiscard]] std::string last_error_text();

// The error log's message for the step of making the store's lock that
// failed in this thread's last lock_file() ("CreateSemaphore error!" and the
// like, where the lock is made in steps that can fail on their own), or
// null.
[[nodiscard]] const char* failed_lock_step() noexcept;

// The kind of that same error (Err::ok when there was none), so that a
// caller can tell a permission problem from others without native numbers.
[[nodiscard]] Err last_error_kind() noexcept;

// ---------------------------------------------------------------------------
// Files.

// Who may use a file the library creates, said in the library's terms; each
// platform gives it its own form.
enum class Perm {
  standard,      // what the process's defaults give (POSIX: 0666 less the umask)
  owner_writes,  // all may read, only the owner writes (POSIX: 0644 less the umask)
  owner_only,    // private to its owner (POSIX: 0600)
};

// An open file, owned: closed on destruction. What it holds is the
// platform's own handle (a descriptor on POSIX, a HANDLE on Windows); only
// the platform layer looks inside.
class File {
 public:
  using Native = std::intptr_t;
  static constexpr Native kNone = -1;

  File() = default;
  explicit File(Native handle) noexcept : handle_(handle) {}
  File(File&& o) noexcept : handle_(o.release()) {}
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();
  [[nodiscard]] bool valid() const noexcept { return handle_ != kNone; }
  // Closes now and reports the result of the close.
  [[nodiscard]] Err close() noexcept;
  // For the platform layer: the handle, and giving it up without closing.
  [[nodiscard]] Native native() const noexcept { return handle_; }
  Native release() noexcept {
    Native h = handle_;
    handle_ = kNone;
    return h;
  }

 private:
  Native handle_ = kNone;
};

enum class Kind { missing, regular, directory, other };

// What is at `path` (following symbolic links).
[[nodiscard]] Kind kind_of(const std::string& path) noexcept;

// Size of the file at `path`, or nullopt when it cannot be had.
[[nodiscard]] std::optional<std::uint64_t> file_size(const std::string& path) noexcept;

// What the system tells of a file's identity and last change: enough to see
// that it was replaced, rewritten or given other permissions.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  unsigned mode = 0;             // type and permission bits as the system gives them
  bool regular = false;          // a regular file
  bool open_to_others = false;   // users other than the owner and the group may read or write it
  std::uint64_t owner_id = 0;    // the owner as the system numbers users (POSIX)
  std::uint64_t group_id = 0;    // its group, numbered so (POSIX)
  std::uint64_t links = 0;       // its names (hard links; POSIX)
  std::int64_t modified_ns = 0;  // wall-clock times
  std::int64_t changed_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// Who owns the file of `stamp`: the administrator (root), the process's own
// (effective) user, or another. Asked of the system each time (on POSIX one
// call), since a process may change its user; taking a stamp asks nothing.
enum class Owner { administrator, this_user, other_user };
[[nodiscard]] Owner owner_of(const FileStamp& stamp) noexcept;

// The stamp of the file at `path` (following symbolic links); false when it
// cannot be had.
[[nodiscard]] bool stamp_file(const std::string& path, FileStamp& out) noexcept;

// Whether users other than the owner and the group of the directory that
// holds `path` may create, rename or remove names in it (as in /tmp); true,
// too, when that directory cannot be examined.
[[nodiscard]] bool directory_open_to_others(const std::string& path) noexcept;

// How read_file() reads, and what it tells beside the bytes.
struct ReadOptions {
  // At most this many bytes, from the file's start (a longer file fills
  // them); the whole file by default.
  std::size_t limit = std::numeric_limits<std::size_t>::max();
  // When given, receives what the open handle showed of the file: what is
  // read is what was stamped.
  FileStamp* stamp = nullptr;
  // When given, tells whether the file could be opened: a failure is then
  // one of reading (or the file is no regular file).
  bool* opened = nullptr;
};

// Reads the regular file at `path` through one handle into `out` (binary).
// The open never waits (a FIFO planted there is refused). Err::not_regular
// for anything but a regular file.
[[nodiscard]] Err read_file(const std::string& path, std::string& out,
                            const ReadOptions& options = {});
// The same into `into` (at most its size, and `options.limit`; `got` tells
// how many bytes): for bytes that must stay in memory the caller owns (and
// wipes), such as key material.
[[nodiscard]] Err read_file(const std::string& path, std::span<unsigned char> into,
                            std::size_t& got, const ReadOptions& options = {}) noexcept;

// Nanoseconds of the wall clock (comparable with file times) and of a clock
// that never goes back.
[[nodiscard]] std::int64_t wall_clock_ns() noexcept;
[[nodiscard]] std::int64_t monotonic_ns() noexcept;
// The same two clocks read more cheaply, as of the system's last clock tick:
// they may lag the precise readings by up to a tick (at most 10 ms), never
// run ahead of them.
[[nodiscard]] std::int64_t wall_clock_coarse_ns() noexcept;
[[nodiscard]] std::int64_t monotonic_coarse_ns() noexcept;

// Creates `path` empty when nothing is there (exclusive creation, never
// truncating); an existing file is left as it is and gives ok.
[[nodiscard]] Err create_if_missing(const std::string& path, Perm perm = Perm::standard) noexcept;

// Writes `text` to `path`, creating or truncating it with Perm::standard,
// and, with `sync`, flushes it to the disk. `opened` tells whether the file
// could be opened. The path is a caller's: a symbolic link there is written
// through only when it is the caller's own and leads to a file (POSIX; see
// ReplaceOptions::for_caller), else Err::access with nothing written.
[[nodiscard]] Err write_new_file(const std::string& path, std::string_view text, bool& opened,
                                 bool sync = true);

// Opens `path` for appending records, creating it when missing (POSIX: mode
// 0640 before the umask), so that a symbolic link planted in its place
// cannot redirect the appends. Only a regular file with no other name (link)
// is taken, and the open never waits (a FIFO planted there is refused at
// once). An invalid File when it cannot be opened.
[[nodiscard]] File open_for_append(const std::string& path) noexcept;

// Writes all of `text` to `file` with as few writes as the system allows
// (one, for a regular file opened for appending).
[[nodiscard]] Err write_all(const File& file, std::string_view text) noexcept;

// How the system's text-mode writes end a line ("\r\n" on Windows, "\n"
// on POSIX): the error log's records end so.
[[nodiscard]] std::string_view text_line_end() noexcept;

// Creates one directory (Perm::standard, searchable).
[[nodiscard]] Err make_directory(const std::string& path) noexcept;

// Removes a file.
[[nodiscard]] Err remove_file(const std::string& path) noexcept;

// Whether the final component of a caller's `path` is a symbolic link of
// another user's, one the library never writes through nor removes on a
// caller's behalf (see ReplaceOptions::for_caller). Always false on Windows.
[[nodiscard]] bool foreign_link(const std::string& path) noexcept;

class PendingSync;  // below

// How a replace_file() that may write in place wrote the file.
enum class InPlace {
  no,                 // replaced by a new file (or not written)
  second_name,        // rewritten in place: the file has more than one name (hard links)
  directory_refuses,  // rewritten in place: its directory refuses the new file
};

// How replace_file() replaces.
struct ReplaceOptions {
  // The permissions of the new file when nothing is there yet (an existing
  // target's permissions, owner and group are kept).
  Perm perm = Perm::standard;
  // The caller holds the exclusive lock of the path: the temporary files
  // that an earlier writer of it left behind when it was killed between
  // creating and renaming them are removed first. That must happen before
  // the rename: once the file is replaced, the lock held is on the old file
  // and no longer keeps the next writer (whose temporary file the clean-up
  // would remove) out.
  bool holding_lock = false;
  // The path is a caller's target (a backup), not one of the library's own
  // files: a symbolic link there is followed only when it is the caller's
  // own and leads to a file; any other is refused (cannot_create, the
  // reason in last_error_text()) and nothing changes. (POSIX; the Windows
  // layer replaces whatever the path names.)
  bool for_caller = false;
  // A copy: the stamp of the file that the text is a copy of, read from
  // `copied_from` (both given, or neither). The new file's permissions are
  // then those of that file, narrowed by those of the target when there was
  // one: a copy never opens its text to more users than the original or the
  // target did. (POSIX narrows the mode the stamp tells; Windows copies the
  // original's access list, which no stamp holds, from `copied_from`,
  // checked to be the stamped file.)
  const FileStamp* no_wider_than = nullptr;
  const std::string* copied_from = nullptr;
  // With `holding_lock`: the stamp of the locked file as the lock's look
  // at the path, after it was taken, found it there, the path itself
  // naming it (FileLock::names_file_itself()). The replace then takes that
  // look for its own (the file's mode, owner, group and names) instead of
  // looking at the path again. (POSIX; ignored elsewhere.)
  const FileStamp* locked = nullptr;
  // When given, the last step, the directory's sync, is left in it for the
  // caller (see PendingSync): `done` then means that the new file is in
  // place (nothing is left, on a platform whose move is durable as it
  // returns); any other result is final.
  PendingSync* sync_later = nullptr;
  // When given (with `holding_lock`, the exclusive lock), an existing
  // regular target that the caller may write but whose directory refuses
  // the new file (no right to create or rename names there), or that has
  // more than one name, is rewritten in place: its old bytes read, the whole
  // new text written from its start with one write, the file truncated to
  // that length and flushed. Every name of the file, its mode, owner, group,
  // access list and attributes stay as they are. Readers under the lock never
  // see a partial file, but a crash in the middle can leave one: only this
  // fallback is not atomic. A failure after the first byte was written puts
  // the old bytes back where it can. Receives how the file was written.
  InPlace* in_place = nullptr;
};

// Replaces the file at `path` atomically with `text`: a new temporary file in
// the target's directory, flushed to the disk, moved over the target, and the
// directory flushed. The permissions, owner and group of an existing target
// are kept; a symbolic link is followed and the file it names is replaced.
//
// A caller holding the lock may allow a rewrite in place where the
// directory or the file's other names rule out a new file (`in_place`).
//
// One rule for every caller: only `done` is a successful write. A replace
// that renamed the new file into place but could not sync the directory
// (`not_durable`) has a file that readers see but that a crash may still take
// back, so it is reported as a failed write everywhere: -2002 by a set and by
// a restore, -2003 by the response file, a failed write by the settings hive.
enum class Replace {
  done,
  cannot_create,  // the temporary file cannot be made: the old file is untouched
  failed,         // writing failed: the old file is untouched
  not_durable,    // moved into place, but the directory sync failed: a failure
};
[[nodiscard]] Replace replace_file(const std::string& path, std::string_view text,
                                   const ReplaceOptions& options = {});

// The last step of a replace, the directory's sync, left to the caller so
// that it can come after the caller has released its lock: once the new file
// is in place, the lock held is on the old file and keeps nobody out, and
// the sync (the slowest step of a replace) need not make the next writer
// wait. The replace counts as durable only once finish() says `done`.
class PendingSync {
 public:
  PendingSync() = default;
  PendingSync(PendingSync&&) noexcept = default;
  PendingSync& operator=(PendingSync&&) noexcept = default;
  // Whether a sync is still to be made.
  [[nodiscard]] bool pending() const noexcept { return dir_.valid(); }
  // Syncs the directory: `done`, or `not_durable` (a failed write, as above).
  // `done` when nothing is pending.
  [[nodiscard]] Replace finish() noexcept;

 private:
  friend Replace replace_file(const std::string&, std::string_view, const ReplaceOptions&);
  File dir_;
};

// ---------------------------------------------------------------------------
// Cross-process locks (the POSIX locking model is described in
// posix/lock_posix.cpp, the Windows one in win32/lock_win32.cpp).

// `in_turn` is `exclusive` taken in the order the writers asked for it:
// first come, first served among the writers of the file that ask so, where
// the platform can keep such a queue (elsewhere, and when it cannot be kept
// for a file, it is plain `exclusive`).
enum class LockMode { shared, exclusive, in_turn };

class BeforeLock;  // below

// A held lock on one file, and an open handle on that file to read it with.
// What holds the lock is the platform's: on POSIX, flock() on the handle
// itself; on Windows, a named semaphore taken by the path, beside a handle
// opened for reading (and sharing with writers who replace the file). While
// the lock is held, the handle is open on the very file the path names, at
// its start, so the file can be read without a second open; `size()` and
// `stamp()` are what the system told of it when the lock was taken.
// Movable; released when destroyed or assigned over.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& o) noexcept;
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
  [[nodiscard]] bool held() const noexcept { return file_.valid() || read_done_; }
  // The locked file, open for reading (until done_reading()).
  [[nodiscard]] const File& file() const noexcept { return file_; }
  // The file's size and stamp when the lock was taken.
  [[nodiscard]] std::uint64_t size() const noexcept { return size_; }
  [[nodiscard]] const FileStamp& stamp() const noexcept { return stamp_; }
  // Reads the locked file on from where the last read stopped (its start, at
  // first) into `into` until it is full or the file ends; `got` tells how
  // many bytes came. With a size of size(), one read of the system serves:
  // no further read looks for the end, and nothing is zero-filled.
  [[nodiscard]] Err read(std::span<char> into, std::size_t& got) const noexcept;
  // Whether it is a reader's lock (LockMode::shared).
  [[nodiscard]] bool shared() const noexcept { return shared_; }
  // Whether the look at the path after the lock was taken found the path
  // itself, no symbolic link, to name the locked file (of stamp()).
  [[nodiscard]] bool names_file_itself() const noexcept { return direct_; }
  // Releases the lock and closes the handles; the first failure is reported.
  [[nodiscard]] Err release() noexcept;
  // A writer has read the file: where the lock is not the handle (Windows:
  // the semaphore) the handle is closed now, while the lock stays held, so
  // that the writer's own read stands in no rename's way (a file that is
  // open cannot be renamed over there); elsewhere nothing changes.
  void done_reading() noexcept;

  // For the platform layer: its own part of a held lock (POSIX: the
  // writer's place in the file's queue; Windows: the semaphore), defined in
  // its private header. It is trivially copyable, fits in kNativeBytes, and
  // is empty when all its bytes are zero: a move copies its bytes and zeroes
  // the source's; release() and drop() let go of what it holds. (Kept in
  // place, not on the heap: a lock is taken on every get.)
  struct Native;
  static constexpr std::size_t kNativeBytes = 16;

 private:
  friend Err lock_file(const std::string&, LockMode, FileLock&);
  friend Err lock_file(const std::string&, FileLock&, BeforeLock&);
  // Lets go of the lock and the handles without reporting (the destructor's
  // and the assignment's step).
  void drop() noexcept;

  template <class N = Native>
  [[nodiscard]] N native() const noexcept {
    static_assert(std::is_trivially_copyable_v<N> && sizeof(N) <= kNativeBytes);
    N n;
    std::memcpy(&n, native_, sizeof n);
    return n;
  }
  template <class N = Native>
  void set_native(const N& n) noexcept {
    static_assert(std::is_trivially_copyable_v<N> && sizeof(N) <= kNativeBytes);
    std::memcpy(native_, &n, sizeof n);
  }

  File file_;  // the locked file, open for reading
  std::uint64_t size_ = 0;
  FileStamp stamp_;
  bool shared_ = false;
  bool read_done_ = false;  // the handle closed by done_reading(), the lock held
  bool direct_ = false;     // see names_file_itself()
  alignas(8) unsigned char native_[kNativeBytes] = {};
};

// Takes the lock of the existing file at `path`, waiting at most
// lock_timeout(), and no later than the end of a CallBound. An exclusive
// lock, and a shared one that had to be waited for, is on the file the path
// names once it is held (a file replaced meanwhile is let go and the new one
// locked). A shared lock had at once is on the file the path named when it
// was opened, a moment within the call: what is read through it is what a
// reader at that moment would have read. Err::not_found when the file does
// not exist, Err::not_regular when it is not a regular file, Err::timeout
// when the wait ran out.
[[nodiscard]] Err lock_file(const std::string& path, LockMode mode, FileLock& out);

// What a reader may tell from a file's stamp alone: given the stamp of the
// file it has just opened, before any lock, whether it already holds what the
// file holds (a table it parsed earlier from a file of that very stamp).
class BeforeLock {
 public:
  [[nodiscard]] virtual bool suffices(const FileStamp& opened) noexcept = 0;

 protected:
  ~BeforeLock() = default;
};

// lock_file() for a reader (LockMode::shared) that first shows `look` the
// stamp of the file it opened. When `look` says that suffices, the file is
// not locked and not read: `out` stays empty and the result is Err::ok (the
// look knows it sufficed). A platform that cannot look before it locks (whose
// lock is not taken on the open file) never asks and locks as lock_file()
// does.
[[nodiscard]] Err lock_file(const std::string& path, FileLock& out, BeforeLock& look);

// How far a file's stamp can be trusted to tell that its bytes changed.
struct StampTrust {
  // Every change of the file's bytes, by any program, changes its stamp
  // (size, or modification or change time, or identity): true for local file
  // systems; false on network and FUSE file systems, whose times come from a
  // server or another process, and wherever that cannot be told.
  bool reliable = false;
  // How coarse the file system's times are: two changes closer than this may
  // leave the same times. Never less than 20 ms, which also covers the
  // system's coarse clock that file times are taken from.
  std::int64_t granularity_ns = 0;
};
// What the file system holding the locked file allows (one query of the
// system). A platform that cannot tell answers `reliable = false`.
[[nodiscard]] StampTrust stamp_trust(const FileLock& lock) noexcept;

// The stamp of the locked file as the system tells it now (asked of the
// open handle: the file locked, whatever the path names meanwhile); false
// when it cannot be had.
[[nodiscard]] bool restamp(const FileLock& lock, FileStamp& out) noexcept;

// ---------------------------------------------------------------------------
// The change notification: a proof that no change to a file, or to what its
// path names, has completed since a moment (the design is in
// posix/change_watch.cpp). A platform without one gives no tickets, and its
// callers rely on stamps alone.
namespace watch {

// A moment in the life of one watched path. Taken by arm() before the file
// is opened for the read whose bytes are to be trusted later.
struct Ticket {
  std::uint32_t slot = 0;
  std::uint64_t generation = 0;  // of the slot, when taken
  std::uint64_t epoch = 0;       // of the whole watch, when taken
  std::uint64_t own = 0;         // renames onto the path's name, when taken
  std::uint64_t neutral = 0;     // marks a rename leaves on the file it replaced
  bool valid = false;
};

// Watches the file `path` names (an absolute path), its directory and every
// directory above it (and, for a symbolic link, its target's) and gives a
// ticket; an invalid one when no notification can be had for it (no
// instance, a watch that cannot be added, a relative path, a fork since).
[[nodiscard]] Ticket arm(const std::string& path) noexcept;

// Whether nothing has changed the file of `t` since it was taken: true only
// when the notification proves it (cheap when nothing is pending: one poll).
[[nodiscard]] bool unchanged(const Ticket& t) noexcept;

// What the events of the file of `t` since it was taken were, for a writer
// that has just renamed its own new text over the path: true only when the
// one change of that path was a single rename onto its name (events of the
// replaced file itself, which no longer is the path's, do not count).
[[nodiscard]] bool only_own_rename(const Ticket& t) noexcept;

namespace testing {
// Forgets the process's watch (the next arm() makes a new one).
void reset() noexcept;
// Events read, and how many slot generations they moved (for tests).
[[nodiscard]] long events() noexcept;
}  // namespace testing

}  // namespace watch

// The bound on a lock wait: 60 seconds.
[[nodiscard]] std::chrono::milliseconds lock_timeout() noexcept;

// When a lock wait that begins now must end: lock_timeout() from now, and no
// later than the end of the thread's CallBound.
[[nodiscard]] std::chrono::steady_clock::time_point lock_deadline() noexcept;

// One bound for every lock wait of one exported call, however many locks the
// call takes (the store's lock for the error log's settings and then for its
// own step, the hive's): while an object of this type lives in a thread, the
// thread's lock waits all end by lock_timeout() after the first of them
// began (the outermost object's bound). Inner ones change nothing.
class CallBound {
 public:
  CallBound() noexcept;
  ~CallBound();
  CallBound(const CallBound&) = delete;
  CallBound& operator=(const CallBound&) = delete;

 private:
  bool outermost_ = false;
};

// ---------------------------------------------------------------------------
// The settings hive (stands in for the local-machine registry). Keys are
// paths below HKEY_LOCAL_MACHINE such as "SOFTWARE\\VantorSoft\\QOR"; a
// trailing backslash is ignored. Key paths and value names compare without
// regard to ASCII case. The hive file is QOR_REGISTRY, else
// /etc/qor/registry.reg.
namespace hive {

inline constexpr std::string_view kProductKey = "SOFTWARE\\VantorSoft\\QOR";
inline constexpr std::string_view kWindowsKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion";

// Where the hive is, as the environment gives it now: the file's path (on
// Windows, the registry's name). Cheap: it can be asked on every call.
[[nodiscard]] std::string path();

// What changes when the hive's contents may have changed: equal tokens taken
// at two moments mean nothing was written in between. On POSIX it is the hive
// file's stamp; on Windows, the values the caller depends on, read again.
struct ChangeToken {
  std::string identity;         // opaque
  std::int64_t changed_ns = 0;  // wall-clock time of the last change, 0 when unknown
  friend bool operator==(const ChangeToken&, const ChangeToken&) = default;
};
// The hive's token now; false when the hive cannot be looked at (on POSIX:
// there is no file).
[[nodiscard]] bool change_token(ChangeToken& out);

// A string value; false when the key, the value or the file is missing or the
// value is not a string.
[[nodiscard]] bool read_string(std::string_view key, std::string_view value, std::string& out);
// A 32-bit number value; false as above or when the value is not a dword.
[[nodiscard]] bool read_dword(std::string_view key, std::string_view value, std::uint32_t& out);
// Creates the key when needed and sets the value; false when the hive cannot be written.
[[nodiscard]] bool write_string(std::string_view key, std::string_view value,
                                std::string_view text);
[[nodiscard]] bool write_dword(std::string_view key, std::string_view value, std::uint32_t number);
// Whether the key exists (its section is present, even with no values).
[[nodiscard]] bool key_exists(std::string_view key);
// Whether the key holds a value of that name, of whatever type (a string, a
// number, or one the reader does not understand).
[[nodiscard]] bool value_exists(std::string_view key, std::string_view value);

// One value of a key asked for together with others (read_values).
struct ValueRead {
  std::string_view name;
  bool want_text = true;   // false: only whether it exists is asked
  bool exists = false;     // there, of whatever type (as value_exists)
  bool is_string = false;  // a string, whose text is in `text` when wanted
  std::string text;
};
// Fills in every value of `values` under `key` from one look at the hive (on
// POSIX one read of the file, on Windows one open of the key and a query for
// each value), so that they come from one moment and the hive is opened once.
// A missing hive, key or value, a name the hive cannot hold, and a hive that
// cannot be read, read as absent.
void read_values(std::string_view key, std::span<ValueRead> values);
// Whether the last write of this thread that failed put its new text in
// place and failed only to make it durable (the directory's sync after the
// rename): readers see the new text, but a crash may still take it back.
// Always false where the hive is the system's registry.
[[nodiscard]] bool last_write_not_durable() noexcept;

}  // namespace hive

// ---------------------------------------------------------------------------
// Process-wide mutexes that survive a fork.

// A mutex of static storage duration that a fork() made by one thread while
// another holds it never leaves held in the child (where no thread would let
// it go): every such mutex, and every ForkSafeSharedMutex, is taken before
// the fork, in ascending `rank`, and let go after it in the parent and in
// the child. A thread holding one must therefore never take one of a lower
// rank. Nothing happens at a fork on systems without fork().
class ForkSafeMutex {
 public:
  explicit ForkSafeMutex(int rank) noexcept;
  ForkSafeMutex(const ForkSafeMutex&) = delete;
  ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;
  void lock() { m_.lock(); }
  void unlock() noexcept { m_.unlock(); }
  [[nodiscard]] bool try_lock() noexcept { return m_.try_lock(); }
  [[nodiscard]] int rank() const noexcept { return rank_; }

 private:
  std::mutex m_;
  int rank_;
};

// A reader-writer lock of static storage duration with the same guarantee:
// taken for writing before a fork, in rank order with the ForkSafeMutexes,
// so that the state it guards is whole in the child, which starts with it
// free. Readers never wait for each other. Usable with std::unique_lock
// and std::shared_lock.
class ForkSafeSharedMutex {
 public:
  explicit ForkSafeSharedMutex(int rank) noexcept;
  ~ForkSafeSharedMutex();
  ForkSafeSharedMutex(const ForkSafeSharedMutex&) = delete;
  ForkSafeSharedMutex& operator=(const ForkSafeSharedMutex&) = delete;
  void lock() noexcept;
  void unlock() noexcept;
  void lock_shared() noexcept;
  void unlock_shared() noexcept;
  [[nodiscard]] int rank() const noexcept { return rank_; }

  // The platform's lock object lives in this storage (a pthread_rwlock_t,
  // an SRWLOCK); only the platform layer looks inside.
  static constexpr std::size_t kNativeBytes = 64;

 private:
  alignas(8) unsigned char native_[kNativeBytes];
  int rank_;
};

// The ranks of the library's mutexes, outermost first.
inline constexpr int kRankStorePath = 10;    // the resolution of the store's path
inline constexpr int kRankKeyCache = 20;     // the cached seal key material
inline constexpr int kRankStopScopes = 30;   // stop-signal scopes
inline constexpr int kRankReadCache = 80;    // the store's read cache (taken inside the others)
inline constexpr int kRankChangeWatch = 85;  // the change notification (inside the read cache)
inline constexpr int kRankInPlaceNote = 88;  // the stores told to be rewritten in place
inline constexpr int kRankErrorLog = 90;     // the error log (taken inside the others)

// ---------------------------------------------------------------------------
// System services.

// The process's current directory.
[[nodiscard]] std::string current_directory();

// The environment variable `name` as the library may take it: never the
// invoking user's value in a process that runs with other rights than that
// user's (setuid, setcap; POSIX secure_getenv). nullptr when unset.
[[nodiscard]] const char* library_setting(const char* name) noexcept;

// The process id.
[[nodiscard]] int process_id() noexcept;

// Bytes available to unprivileged users on the volume holding `path`, or its
// nearest existing ancestor. nullopt when it cannot be had.
[[nodiscard]] std::optional<double> free_bytes(const std::string& path) noexcept;

// The local time now, for time stamps.
struct LocalTime {
  int month = 1;  // 1 to 12
  int day = 1;    // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;
};
[[nodiscard]] LocalTime local_time() noexcept;

// The number that the text at `text` begins with, read as the C library's
// strtod() reads it in the "C" locale (leading white space skipped, the
// longest prefix that is a number taken, the rest ignored; 0 when there is
// none), whatever locale the process has set.
[[nodiscard]] double c_number(const char* text) noexcept;

// Sleeps the calling thread.
void sleep_for(std::chrono::milliseconds d) noexcept;

// Runs the command file `name` from the process's current directory with
// the argument text `arguments`, as a batch file is run with it, and waits
// for it: on Windows `.\name arguments` through the command interpreter,
// nothing quoted, so that the file's %1..%n are the words of `arguments`;
// on POSIX "./name" run directly (no shell involved) with the words of
// `arguments`, split at spaces, as its argv entries. Text holding a
// character the interpreter would act on ('"', '%', '!', '^', '&', '|', '<',
// '>', CR, LF) is refused on both before anything runs. Its exit code, or
// nullopt when it was refused, could not be started, or did not end
// normally.
[[nodiscard]] std::optional<int> run_command_file(std::string_view name,
                                                  std::string_view arguments);

}  // namespace qor::env
