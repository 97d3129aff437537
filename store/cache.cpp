// The store's read cache (its rules, and why a kept table may be trusted,
// in cache.h): a few slots of shared, immutable snapshots behind a
// reader-writer lock that a fork cannot leave held, the per-thread memory a
// file is read and parsed into when the cache cannot serve it, and the
// checks that decide whether a parsed file may be kept (the racy-timestamp
// rule, the file system's trust, clocks that kept pace).
#include "store/cache.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>  // std::shared_lock
#include <utility>

#include "platform/ascii.h"
#include "platform/env.h"
#include "platform/per_thread.h"

namespace qor::store {

namespace {

// One spare of the memory a new text and its table are kept in, for the
// whole process: a snapshot that goes gives its memory here, and the next
// writer builds its text in it, so that a set on a large file neither
// faults in fresh pages nor gives old ones back. Exchanged whole (no lock,
// so that a fork cannot leave one held); the larger of two is kept.
std::atomic<cache::ChangeMemory*> g_change_spare{nullptr};

// From this size on, a kept copy of a text leaves room for a set's change.
constexpr std::size_t kRoomFrom = std::size_t{64} << 10;

}  // namespace

namespace cache {

std::unique_ptr<ChangeMemory> change_memory(std::size_t size) {
  std::unique_ptr<ChangeMemory> m(g_change_spare.exchange(nullptr, std::memory_order_acquire));
  // The spare serves a text of about its size: a small file kept in the
  // memory of a large one would hold far more than it needs.
  if (m && m->text.capacity() >= size && m->text.capacity() <= size + size / 4 + 4096) return m;
  give_back(std::move(m));
  return std::make_unique<ChangeMemory>();
}

void give_back(std::unique_ptr<ChangeMemory> m) noexcept {
  if (!m) return;
  for (;;) {
    ChangeMemory* held = g_change_spare.exchange(nullptr, std::memory_order_acq_rel);
    if (held != nullptr && held->text.capacity() > m->text.capacity()) {
      m.reset(held);  // the larger stays; the smaller goes
    } else {
      delete held;
    }
    ChangeMemory* none = nullptr;
    if (g_change_spare.compare_exchange_strong(none, m.get(), std::memory_order_acq_rel)) {
      (void)m.release();  // owned by g_change_spare now
      return;
    }
  }
}

}  // namespace cache

// One parsed file as kept: its bytes and its table, in memory of its own
// (a copy of what a reader read, or the memory a writer built them in,
// taken over), given to the change spare when the snapshot goes.
class Loaded::Snapshot {
 public:
  Snapshot(const env::FileStamp& stamp, const env::watch::Ticket& ticket, bool by_stamp,
           std::string_view text, const Table& table)
      : stamp_(stamp), ticket_(ticket), by_stamp_(by_stamp), m_(cache::change_memory(text.size())) {
    // A large text's memory is kept with room for a set's longest change
    // of one line, so that the next writer builds its text in it.
    m_->text.reserve(text.size() + (text.size() >= kRoomFrom ? kMaxField + 64 : 0));
    m_->text.assign(text);
    m_->table = table;
    m_->table.rebind(m_->text);
  }
  Snapshot(const env::FileStamp& stamp, const env::watch::Ticket& ticket,
           std::unique_ptr<cache::ChangeMemory> taken)
      : stamp_(stamp), ticket_(ticket), by_stamp_(false), m_(std::move(taken)) {
    m_->table.rebind(m_->text);
  }
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  ~Snapshot() { cache::give_back(std::move(m_)); }
  [[nodiscard]] const env::FileStamp& stamp() const noexcept { return stamp_; }
  // The notification's ticket, taken before the bytes were read (invalid
  // when there is none), and whether the stamp alone may vouch for it.
  [[nodiscard]] const env::watch::Ticket& ticket() const noexcept { return ticket_; }
  [[nodiscard]] bool by_stamp() const noexcept { return by_stamp_; }
  [[nodiscard]] std::string_view text() const noexcept { return m_->text; }
  [[nodiscard]] const Table& table() const noexcept { return m_->table; }
  [[nodiscard]] std::size_t memory() const noexcept {
    return sizeof(*this) + sizeof(cache::ChangeMemory) + m_->text.capacity() + m_->table.memory();
  }

