// The writers' queue of a file on POSIX: writers that ask for the lock in
// turn (LockMode::in_turn, what the store's writers ask for), and readers
// that find it held, get it first come, first served.
//
// Why: flock() wakes every waiter when the lock is let go and lets any of
// them, or a newcomer, win, so a writer can lose many rounds in a row.
// Writers that ask in turn therefore first queue in the file's writers'
// queue, ".<name>.turn" beside the file (beside the file a symbolic link
// names, so every spelling finds the same queue), and only the writer at
// the head of the queue takes the flock() (where it meets only readers and
// writers that do not queue).
//
// How: the queue is a ticket counter and one byte per ticket, held with
// fcntl OFD locks, which belong to the open file description as flock()
// locks do (so threads queue like processes, and a close elsewhere in the
// process drops nothing). Its first eight bytes count the tickets handed
// out; ticket t's holder keeps a write lock on byte 8 + t. A writer takes a
// ticket under a short lock of the counter, locks its own byte before it
// lets the counter go, and then waits for its predecessor's byte: it sleeps
// on the predecessor's wake-up word (a futex in the queue's first page, see
// Words), which that writer moves when it leaves, and takes the byte when
// woken. Each waiter thus waits on exactly one other writer and is woken
// alone, by the kernel, in the order the tickets were handed out. A writer
// killed anywhere in the queue releases its byte with its descriptors: the
// writer behind it finds it free at its next look, within kWakeSlice. One
// stopped while it waits holds no lock but its byte: the writer behind it
// waits on that byte for kLongestTurn at most, then goes to the file's lock
// directly. Where the page cannot be mapped or futexes fail, the wait is a
// blocking lock call on a helper thread (timed_wait.cpp), as the wait for
// the counter is; every wait runs under the same bound as the flock()
// itself.
//
// Readers queue too, but only when they find a writer at work: flock()
// lets a waiting reader and a writer that comes after it race for the lock
// each time it is let go, and writers that never pause (each one's next set
// queues while the one ahead writes) can win every round for seconds. A
// reader that finds the lock held takes a ticket like a writer, waits for
// the writers ahead of it, takes its shared lock and leaves the queue at
// once (the writer behind it then waits in flock() for its read alone). A
// get therefore waits for at most the writers that asked before it, one set
// each (plus kLongestTurn for each of them stopped while it waits), and
// never for those who come after. Only a reader who may write the file can
// open the queue; one who may only read it waits in flock() alone, as it
// must not be able to hold the writers up. A reader never makes the
// queue's file.
//
// The queue orders writers and guards nothing: the flock() on the file
// still does, so a writer that cannot use the queue (the directory does not
// let it create the file, the file there is not a regular file of one name,
// it may not write it, a call fails) simply takes the flock() without it.
// The queue's file is opened with O_NOFOLLOW and O_CLOEXEC and never
// created for readers, who do not queue; a new one gets the owner and group
// of the file it queues for (as far as the process may set them) and its
// permission bits less the read bit of every class (owner, group, others)
// that may not write it: every writer of the file may queue, and nobody who
// may only read the file can open the queue at all, so nobody but a writer
// can lock a byte of it (a reader's lock of the counter would hold every
// writer for the whole bound). A queue found wider open than that is
// narrowed by its owner, and one that is not the owner's, ours or root's
// (planted by another user of the directory) is left unused. It stays beside
// the file (8 bytes of counter; the bytes above are only ever locked, never
// written).
//
// Forks: every place in the queue is let go with an explicit unlock before
// its descriptor is closed, so a child forked while a thread of the parent
// holds one (and so shares the open file description) never keeps it held
// once the parent is done; a wait under way on a helper thread at the fork
// goes on in the parent only, and the child queues afresh on a descriptor
// of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "platform/posix/posix_internal.h"
#include "platform/posix/syscalls.h"

