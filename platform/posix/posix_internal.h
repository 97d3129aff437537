// What the files of the POSIX layer share and nothing above it sees: the
// conversions between the seam's types and POSIX ones, the one mapping of
// errno values, a held lock's own part (FileLock::Native), and the layers of a lock, each in its
// own file, from the bottom up: the bounded wait on a helper thread (timed_wait.cpp), the writers'
// queue (turn_queue.cpp), the lock itself (lock_posix.cpp). The fork handlers, below all of them,
// are in fork_posix.cpp; the file systems whose stamps are trusted, in fs_trust.cpp.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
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

// A held lock's own part on POSIX: the writer's place in the file's queue
// (LockMode::in_turn), when it has one. All zero: none.
struct FileLock::Native {
  bool queued;
  int turn;              // the queue's descriptor, when `queued`
  std::uint64_t ticket;  // and the place's ticket
};

// ---------------------------------------------------------------------------
// The fork registry (fork_posix.cpp).

// Runs `in_child(object)` in the child of every fork, among the registry's
// other steps in the child, in descending `rank`. It must not wait for
// anything.
void on_fork_child(int rank, void* object, void (*in_child)(void*) noexcept) noexcept;

// ---------------------------------------------------------------------------
// The bounded wait (timed_wait.cpp).

// A blocking lock call to make on a helper thread: `take(fd)` makes it (0,
// or -1 and errno), `undo(fd)` lets go of what it got.
struct BlockingCall {
  std::function<int(int)> take;
  std::function<void(int)> undo;
};

// Waits until `call.take` on `fd` returns or `deadline` passes. On a
// time-out the descriptor is handed to the helper thread, which undoes what
// the call got and closes it once the call returns, and `fd` is left empty.
// Err::io when no helper thread can be had.
[[nodiscard]] Err wait_on_helper(File& fd, BlockingCall call,
                                 std::chrono::steady_clock::time_point deadline);

// The end of a lock wait, asked of lock_deadline() at the first moment a
// lock turns out to be busy (a lock had at once needs no clock), and the
// same for every later wait of the same lock_file().
class LazyDeadline {
 public:
  [[nodiscard]] std::chrono::steady_clock::time_point operator()() {
    if (!deadline_) deadline_ = lock_deadline();
    return *deadline_;
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// ---------------------------------------------------------------------------
// The writers' queue (turn_queue.cpp).

// Takes the writer's place in the queue of the file `path` names: on return
// `place` holds it, and every writer that asked before is done. An empty
// `place` when the queue cannot be kept (the directory cannot take its
// file, something else is there, a system call failed; for a reader, who
// never makes the queue's file, when there is none yet): the caller then
// goes without it. Err::timeout when `deadline()` passed first.
enum class Queuer { writer, reader };
// A place in a queue: the queue's open file and the ticket held.
struct Place {
  File file;
  std::uint64_t ticket = 0;
};
[[nodiscard]] Err take_turn(const std::string& path, LazyDeadline& deadline, Place& place,
                            Queuer who = Queuer::writer);

// Lets go of a place in a queue (nothing when `place` is empty): unlocked
// first, since a child forked meanwhile may share the open file and would
// keep it locked past the close; then the one waiting behind it is woken.
void leave_turn(Place& place) noexcept;

// A place in a queue that is left when it goes out of scope.
struct Turn {
  Place place;
  Turn() = default;
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() { leave_turn(place); }
};

}  // namespace qor::env