 private:
  env::FileStamp stamp_;
  env::watch::Ticket ticket_;
  bool by_stamp_;
  std::unique_ptr<cache::ChangeMemory> m_;
};

namespace {

using Snapshot = Loaded::Snapshot;

// Two changes of a file closer than this may leave the same times even on a
// file system with fine times: the kernel takes them from a clock that moves
// in ticks of up to 10 ms.
constexpr std::int64_t kMinGranularityNs = 20'000'000;
// A wall clock that fell back by more than this against the monotonic clock
// was stepped back (the coarse readings used differ by up to a tick or two
// between calls, and a slewing clock drifts far more slowly). A file must be
// older than its granularity and this much more to be kept, so that a
// smaller step back cannot bring its times round again.
constexpr std::int64_t kStepNs = 20'000'000;
constexpr std::int64_t kUnknown = INT64_MIN;

// QOR_CFG_CACHE, read at the process's first load (and again after a
// testing reset): 1 off, 0 on, -1 not read yet.
std::atomic<int> g_switched_off{-1};

bool switched_off() noexcept {
  int off = g_switched_off.load(std::memory_order_relaxed);
  if (off < 0) {
    const char* v = env::library_setting("QOR_CFG_CACHE");
    off = v != nullptr && (std::strcmp(v, "0") == 0 || ascii::iequal(v, "off")) ? 1 : 0;
    g_switched_off.store(off, std::memory_order_relaxed);
  }
  return off == 1;
}

class Cache {
 public:
  static Cache& instance() {
    static Cache c;
    return c;
  }

  [[nodiscard]] std::shared_ptr<const Snapshot> find(const env::FileStamp& stamp) const {
    std::shared_lock hold(lock_);
    for (const Slot& s : slots_)
      if (s.snapshot && s.snapshot->by_stamp() && s.snapshot->stamp() == stamp) return s.snapshot;
    return nullptr;
  }

  // Whether any table is kept on the strength of its stamp.
  [[nodiscard]] bool any_by_stamp() const {
    std::shared_lock hold(lock_);
    for (const Slot& s : slots_)
      if (s.snapshot && s.snapshot->by_stamp()) return true;
    return false;
  }

  // The table kept of `path` under a ticket of the notification.
  [[nodiscard]] std::shared_ptr<const Snapshot> watched(std::string_view path) const {
    std::shared_lock hold(lock_);
    for (const Slot& s : slots_)
      if (s.snapshot && s.snapshot->ticket().valid && s.path == path) return s.snapshot;
    return nullptr;
  }

  void keep(const std::string& path, std::shared_ptr<const Snapshot> snapshot) {
    std::shared_ptr<const Snapshot> old;  // let go of outside the lock
    std::unique_lock hold(lock_);
    // An older version read through the same path, else the same file read
    // through another path, else a free slot, else the one kept longest.
    Slot* victim = nullptr;
    for (Slot& s : slots_)
      if (victim == nullptr && s.snapshot && s.path == path) victim = &s;
    for (Slot& s : slots_)
      if (victim == nullptr && s.snapshot &&
          s.snapshot->stamp().device == snapshot->stamp().device &&
          s.snapshot->stamp().inode == snapshot->stamp().inode)
        victim = &s;
    for (Slot& s : slots_)
      if (victim == nullptr && !s.snapshot) victim = &s;
    if (victim == nullptr) {
      victim = &slots_[0];
      for (Slot& s : slots_)
        if (s.order < victim->order) victim = &s;
    }
    old = std::move(victim->snapshot);
    victim->path = path;
    victim->snapshot = std::move(snapshot);
    victim->order = ++order_;
  }