namespace qor::env {
namespace {

constexpr off_t kSlots = 8;
constexpr std::uint64_t kSlotCount = std::uint64_t{1} << 40;

off_t slot_of(std::uint64_t ticket) noexcept {
  return kSlots + static_cast<off_t>(ticket % kSlotCount);
}

// The permission bits of a queue for a file of mode `mode`: its read and
// write bits, less the read bit of each class that may not write.
mode_t queue_mode(mode_t mode) noexcept {
  mode &= 0666;
  for (const mode_t write : {S_IWUSR, S_IWGRP, S_IWOTH})
    if ((mode & write) == 0) mode &= ~(write << 1);  // the read bit sits just above
  return mode;
}

// Whether the open queue `q` may be used: a regular file of one name (a
// link planted there to another file would have its first bytes counted
// over), owned by the file's owner, by us or by root (not planted by another
// user of the directory), and open to nobody who may not write it. One that
// lets a class read without writing (made so by hand, or by an older
// writer) is narrowed by its owner; anyone else takes the flock() without
// it.
bool usable_queue(const File& q, const struct stat& file) {
  struct stat st {};
  if (sys::fstat(fd_of(q), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  // (Whose we are is asked only when the file's owner or root does not
  // own it, or it must be narrowed.)
  if (st.st_uid != file.st_uid && st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  const mode_t narrow = queue_mode(st.st_mode);
  if ((st.st_mode & 0777) == narrow) return true;
  return st.st_uid == ::geteuid() && sys::fchmod(fd_of(q), narrow) == 0;
}

// Opens the writers' queue of the file `path` names, making it when it is
// missing and `make`; an empty File when there is none to use. The open
// never follows a link nor waits (a FIFO planted there is refused after the
// open).
File open_queue(const std::string& path, bool make) {
  std::string target;
  struct stat file {};
  bool known = false;
  if (!resolve_target(path, target, &file, &known)) return File();
  if (!known && sys::stat(target.c_str(), &file) != 0) return File();
  std::string name(1, '.');
  name.append(base_name(target)).append(".turn");
  const std::string queue = join_path(parent_path(target), name);
  const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  for (int attempt = 0; attempt < 2; ++attempt) {
    File q = file_of(sys::open(queue.c_str(), flags));
    if (q.valid()) return usable_queue(q, file) ? std::move(q) : File();
    if (errno != ENOENT || !make) return q;
    const mode_t mode = queue_mode(file.st_mode);
    q = file_of(sys::open(queue.c_str(), flags | O_CREAT | O_EXCL, mode));
    if (!q.valid()) {
      if (errno == EEXIST) continue;  // another writer made it first: use it
      return q;
    }
    // The mode as the file has it, whatever the umask took away.
    (void)sys::fchmod(fd_of(q), mode);
    if (sys::fchown(fd_of(q), file.st_uid, file.st_gid) != 0)
      (void)sys::fchown(fd_of(q), static_cast<uid_t>(-1), file.st_gid);
    return q;
  }
  return File();
}

bool busy(int e) noexcept { return e == EAGAIN || e == EACCES; }

// How long a writer waits on its predecessor's place: well beyond what a set
// takes. A predecessor that holds it longer is stopped (SIGSTOP, a debugger,
// a frozen cgroup) while it waits in the queue and holds no lock: the writer
// goes to the file's lock directly rather than wait behind it.
constexpr std::chrono::milliseconds kLongestTurn{200};

// Locks the range of the queue `q` at `start`, waiting for it until
// `deadline()`. Err::io when the lock cannot be taken at all.
template <class Deadline>
Err lock_slot(const File& q, off_t start, off_t len, Deadline&& deadline) {
  if (sys::lock_range(fd_of(q), F_WRLCK, start, len, false) == 0) return Err::ok;
  if (!busy(errno)) return Err::io;
  // The wait runs on a second descriptor of the same open file, which the
  // helper may keep when the caller gives up.
  File w = file_of(sys::fcntl(fd_of(q), F_DUPFD_CLOEXEC, 0));
  if (!w.valid()) return Err::io;
  const Err e = wait_on_helper(
      w,
      {[start, len](int raw) { return sys::lock_range(raw, F_WRLCK, start, len, true); },
       [start, len](int raw) { (void)sys::lock_range(raw, F_UNLCK, start, len, false); }},
      deadline());
  return e == Err::ok || e == Err::timeout ? e : Err::io;
}

// The queue's wake-up words: one word for each ticket (modulo kWords) in
// the file's first page, above its counter. The writer behind a place
// clears the place's word, tries the place, and sleeps while the word is
// clear; the writer that leaves the place sets its word and wakes whoever
// sleeps on it (shared futexes: the page is the file's, mapped by every
// waiter), so that the kernel wakes the waiter itself, with no thread
// between. (A leave before the clear let the place go before it, and the
// try finds it free.) The word only wakes: the place is the byte's lock,
// which the waiter tries again each time it wakes, and at least every
// kWakeSlice, so that a place let go without a wake-up (its writer killed;
// a copy of the library that knows no words; a word shared by two tickets)
// holds the writer behind it up by that much at most. Only the kernel
// touches the words (futex calls), so a page it cannot have fails a call
// and sends the waiter to the helper thread, never raises a signal; the
// words need not be in the file (one of 8 bytes has its first page all
// the same).
constexpr std::size_t kPage = 4096;
constexpr std::size_t kWordsAt = 64;  // bytes
constexpr std::uint64_t kWords = (kPage - kWordsAt) / sizeof(unsigned);
constexpr std::chrono::milliseconds kWakeSlice{5};

// The first page of a queue, mapped for its words while it lives.
class Words {
 public:
  explicit Words(int fd) noexcept : at_(sys::map_shared(fd, kPage)) {}
  Words(const Words&) = delete;
  Words& operator=(const Words&) = delete;
  ~Words() {
    if (at_ != nullptr) (void)sys::unmap(at_, kPage);
  }
  [[nodiscard]] bool valid() const noexcept { return at_ != nullptr; }
  [[nodiscard]] unsigned* of(std::uint64_t ticket) const noexcept {
    return reinterpret_cast<unsigned*>(static_cast<char*>(at_) + kWordsAt) + ticket % kWords;
  }

 private:
  void* at_;
};

// Waits until the place of `ticket` in the queue `q` is let go, until
// `deadline()` at most: woken by its word, else as lock_slot().
template <class Deadline>
Err wait_for_place(const File& q, std::uint64_t ticket, Deadline&& deadline) {
  const int fd = fd_of(q);
  const off_t byte = slot_of(ticket);
  if (sys::lock_range(fd, F_WRLCK, byte, 1, false) == 0) return Err::ok;
  if (!busy(errno)) return Err::io;
  const Words words(fd);
  if (!words.valid()) return lock_slot(q, byte, 1, deadline);
  unsigned* const word = words.of(ticket);
  for (;;) {
    // Cleared before the place is tried: a leave after the try sets the
    // word, and the wait returns at once.
    if (sys::futex_set(word, 0, false) < 0) return lock_slot(q, byte, 1, deadline);
    if (sys::lock_range(fd, F_WRLCK, byte, 1, false) == 0) return Err::ok;
    if (!busy(errno)) return Err::io;
    const auto now = std::chrono::steady_clock::now();
    const auto end = deadline();
    if (now >= end) return Err::timeout;
    const auto wait = std::min<std::chrono::nanoseconds>(end - now, kWakeSlice);
    timespec t{};
    t.tv_sec = static_cast<time_t>(wait.count() / 1'000'000'000);
    t.tv_nsec = static_cast<long>(wait.count() % 1'000'000'000);
    if (sys::futex_wait(word, 0, &t) != 0 && errno != EAGAIN && errno != ETIMEDOUT &&
        errno != EINTR)
      return lock_slot(q, byte, 1, deadline);  // no futex here: the helper waits
  }
}

}  // namespace

void leave_turn(Place& place) noexcept {
  if (!place.file.valid()) return;
  const int fd = fd_of(place.file);
  (void)sys::lock_range(fd, F_UNLCK, 0, 0, false);
  // Someone took a ticket after this one (the counter says so): the
  // writer behind is woken. (One that takes its ticket after this look
  // finds the place let go at its first try.)
  std::uint64_t count = 0;
  if (sys::pread(fd, &count, sizeof count, 0) == static_cast<ssize_t>(sizeof count) &&
      count > place.ticket + 1) {
    const Words words(fd);
    if (words.valid()) (void)sys::futex_set(words.of(place.ticket), 1, true);
  }
  (void)place.file.close();
}

Err take_turn(const std::string& path, LazyDeadline& deadline, Place& place, Queuer who) {
  Turn q;
  q.place.file = open_queue(path, who == Queuer::writer);
  if (!q.place.file.valid()) return Err::ok;
  const int fd = fd_of(q.place.file);
  if (Err e = lock_slot(q.place.file, 0, kSlots, deadline); e != Err::ok)
    return e == Err::timeout ? e : Err::ok;
  std::uint64_t ticket = 0;
  if (sys::pread(fd, &ticket, sizeof ticket, 0) != static_cast<ssize_t>(sizeof ticket))
    ticket = 0;  // a new queue
  const std::uint64_t next = ticket + 1;
  const bool queued = sys::pwrite(fd, &next, sizeof next, 0) == static_cast<ssize_t>(sizeof next) &&
                      sys::lock_range(fd, F_WRLCK, slot_of(ticket), 1, false) == 0;
  (void)sys::lock_range(fd, F_UNLCK, 0, kSlots, false);
  if (!queued) return Err::ok;
  // The byte before, once had, stays locked with ours: nobody else waits on
  // it, and leaving the queue lets go of every byte in one call.
  if (ticket > 0) {
    // (Fixed at the first look that finds the place busy.)
    std::optional<std::chrono::steady_clock::time_point> until;
    const auto ahead = [&] {
      if (!until) until = std::min(deadline(), std::chrono::steady_clock::now() + kLongestTurn);
      return *until;
    };
    if (wait_for_place(q.place.file, ticket - 1, ahead) == Err::timeout &&
        std::chrono::steady_clock::now() >= deadline())
      return Err::timeout;
  }
  place = std::move(q.place);
  place.ticket = ticket;
  return Err::ok;
}

}  // namespace qor::env
