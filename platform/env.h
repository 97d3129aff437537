// The platform seam. Everything above this header is platform-free: the
// store, the codecs, sealing and the lifecycle services reach the operating
// system only through the functions declared here. CMake picks one
// implementation per OS (platform/posix/ now; room for platform/win32/).
//
// Failures of the operating system come back as an `Err`, mapped from the
// native error in one place (see errors_posix.cpp), so callers decide on
// kinds of failure and never look at errno.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::env {

// Kinds of operating-system failure the library distinguishes.
enum class Err {
  ok = 0,
  not_found,    // the path or an ancestor does not exist
  not_regular,  // exists but is not a regular file
  access,       // permission denied, read-only file system
  exists,       // O_EXCL creation found something there
  timeout,      // a bounded wait ran out
  no_space,     // disk or quota full
  io,           // anything else
};

// Maps a native error number to an Err (the single mapping point).
[[nodiscard]] Err err_from_errno(int e) noexcept;

// ---------------------------------------------------------------------------
// Files.

// RAII owner of a file descriptor (closed on destruction).
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  // Closes now and reports the result of close().
  [[nodiscard]] Err close() noexcept;

 private:
  int fd_ = -1;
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
  std::int64_t modified_ns = 0;  // wall-clock times
  std::int64_t changed_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of the file at `path` (following symbolic links); false when it
// cannot be had.
[[nodiscard]] bool stamp_file(const std::string& path, FileStamp& out) noexcept;

// Reads a small file through one descriptor, so that what is checked is what
// is read: `stamp` is what the open descriptor shows, and at most `capacity`
// bytes land in `buf` (`got` tells how many; a file longer than `capacity`
// fills it). Err::not_regular for anything but a regular file.
[[nodiscard]] Err read_small_file(const std::string& path, FileStamp& stamp, unsigned char* buf,
                                  std::size_t capacity, std::size_t& got) noexcept;

// Nanoseconds of the wall clock (comparable with file times) and of a clock
// that never goes back.
[[nodiscard]] std::int64_t wall_clock_ns() noexcept;
[[nodiscard]] std::int64_t monotonic_ns() noexcept;

// Reads the whole file at `path` into `out` (binary).
[[nodiscard]] Err read_file(const std::string& path, std::string& out);

// Reads all that remains of an open descriptor into `out` (binary).
// `expected_size`, when known, saves asking the system for it.
[[nodiscard]] Err read_all(int fd, std::string& out,
                           std::optional<std::uint64_t> expected_size = std::nullopt);

// Creates `path` empty when nothing is there (O_CREAT|O_EXCL, never truncating);
// an existing file is left as it is and gives ok.
[[nodiscard]] Err create_if_missing(const std::string& path, unsigned mode = 0666) noexcept;

// Writes `text` to `path`, creating or truncating it (mode 0666 before the
// umask), and syncs it. `opened` tells whether the file could be opened.
[[nodiscard]] Err write_new_file(const std::string& path, std::string_view text, bool& opened);

// Opens `path` for appending records: O_APPEND|O_CREAT, mode 0640 before the
// umask, and O_NOFOLLOW so that a symbolic link planted in its place cannot
// redirect the appends. An invalid Fd when it cannot be opened.
[[nodiscard]] Fd open_for_append(const std::string& path) noexcept;

// Writes all of `text` to `fd` with as few writes as the system allows (one,
// for a regular file opened for appending).
[[nodiscard]] Err write_all(int fd, std::string_view text) noexcept;

// Creates one directory (mode 0777 before the umask).
[[nodiscard]] Err make_directory(const std::string& path) noexcept;

// Removes a file.
[[nodiscard]] Err remove_file(const std::string& path) noexcept;

// Replaces the file at `path` atomically with `text`: a new temporary file in
// the target's directory, fsync, rename over the target, fsync of the
// directory. Mode, owner and group of an existing target are kept; a symbolic
// link is followed and the file it names is replaced. `new_mode` applies when
// nothing is there yet.
//
// With `holding_lock` (the caller holds the exclusive lock of `path`), the
// temporary files that an earlier writer of `path` left behind when it was
// killed between creating and renaming them are removed first. That must
// happen before the rename: once the file is replaced, the lock held is on
// the old file and no longer keeps the next writer (whose temporary file the
// clean-up would remove) out.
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
  not_durable,    // renamed into place, but the directory sync failed: a failure
};
[[nodiscard]] Replace replace_file(const std::string& path, std::string_view text,
                                   unsigned new_mode = 0666, bool holding_lock = false);

// ---------------------------------------------------------------------------
// Cross-process locks (the locking model is described in lock_posix.cpp).

enum class LockMode { shared, exclusive };

// A held lock on one file. Movable; released when destroyed. While held, the
// descriptor `fd()` is open on the very file the path names, so it can be
// read without a second open.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  ~FileLock() = default;
  [[nodiscard]] int fd() const noexcept { return fd_.get(); }
  [[nodiscard]] bool held() const noexcept { return fd_.valid(); }
  // The file's size when the lock was taken.
  [[nodiscard]] std::uint64_t size() const noexcept { return size_; }
  // Releases the lock and closes the descriptor.
  [[nodiscard]] Err release() noexcept;

 private:
  friend Err lock_file(const std::string&, LockMode, FileLock&);
  Fd fd_;
  std::uint64_t size_ = 0;
};

// Takes the lock of the existing file at `path`, waiting at most
// lock_timeout(). Err::not_found when the file does not exist,
// Err::not_regular when it is not a regular file, Err::timeout when the wait
// ran out.
[[nodiscard]] Err lock_file(const std::string& path, LockMode mode, FileLock& out);

// The bound on a lock wait: 60 seconds.
[[nodiscard]] std::chrono::milliseconds lock_timeout() noexcept;

// ---------------------------------------------------------------------------
// The settings hive (stands in for the local-machine registry). Keys are
// paths below HKEY_LOCAL_MACHINE such as "SOFTWARE\\VantorSoft\\QOR"; a
// trailing backslash is ignored. Key paths and value names compare without
// regard to ASCII case. The hive file is QOR_REGISTRY, else
// /etc/qor/registry.reg.
namespace hive {

inline constexpr std::string_view kProductKey = "SOFTWARE\\VantorSoft\\QOR";
inline constexpr std::string_view kWindowsKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion";

// The hive file's path as the environment gives it now.
[[nodiscard]] std::string path();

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

// One value as listed by list(): key path, value name and the value as the
// file shows it ("text" unescaped for strings, dword:0000000a for numbers).
struct Entry {
  std::string key;
  std::string name;
  bool is_dword = false;
  std::string text;
  std::uint32_t number = 0;
};
// Every value the hive holds, in file order.
[[nodiscard]] bool list(std::vector<Entry>& out);

}  // namespace hive

// ---------------------------------------------------------------------------
// System services.

// The process's current directory.
[[nodiscard]] std::string current_directory();

// The process id.
[[nodiscard]] int process_id() noexcept;

// Bytes available to unprivileged users on the volume holding `path`, or its
// nearest existing ancestor. nullopt when it cannot be had.
[[nodiscard]] std::optional<double> free_bytes(const std::string& path) noexcept;

// Sleeps the calling thread.
void sleep_for(std::chrono::milliseconds d) noexcept;

// Runs `argv[0]` (a path, not searched on PATH) with the given arguments in
// the process's current directory, no shell involved, and waits for it.
// Returns its exit code, or nullopt when it could not be started, was killed
// by a signal, or the wait failed.
[[nodiscard]] std::optional<int> run_and_wait(const std::vector<std::string>& argv);

}  // namespace qor::env
