// The store's read cache: parsed store files kept for the life of the
// process, so that a caller asking again and again (a service polling a
// value once a second) does not re-read and re-parse the whole file each
// time while it has not changed.
//
// Why a kept table may be trusted
// -------------------------------
// A kept table is used without reading the file only on a proof that no
// change to the file, or to what its path names, COMPLETED since a moment
// before its bytes were read. Two proofs serve:
//
// The change notification (env::watch, where the platform has one). Before
// the file is opened for the read, the watches for its path are put in
// place and a ticket taken; the kernel queues an event inside every system
// call that changes the file, its name or a directory above it (a mount
// moves every ticket), before the call returns. A get begun after such a
// change completed therefore finds an event pending, and the ticket no
// longer holds. A warm get asks the notification alone (one poll, no open,
// no look at the file). This covers what no stamp can: the kernel sets a
// file's times when a write STARTS, so a write in place that stalls while
// a reader reads leaves the stamp as it was and the reader's bytes old; its
// event comes when it ends, after the ticket.
//
// The stamp alone (where there is no notification: none on the platform, a
// limit of the system reached, a relative path, a failed poll or read of
// the notification). On a file system not on the trust list (network,
// FUSE), whose remote changes raise no event and whose times come from
// elsewhere, nothing is kept at all. What the file opened shows (device,
// inode, size, modification and change times in nanoseconds) must equal
// what was recorded when it was parsed. Inode numbers alone would not do:
// the store's writers replace the file by rename, so its inode numbers
// alternate and after two sets the same inode and size come back. A table
// is kept on its stamp only when
//  - the stamp is the same before and after the read (a write that began or
//    ended meanwhile shows as another stamp), and
//  - both times are older than the read's start by the file system's
//    granularity (env::stamp_trust(), never less than 20 ms, which also
//    covers the kernel's coarse clock) plus kStallMarginNs (2 s): a write
//    under way during the read set the times when it began, so a stamp that
//    old means that no write which began less than 2 s before the read was
//    under way. A write whose copy stalls longer than that (a page of its
//    source faulted in from a slow device, a stopped writer) is beyond what
//    a stamp can tell; the notification covers it.
// Otherwise the table serves only the call that read it. Any later change
// sets the change time to the clock's now, which no program can set back
// (touch -r sets the modification time and so changes the change time
// again), so the look of the next get shows another stamp.
//
// A get that uses a kept table takes no lock: the lock guards the reading
// of a file's bytes, and a reader that reads none needs it for nothing. The
// get takes effect at its poll (or its open): a get begun after a set
// returned is after the set's rename, and never gives the older value; a
// get concurrent with a change may give either value, as a locked get may.
//
// A set holds the exclusive lock and builds its new text from a kept table
// only when the notification proves, with the lock held, that nothing
// changed the file since the table's bytes were read and the locked file is
// the one they came from (its stamp equals the table's); on a stamp alone it
// never does, and reads the file again under the lock. After its own rename
// it keeps its new text as the table of the new file only when the
// notification shows that the one change of the path since its ticket was
// that rename (its temporary file's events name another file; the marks
// the rename leaves on the file it replaced are not changes of the new
// one).
//
// Off where stamps cannot be trusted: on network and FUSE file systems (and
// any not known to be local), for the call that finds the wall clock stepped
// back (which also empties the cache), and when the environment variable
// QOR_CFG_CACHE is "0" or "off" (in any case) when the process first uses
// the store (for tests, and for administrators whose tools rewrite a file
// in place and restore its times).
//
// Memory: at most kMaxFiles files, none larger than kMaxFileBytes, one copy
// each, shared by every thread; a newer version of a file read through the
// same path replaces the older one. Lookups take a reader lock for the scan
// of a few slots only; what a caller uses stays alive through a shared
// pointer, so nobody waits for another's get. A set's new text is built in
// memory the cache then takes over as the new file's table (no copy); the
// memory of a kept file that goes is held as one spare for the whole
// process, in which the next set builds its text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/env.h"
#include "store/cfgfile.h"