  void forget(const std::string& path) {
    std::shared_ptr<const Snapshot> old;
    std::unique_lock hold(lock_);
    for (Slot& s : slots_)
      if (s.snapshot && s.path == path) old = std::move(s.snapshot);
  }

  void clear() {
    std::array<std::shared_ptr<const Snapshot>, kMaxFiles> old;
    std::unique_lock hold(lock_);
    for (std::size_t i = 0; i < kMaxFiles; ++i) old[i] = std::move(slots_[i].snapshot);
  }

  [[nodiscard]] cache::Usage usage() const {
    cache::Usage u;
    std::shared_lock hold(lock_);
    for (const Slot& s : slots_) {
      if (!s.snapshot) continue;
      ++u.files;
      u.bytes += s.snapshot->memory() + s.path.capacity();
      u.file_bytes += s.snapshot->text().size();
    }
    return u;
  }

  // Whether the wall clock kept pace with the monotonic one since the last
  // call; a step back empties the cache.
  bool clock_steady(const ReadStart& start) {
    if (start.monotonic_ns == kUnknown) return false;
    // The reference is written only when it moves by more than a step, so
    // that calls of many threads do not all write one shared word.
    const std::int64_t offset = start.wall_ns - start.monotonic_ns;
    const std::int64_t last = offset_.load(std::memory_order_relaxed);
    if (last != kUnknown && offset >= last - kStepNs && offset <= last + kStepNs) return true;
    offset_.store(offset, std::memory_order_relaxed);
    if (last != kUnknown && offset < last - kStepNs) {
      clear();
      return false;
    }
    return true;
  }

  std::atomic<long> hits{0};

 private:
  struct Slot {
    std::string path;
    std::shared_ptr<const Snapshot> snapshot;
    std::uint64_t order = 0;
  };
  // Held only for a scan or a change of the slots; taken for writing around
  // a fork, so that a child finds the slots whole.
  mutable env::ForkSafeSharedMutex lock_{env::kRankReadCache};
  std::array<Slot, kMaxFiles> slots_;
  std::uint64_t order_ = 0;
  std::atomic<std::int64_t> offset_{kUnknown};
};

// The memory a thread reads and parses a file into when the cache cannot
// serve it: grown when needed, never zero-filled, reused by the thread's
// next load. It starts on a 64-byte boundary: the kernel copies a file into
// a buffer so aligned several times faster than into one at 16 mod 32 on
// some processors (their fast string copy wants aligned destinations).
constexpr std::align_val_t kReadAlignment{64};
// A file larger than this is read and parsed in pieces of kReadPieceBytes,
// which stay in a core's own cache between the read and the parse.
constexpr std::size_t kWholeReadBytes = std::size_t{768} << 10;
constexpr std::size_t kReadPieceBytes = std::size_t{256} << 10;
struct AlignedFree {
  void operator()(char* p) const noexcept { ::operator delete[](p, kReadAlignment); }
};
// The read and parse memory a thread holds for its loads. Beyond
// kThreadKeepBytes it is given back after the call; not to the system
// straight away but to one spare kept for the whole process, which the
// next thread that needs as much takes (its pages already there): a
// thread's repeated cold loads of a large file pay no new pages, and the
// process holds the calls under way and one spare, however many threads
// once read a large file.
struct Memory {
  std::unique_ptr<char[], AlignedFree> bytes;
  std::size_t capacity = 0;
  Table table;
};

// The spare, exchanged whole (no lock, so that a fork cannot leave one held).
std::atomic<Memory*> g_spare{nullptr};

std::unique_ptr<Memory> take_spare() noexcept {
  return std::unique_ptr<Memory>(g_spare.exchange(nullptr, std::memory_order_acquire));
}

void offer_spare(std::unique_ptr<Memory> m) noexcept {
  Memory* none = nullptr;
  if (g_spare.compare_exchange_strong(none, m.get(), std::memory_order_release))
    (void)m.release();  // owned by g_spare now
}

std::atomic<std::ptrdiff_t> g_thread_bytes{0};

struct Scratch {
  Memory m;
  std::size_t counted = 0;  // of m, in the thread bytes

  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() { g_thread_bytes.fetch_sub(static_cast<std::ptrdiff_t>(counted)); }