namespace qor::store {

inline constexpr std::size_t kMaxFiles = 4;
inline constexpr std::size_t kMaxFileBytes = std::size_t{64} << 20;
// How much older than the start of its read a file's times must be, beyond
// their granularity, for its table to be kept on the strength of its stamp:
// the longest a write in place may stall between setting the times and
// copying its bytes that the stamp still covers (see "A stalled writer").
inline constexpr std::int64_t kStallMarginNs = 2'000'000'000;
// What a thread keeps of the memory its calls read, parse and rewrite a
// file in, for its next call: a call that needed more gives the rest back
// when it ends, so that memory follows the calls under way, not the largest
// call a thread ever made.
inline constexpr std::size_t kThreadKeepBytes = std::size_t{1} << 20;

// The clocks at the moment a call began to read (taken before its lock).
struct ReadStart {
  std::int64_t wall_ns = 0;
  std::int64_t monotonic_ns = 0;
  [[nodiscard]] static ReadStart now() noexcept;
};

// Whether a file with `stamp`, read from `start` on, may be kept: both of its
// times are older than the start by more than `granularity_ns` (and a margin
// for small steps of the clock).
[[nodiscard]] bool clearly_older(const env::FileStamp& stamp, const ReadStart& start,
                                 std::int64_t granularity_ns) noexcept;

// The text and entry table of one locked store file, loaded for one call:
// from the cache when it holds the file as the lock shows it, else read and
// parsed into memory of the calling thread (and kept when the rules allow).
// The views stay valid while the object lives and the thread makes no other
// load.
class Loaded {
 public:
  Loaded() = default;
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;
  // Gives back the thread's memory the load used beyond kThreadKeepBytes.
  ~Loaded();

  // Before the file is locked: whether the cache keeps a table of a file
  // with `stamp` (what the file just opened shows), asked at `start`. When it
  // does, that table is the one loaded: load() then takes it, whatever the
  // lock.
  [[nodiscard]] bool use_kept(const env::FileStamp& stamp, const ReadStart& start) noexcept;
  // Whether use_kept() could find a table at all (the cache holds one kept
  // on its stamp).
  [[nodiscard]] bool may_use_kept() const noexcept;
  // Before the file is opened: serves the table kept of `path` when the
  // change notification proves nothing changed it since its bytes were
  // read (one poll, no look at the file). When it does not, arm() comes
  // before the load that follows.
  [[nodiscard]] bool watched(std::string_view path) noexcept;
  // Arms the notification for the load of `path` that follows (a reader's
  // that found no table to serve it).
  void arm(const std::string& path) noexcept;
  // The same for a writer, whose table must not be taken before its lock:
  // when a table kept of `path` is vouched for by the notification, its
  // ticket stands for the load (no watch is made again); load() takes that
  // table if the notification still vouches for it under the lock.
  void arm_for_change(const std::string& path) noexcept;
  // The notification's ticket that vouches for what was loaded (invalid
  // when none does).
  [[nodiscard]] const env::watch::Ticket& ticket() const noexcept { return ticket_; }
  // Loads the file behind `lock`, which was asked for at `start`; `path` is
  // the name it was locked by. false when it cannot be read or parsed. A
  // reader's lock is let go of as soon as the bytes are read (parsing them
  // needs no lock); unlock_failed() then tells how that went.
  [[nodiscard]] bool load(const std::string& path, env::FileLock& lock, const ReadStart& start);
  // Whether a table is loaded (load() succeeded, or the cache served one):
  // load() then gives it again without reading.
  [[nodiscard]] bool loaded() const noexcept { return loaded_ || kept_ != nullptr; }
  [[nodiscard]] std::string_view text() const noexcept { return text_; }
  [[nodiscard]] const Table& table() const noexcept { return *table_; }
  // After a failed load: whether the file could not be read; else why its
  // text (text(), table()) did not load.
  [[nodiscard]] bool read_failed() const noexcept { return read_failed_; }
  [[nodiscard]] Load why() const noexcept { return why_; }
  // Whether letting go of a reader's lock after the read failed.
  [[nodiscard]] bool unlock_failed() const noexcept { return unlock_failed_; }
  // A writer's load keeps nothing while the lock is held (a change makes
  // what it read obsolete, and the copy would hold the next writer up):
  // once the lock is let go, a writer that changed nothing keeps what it
  // read here, as a reader would have.
  void keep_unchanged(const std::string& path) noexcept;

  // A parsed file as the cache keeps it.
  class Snapshot;

 private:
  std::shared_ptr<const Snapshot> kept_;  // what the cache gave, kept alive for the call
  std::string_view text_;
  const Table* table_ = nullptr;
  bool loaded_ = false;  // by this load, into the thread's memory
  bool read_failed_ = false;
  bool unlock_failed_ = false;
  Load why_ = Load::ok;
  // The stamp the cache was last asked about (by use_kept()), not to be
  // asked again about the same file.
  std::optional<env::FileStamp> asked_;
  env::watch::Ticket ticket_;
  // Whether ticket_ is a kept table's (arm_for_change()), which vouches for
  // no read of this call.
  bool table_ticket_ = false;
  bool used_scratch_ = false;  // whether the thread's memory holds the load
  // A writer's read that may be kept after the lock (keep_unchanged()).
  bool keep_later_ = false;
  bool keep_by_stamp_ = false;
  env::FileStamp read_stamp_;
};

namespace cache {

// The memory a writer builds a new text in, with room for its table: the
// cache takes it over as the table of the new file (no copy), and a kept
// snapshot that goes gives it back for the next writer.
struct ChangeMemory {
  std::string text;
  Table table;
};
// Memory for a text of about `size` bytes: the process's spare when it
// fits, else new.
[[nodiscard]] std::unique_ptr<ChangeMemory> change_memory(std::size_t size);
// Offers `m` as the process's spare (the larger of it and the spare there
// stays).
void give_back(std::unique_ptr<ChangeMemory> m) noexcept;

// How a writer's new text was made from the table it changed: the entry
// `name` given a value of `value_size` characters (Table::load_replaced()).
// `from` is null when the text was made otherwise (an entry appended).
struct Derivation {
  const Table* from = nullptr;
  std::string_view name;
  std::size_t value_size = 0;
};

// Drops what the cache keeps of the file read through `path` (a set made it
// obsolete).
void forget(const std::string& path) noexcept;

// After a writer renamed the text in `written` over `path`: keeps it as the
// table of the new file when the notification proves that, since `before`
// (the ticket that vouched for the text it changed), the one change of the
// path was that rename. The memory is then taken over (`written` left
// empty), and the table derived as `how` tells where it can be, else loaded.
void keep_written(const std::string& path, std::unique_ptr<ChangeMemory>& written,
                  const env::watch::Ticket& before, const Derivation& how) noexcept;

// Bytes held by the cache, and the number of files in it.
struct Usage {
  std::size_t files = 0;
  std::size_t bytes = 0;
  std::size_t file_bytes = 0;  // the kept files' own sizes
};
[[nodiscard]] Usage usage() noexcept;

// Makes the process keep no table, as QOR_CFG_CACHE=off does: for a process
// that makes a single call (the tool's get), which would otherwise arm the
// change notification and check the file system for a table it never uses
// again. Called before the process's first call.
void keep_nothing() noexcept;

namespace testing {
// Empties the cache and its counters, and reads QOR_CFG_CACHE again at the
// next load.
void reset() noexcept;
// Loads served by a kept table.
[[nodiscard]] long hits() noexcept;
// Bytes the threads of the process hold for their calls (read, parse and
// change buffers), all threads together.
[[nodiscard]] std::size_t thread_bytes() noexcept;
}  // namespace testing

}  // namespace cache
}  // namespace qor::store