  char* reserve(std::size_t n) {
    if (n > m.capacity || !m.bytes) {
      if (std::unique_ptr<Memory> spare = take_spare(); spare && spare->capacity >= n) {
        std::swap(m, *spare);
        offer_spare(std::move(spare));  // the smaller memory (or none) is offered in turn
      } else {
        if (spare) offer_spare(std::move(spare));
        const std::size_t grown = n + n / 8 + 1;
        m.bytes.reset(static_cast<char*>(::operator new[](grown, kReadAlignment)));
        m.capacity = grown;
      }
    }
    return m.bytes.get();
  }
  [[nodiscard]] char* bytes() const noexcept { return m.bytes.get(); }
  [[nodiscard]] Table& table() noexcept { return m.table; }

  // After a call: memory beyond the bound goes to the spare (the larger of
  // the two is kept there).
  void trim() noexcept {
    if (m.capacity + m.table.memory() > kThreadKeepBytes) {
      try {
        auto held = std::make_unique<Memory>();
        std::swap(*held, m);
        std::unique_ptr<Memory> spare = take_spare();
        if (spare && spare->capacity > held->capacity) std::swap(spare, held);
        offer_spare(std::move(held));
      } catch (const std::bad_alloc&) {
        m = Memory{};
      }
    }
    // The shared count is written only when this thread's memory changed
    // (a repeated call of the same size writes no shared word).
    const std::size_t now = m.capacity + m.table.memory();
    if (now == counted) return;
    g_thread_bytes.fetch_add(static_cast<std::ptrdiff_t>(now) -
                             static_cast<std::ptrdiff_t>(counted));
    counted = now;
  }
};

Scratch& scratch() { return env::per_thread<Scratch>(); }

}  // namespace

ReadStart ReadStart::now() noexcept {
  // Only the cache asks the clocks (none when it is switched off). Coarse
  // readings, which may lag the precise time (an earlier start only makes
  // the rule stricter). A thread held up between the two makes the wall
  // clock look behind, which at worst empties the cache once for nothing.
  if (switched_off()) return {kUnknown, kUnknown};
  return {env::wall_clock_coarse_ns(), env::monotonic_coarse_ns()};
}

bool clearly_older(const env::FileStamp& stamp, const ReadStart& start,
                   std::int64_t granularity_ns) noexcept {
  const std::int64_t limit = start.wall_ns - granularity_ns - kStepNs;
  return stamp.modified_ns < limit && stamp.changed_ns < limit;
}

bool Loaded::use_kept(const env::FileStamp& stamp, const ReadStart& start) noexcept {
  Cache& cache = Cache::instance();
  kept_.reset();
  asked_ = stamp;
  if (switched_off() || !cache.clock_steady(start)) return false;
  std::shared_ptr<const Snapshot> s = cache.find(stamp);
  if (!s) return false;
  cache.hits.fetch_add(1, std::memory_order_relaxed);
  text_ = s->text();
  table_ = &s->table();
  kept_ = std::move(s);
  return true;
}

bool Loaded::may_use_kept() const noexcept {
  try {
    return !switched_off() && Cache::instance().any_by_stamp();
  } catch (...) {
    return true;  // (asked, then)
  }
}

bool Loaded::watched(std::string_view path) noexcept {
  kept_.reset();
  ticket_ = {};
  if (switched_off()) return false;
  try {
    Cache& cache = Cache::instance();
    if (std::shared_ptr<const Snapshot> s = cache.watched(path);
        s && env::watch::unchanged(s->ticket())) {
      cache.hits.fetch_add(1, std::memory_order_relaxed);
      text_ = s->text();
      table_ = &s->table();
      kept_ = std::move(s);
      return true;
    }
  } catch (...) {
    // (A failed lock of the slots: the file is read.)
  }
  return false;
}

void Loaded::arm(const std::string& path) noexcept {
  table_ticket_ = false;
  ticket_ = switched_off() ? env::watch::Ticket{} : env::watch::arm(path);
}

void Loaded::arm_for_change(const std::string& path) noexcept {
  if (!switched_off()) {
    try {
      if (std::shared_ptr<const Snapshot> s = Cache::instance().watched(path);
          s && env::watch::unchanged(s->ticket())) {
        ticket_ = s->ticket();
        table_ticket_ = true;
        return;
      }
    } catch (...) {
      // (A failed lock of the slots: the watches are made.)
    }
  }
  arm(path);
}

bool Loaded::load(const std::string& path, env::FileLock& lock, const ReadStart& start) {
  if (loaded()) return true;                   // loaded before, or taken from the cache
  const env::FileStamp& stamp = lock.stamp();  // (kept by the lock after its release)
  // A reader may take a table kept of a file of this very stamp (one that
  // looked before it locked asked about this very file). A writer never
  // does: a stamp cannot tell that no write was under way while the table's
  // bytes were read, and a change built on such bytes would write an older
  // text back.
  if (lock.shared() && asked_ != stamp && use_kept(stamp, start)) return true;
  // A writer takes the table kept under a ticket when the notification
  // proves, with the lock held, that nothing changed the file since its
  // bytes were read, and the locked file is the one they were read from.
  if (!lock.shared() && !switched_off()) {
    try {
      std::shared_ptr<const Snapshot> s = Cache::instance().watched(path);
      if (s && s->stamp() == stamp && env::watch::unchanged(s->ticket())) {
        ticket_ = s->ticket();
        text_ = s->text();
        table_ = &s->table();
        kept_ = std::move(s);
        return true;
      }
    } catch (...) {
    }
  }
  // A kept table's ticket vouches for no bytes read now: this read has none
  // (it is neither kept nor its change kept after the rename).
  if (table_ticket_) {
    ticket_ = {};
    table_ticket_ = false;
  }

  Scratch& sc = scratch();
  const auto size = static_cast<std::size_t>(stamp.size);
  used_scratch_ = true;
  read_failed_ = false;
  why_ = Load::ok;
  // A large file is read in pieces, each parsed right after its read while
  // its bytes are still in the processor's own cache (one read and then a
  // parse would fetch the whole text from memory a second time). The size
  // the lock saw is the plan: a file that shrank ends at its short read, and
  // one that grew is read as far as that size.
  char* const bytes = sc.reserve(size);
  Table& table = sc.table();
  table.load_begin(bytes, size);
  const std::size_t piece = size > kWholeReadBytes ? kReadPieceBytes : size;
  std::size_t got = 0;
  for (;;) {
    const std::size_t want = std::min(piece, size - got);
    std::size_t n = 0;
    if (lock.read({bytes + got, want}, n) != env::Err::ok) {
      read_failed_ = true;
      return false;
    }
    got += n;
    if (n < want || got == size) break;
    table.load_more(got);
  }
  // Kept only on a file system whose stamps can be trusted (asked of the
  // open file, before a reader's lock goes), with the clocks agreeing
  // throughout, and either under the notification's ticket (taken before
  // the file was opened) or on the strength of its stamp alone: the stamp,
  // asked again after the read, the same (a write that began or ended
  // meanwhile shows as another one), and times older than the read's start
  // by more than a stalled writer may take. (A ticket makes the second
  // look unneeded.)
  const bool keepable = !switched_off() && got == stamp.size && got <= kMaxFileBytes;
  env::FileStamp after;
  const bool by_stamp = keepable && !ticket_.valid &&
                        clearly_older(stamp, start, kMinGranularityNs + kStallMarginNs) &&
                        env::restamp(lock, after) && after == stamp;
  const bool old_enough = by_stamp || (keepable && ticket_.valid);
  const env::StampTrust trust = old_enough ? env::stamp_trust(lock) : env::StampTrust{};
  if (lock.shared())
    unlock_failed_ = lock.release() != env::Err::ok;
  else
    lock.done_reading();  // (where the handle would stand in the replace's way)

  text_ = std::string_view(bytes, got);
  table_ = &table;
  why_ = table.load_end(got);
  if (why_ != Load::ok) return false;
  loaded_ = true;

  Cache& cache = Cache::instance();
  if (old_enough && cache.clock_steady(start)) {
    const ReadStart end = ReadStart::now();
    const bool steady =
        end.monotonic_ns != kUnknown && std::abs((end.wall_ns - end.monotonic_ns) -
                                                 (start.wall_ns - start.monotonic_ns)) <= kStepNs;
    const bool stamp_vouches =
        by_stamp &&
        clearly_older(stamp, start,
                      std::max(trust.granularity_ns, kMinGranularityNs) + kStallMarginNs);
    if (trust.reliable && steady && (stamp_vouches || ticket_.valid)) {
      if (!lock.shared()) {
        keep_later_ = true;
        keep_by_stamp_ = stamp_vouches;
        read_stamp_ = stamp;
        return true;
      }
      try {
        cache.keep(path, std::make_shared<const Snapshot>(stamp, ticket_, stamp_vouches, text_,
                                                          sc.table()));
      } catch (const std::bad_alloc&) {
        // Not kept; this call has what it needs.
      }
    }
  }
  return true;
}

void Loaded::keep_unchanged(const std::string& path) noexcept {
  if (!keep_later_) return;
  keep_later_ = false;
  // What was read is what the ticket (or the stamp) vouches for, whenever
  // it is kept: a change since moves the ticket, or shows another stamp.
  try {
    Cache::instance().keep(path, std::make_shared<const Snapshot>(read_stamp_, ticket_,
                                                                  keep_by_stamp_, text_, *table_));
  } catch (...) {
    // Not kept; the next call reads the file.
  }
}

Loaded::~Loaded() {
  if (used_scratch_) scratch().trim();
}

namespace cache {

void keep_nothing() noexcept { g_switched_off.store(1, std::memory_order_relaxed); }

void keep_written(const std::string& path, std::unique_ptr<ChangeMemory>& written,
                  const env::watch::Ticket& before, const Derivation& how) noexcept {
  if (switched_off() || !before.valid || !written || written->text.size() > kMaxFileBytes) return;
  try {
    // Watches on the new file first, then the proof that the one change
    // since `before` was the caller's own rename. (A change after the
    // proof moves `now`, which every use of the table asks.)
    const env::watch::Ticket now = env::watch::arm(path);
    env::FileStamp stamp;
    if (!now.valid || !env::stamp_file(path, stamp) || stamp.size != written->text.size() ||
        !env::watch::only_own_rename(before))
      return;
    ChangeMemory& m = *written;
    if (how.from == nullptr || !m.table.load_replaced(*how.from, how.name, how.value_size, m.text))
      if (m.table.load(m.text) != Load::ok) return;
    Cache::instance().keep(path, std::make_shared<const Snapshot>(stamp, now, std::move(written)));
  } catch (...) {
    // Not kept: the next call reads the file.
  }
}

void forget(const std::string& path) noexcept {
  try {
    Cache::instance().forget(path);
  } catch (...) {  // a failed lock: nothing is dropped, and the stamp rule still holds
  }
}

Usage usage() noexcept {
  try {
    return Cache::instance().usage();
  } catch (...) {
    return {};
  }
}

namespace testing {
void reset() noexcept {
  Cache& c = Cache::instance();
  try {
    c.clear();
  } catch (...) {
  }
  c.hits = 0;
  (void)take_spare();
  delete g_change_spare.exchange(nullptr);
  g_switched_off.store(-1);
  env::watch::testing::reset();
}
long hits() noexcept { return Cache::instance().hits.load(); }
std::size_t thread_bytes() noexcept {
  return static_cast<std::size_t>(std::max<std::ptrdiff_t>(g_thread_bytes.load(), 0));
}
}  // namespace testing

}  // namespace cache
}  // namespace qor::store
