// The change notification on Linux: inotify watches on a kept file, its
// directory and every directory above it, and /proc/self/mountinfo, all in
// one epoll set, so that one epoll_wait() of timeout 0 tells whether
// anything may have changed what a path names since a table of it was read.
//
// What it proves, and why
// -----------------------
// The kernel queues an inotify event inside the system call that makes the
// change (write, truncate, rename, unlink, chmod, utimensat), before that
// call returns, and epoll's ready list is updated in the same step. So a
// check made after a change COMPLETED finds an event pending. A stamp cannot
// give this: the kernel sets a file's times when a write starts, so a write
// in place that stalls (a source page being faulted in) while another
// program reads leaves the reader old bytes under a stamp that already
// shows the write; the write's IN_MODIFY comes when it ends, after the read.
//
// For each watched path (a slot, at most kSlots of them):
//  - its directory, for events naming its base name (a write, a change of
//    attributes, a close after writing, a rename to or from it, its creation
//    or removal) and for the directory's own move or removal;
//  - the file's inode, for any write or change of attributes whichever name
//    (a second hard link, a bind mount) it was made through;
//  - each directory above, for events naming the next component, and its
//    own move or removal;
//  - for a symbolic link, the same for the path of its target;
//  - and, for every slot at once, mount changes (mountinfo reports them to
//    epoll as EPOLLPRI).
// While no directory of a path moved or went since its watches were put in
// place (and no mount, no overflow), arming it again only watches the inode
// its name holds afresh: a writer's rename gives the name a new inode, and
// the directories' watches stand.
// A slot's generation counts the events that concern it. A ticket taken
// after the watches are in place and before the file is opened for the read
// remembers the generation; the table read is trusted later only while the
// generation is the same. An overflow of the queue, a mount, an event that
// cannot be attributed or a failure of the watch itself moves the epoch,
// which every ticket holds too. Events naming other files of a directory
// (a writer's temporary file, the writers' queue, backups) move nothing.
//
// Draining (reading the inotify descriptor until it is empty) happens under
// a mutex; a counter that is odd while a drain is under way tells a check
// that found nothing pending, because a drain had just taken the events,
// to wait for that drain to move the generations before it compares them.
// A mount seen by another thread's check is the one gap: between that
// thread's poll and its moving the epoch (a few instructions) a check of a
// third thread finds nothing pending.
//
// When there is no notification (and the callers fall back to the stamp):
// the inotify instance, the epoll set or a watch cannot be had (EMFILE, the
// per-user instance limit; ENOSPC, the watch limit), the path is relative
// (a change of the current directory would change what it names), or the
// inotify descriptor failed. After a fork the child closes the inherited
// descriptors without reading them (a child that read the shared queue
// would take the parent's events) and moves the epoch; it makes a watch of
// its own at its next arm(). Every descriptor is close-on-exec.
#include <fcntl.h>
#include <limits.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/posix/posix_internal.h"
#include "platform/posix/syscalls.h"

namespace qor::env::watch {
namespace {

constexpr std::size_t kSlots = 8;
constexpr std::uint32_t kDirMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
                                   IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kFileMask =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::uint32_t kSelf = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;
// The epoll data of the two descriptors in the set.
constexpr std::uint64_t kInotify = 1, kMounts = 2;

// What one watch descriptor tells a slot about.
struct Interest {
  std::uint32_t slot;
  std::string name;   // the entry of the directory that matters; empty: the file itself
  bool leaf = false;  // the file's own directory (its entry `name` is the file's)
};

struct Slot {
  std::string path;
  bool used = false;
  std::uint64_t order = 0;
  // Events that concerned it; of them, renames onto its name (`own`) and
  // changes of the replaced file's attributes or life (`neutral`, the marks
  // a writer's own rename leaves on the file it replaced).
  std::atomic<std::uint64_t> generation{1};
  std::uint64_t own = 0;
  std::uint64_t neutral = 0;
  // Whether the directories above still are the ones watched: true from a
  // whole arm of a path without a symbolic link in it (at the epoch
  // `chain_epoch`) until an event moves or removes one of them. While it
  // holds, an arm only watches the inode the path names afresh (a writer's
  // rename gives the path a new one).
  bool chain = false;
  std::uint64_t chain_epoch = 0;
};

class Watch {
 public:
  Watch() {
    on_fork_child(kRankChangeWatch, this,
                  [](void* w) noexcept { static_cast<Watch*>(w)->drop_inherited(); });
  }

  Ticket arm(const std::string& path) noexcept {
    if (path.empty() || path.front() != '/') return {};
    try {
      std::lock_guard hold(mu_);
      if (!ready()) return {};
      drain();
      Slot& s = slot_for(path);
      const auto index = static_cast<std::uint32_t>(&s - slots_.data());
      if (s.chain && s.chain_epoch == epoch_.load()) {
        // The directories stand as watched: the inode the name holds now
        // is watched in place of the one before, if the name is no
        // symbolic link (one swapped in after the look raises an event in
        // the watched directory, which moves the ticket).
        struct stat st {};
        for (auto& [wd, list] : by_wd_)
          std::erase_if(list, [&](const Interest& i) { return i.slot == index && i.name.empty(); });
        if (sys::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
          if (!add(index, path, kFileMask | IN_DONT_FOLLOW, {})) return fail_slot(s);
          return ticket_of(index);
        }
      }
      s.chain = false;
      forget_interests(index);
      if (!watch_chain(index, path)) return fail_slot(s);
      // The target of a symbolic link anywhere on the path.
      if (std::unique_ptr<char, decltype(&std::free)> real(sys::realpath(path.c_str()), &std::free);
          real == nullptr) {
        return fail_slot(s);
      } else if (path != real.get()) {
        if (!watch_chain(index, real.get())) return fail_slot(s);
      } else {
        s.chain = true;
        s.chain_epoch = epoch_.load();
      }
      return ticket_of(index);
    } catch (...) {
      return {};
    }
  }

  bool unchanged(const Ticket& t) noexcept {
    if (!t.valid || t.slot >= kSlots) return false;
    const int ep = ep_.load(std::memory_order_acquire);
    if (ep < 0 || epoch_.load(std::memory_order_acquire) != t.epoch) return false;
    epoll_event ev[2];
    const int n = sys::epoll_wait(ep, ev, 2, 0);
    if (n < 0) return false;
    for (int i = 0; i < n; ++i)
      if (ev[i].data.u64 == kMounts) epoch_.fetch_add(1);
    if (n > 0 || (draining_.load() & 1) != 0) {
      try {
        std::lock_guard hold(mu_);
        drain();
      } catch (...) {
        return false;
      }
    }
    return epoch_.load() == t.epoch && slots_[t.slot].generation.load() == t.generation;
  }

  bool only_own_rename(const Ticket& t) noexcept {
    if (!t.valid || t.slot >= kSlots) return false;
    try {
      std::lock_guard hold(mu_);
      if (!ready() || epoch_.load() != t.epoch) return false;
      epoll_event ev[2];
      const int n = sys::epoll_wait(ep_.load(), ev, 2, 0);
      if (n < 0) return false;
      for (int i = 0; i < n; ++i)
        if (ev[i].data.u64 == kMounts) epoch_.fetch_add(1);
      // Nothing pending, and no drain under way (that takes mu_): nothing
      // to read.
      if (n > 0) drain();
      const Slot& s = slots_[t.slot];
      return epoch_.load() == t.epoch && s.own == t.own + 1 &&
             s.generation.load() - t.generation == 1 + (s.neutral - t.neutral);
    } catch (...) {
      return false;
    }
  }

  void reset() noexcept {
    std::lock_guard hold(mu_);
    close_all();
    broken_ = false;
  }

  std::atomic<long> events{0};

 private:
  bool ready() {
    if (ep_.load() >= 0) return true;
    if (broken_) return false;
    const int in = sys::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    const int ep = in >= 0 ? sys::epoll_create1(EPOLL_CLOEXEC) : -1;
    const int mounts = ep >= 0 ? sys::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC) : -1;
    epoll_event a{};
    a.events = EPOLLIN;
    a.data.u64 = kInotify;
    epoll_event b{};
    b.events = EPOLLPRI | EPOLLERR;
    b.data.u64 = kMounts;
    if (mounts < 0 || sys::epoll_ctl(ep, EPOLL_CTL_ADD, in, &a) != 0 ||
        sys::epoll_ctl(ep, EPOLL_CTL_ADD, mounts, &b) != 0) {
      for (int fd : {in, ep, mounts})
        if (fd >= 0) (void)sys::close(fd);
      broken_ = true;  // the limits are the user's: no retry for every load
      return false;
    }
    in_ = in;
    mounts_ = mounts;
    ep_.store(ep, std::memory_order_release);
    return true;
  }

  // Reads the pending events and moves the generations they concern (under
  // mu_). A directory busy with other files (a log written beside the store)
  // may queue events as fast as they are read: after kMostReads reads the
  // rest counts as an overflow, so that no drain goes on for ever.
  void drain() noexcept {
    if (in_ < 0) return;
    constexpr int kMostReads = 4;
    draining_.fetch_add(1);
    alignas(inotify_event) char buf[16384];
    for (int reads = 0;; ++reads) {
      if (reads == kMostReads) {
        epoch_.fetch_add(1);
        break;
      }
      const ssize_t n = sys::inotify_read(in_, buf, sizeof buf);
      if (n < 0) {
        if (errno != EAGAIN) {
          // The queue can no longer be read: nothing it held can be trusted.
          close_all();
          broken_ = true;
        }
        break;
      }
      if (n == 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        events.fetch_add(1, std::memory_order_relaxed);
        attribute(*e);
      }
      // A read that left room for the longest event took every event
      // queued (the kernel copies events while they fit): the queue was
      // empty then, and what came since is pending for the next check.
      if (static_cast<std::size_t>(n) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buf) break;
    }
    draining_.fetch_add(1);
  }

  void attribute(const inotify_event& e) {
    if ((e.mask & IN_Q_OVERFLOW) != 0 || e.wd < 0) {
      epoch_.fetch_add(1);
      return;
    }
    const auto it = by_wd_.find(e.wd);
    if (it == by_wd_.end()) {
      epoch_.fetch_add(1);  // a watch this process never added
      return;
    }
    const std::string_view name = e.len > 0 ? std::string_view(e.name) : std::string_view();
    for (const Interest& i : it->second) {
      Slot& s = slots_[i.slot];
      if (i.name.empty()) {
        // The file itself: the marks a rename over it leaves are neutral.
        if ((e.mask & (IN_ATTRIB | IN_DELETE_SELF | IN_IGNORED)) != 0 &&
            (e.mask & ~(IN_ATTRIB | IN_DELETE_SELF | IN_IGNORED)) == 0)
          ++s.neutral;
        s.generation.fetch_add(1);
      } else if ((e.mask & kSelf) != 0 || name == i.name) {
        if ((e.mask & IN_MOVED_TO) != 0 && name == i.name) ++s.own;
        // A directory of the chain moved, went or had its next component
        // changed: the next arm watches the whole path again.
        if ((e.mask & kSelf) != 0 || !i.leaf) s.chain = false;
        s.generation.fetch_add(1);
      }
    }
    if ((e.mask & IN_IGNORED) != 0) by_wd_.erase(it);
  }

  Slot& slot_for(const std::string& path) {
    for (Slot& s : slots_)
      if (s.used && s.path == path) {
        s.order = ++order_;
        return s;
      }
    Slot* victim = &slots_[0];
    for (Slot& s : slots_) {
      if (!s.used) {
        victim = &s;
        break;
      }
      if (s.order < victim->order) victim = &s;
    }
    victim->path = path;
    victim->used = true;
    victim->chain = false;
    victim->order = ++order_;
    victim->generation.fetch_add(1);  // no ticket of its former path holds
    return *victim;
  }

  void forget_interests(std::uint32_t slot) {
    for (auto& [wd, list] : by_wd_)
      std::erase_if(list, [&](const Interest& i) { return i.slot == slot; });
  }

  bool add(std::uint32_t slot, const std::string& what, std::uint32_t mask, std::string name,
           bool leaf = false) {
    const int wd = sys::inotify_add_watch(in_, what.c_str(), mask);
    if (wd < 0) return false;
    by_wd_[wd].push_back({slot, std::move(name), leaf});
    return true;
  }

  // The file `path` names and every directory above it.
  bool watch_chain(std::uint32_t slot, const std::string& path) {
    if (!add(slot, path, kFileMask, {})) return false;
    std::string at = path;
    bool leaf = true;
    while (at.size() > 1) {
      const std::size_t cut = at.find_last_of('/');
      std::string name = at.substr(cut + 1);
      at.resize(cut == 0 ? 1 : cut);
      if (name.empty()) continue;  // a trailing or doubled separator
      if (!add(slot, at, kDirMask, std::move(name), leaf)) return false;
      leaf = false;
    }
    return true;
  }

  Ticket ticket_of(std::uint32_t slot) const {
    const Slot& s = slots_[slot];
    Ticket t;
    t.slot = slot;
    t.generation = s.generation.load();
    t.epoch = epoch_.load();
    t.own = s.own;
    t.neutral = s.neutral;
    t.valid = true;
    return t;
  }

  Ticket fail_slot(Slot& s) {
    s.generation.fetch_add(1);
    s.used = false;
    s.chain = false;
    return {};
  }

  void close_all() noexcept {
    epoch_.fetch_add(1);
    const int ep = ep_.exchange(-1);
    for (int fd : {in_, ep, mounts_})
      if (fd >= 0) (void)sys::close(fd);
    in_ = mounts_ = -1;
    by_wd_.clear();
    for (Slot& s : slots_) s.used = false;
  }

  // In the child of a fork: the inherited descriptors go unread. (The
  // child runs alone here, and mu_ is free: the registry took it around
  // the fork.)
  void drop_inherited() noexcept {
    epoch_.fetch_add(1);
    const int ep = ep_.exchange(-1);
    for (int fd : {in_, ep, mounts_})
      if (fd >= 0) (void)::close(fd);
    in_ = mounts_ = -1;
    by_wd_.clear();
    for (Slot& s : slots_) s.used = false;
  }

  ForkSafeMutex mu_{kRankChangeWatch};
  int in_ = -1;
  int mounts_ = -1;
  std::atomic<int> ep_{-1};
  bool broken_ = false;
  std::atomic<std::uint64_t> epoch_{1};
  std::atomic<std::uint64_t> draining_{0};
  std::array<Slot, kSlots> slots_;
  std::uint64_t order_ = 0;
  std::unordered_map<int, std::vector<Interest>> by_wd_;
};

Watch& instance() {
  static Watch w;
  return w;
}

}  // namespace

Ticket arm(const std::string& path) noexcept { return instance().arm(path); }
bool unchanged(const Ticket& t) noexcept { return instance().unchanged(t); }
bool only_own_rename(const Ticket& t) noexcept { return instance().only_own_rename(t); }

namespace testing {
void reset() noexcept { instance().reset(); }
long events() noexcept { return instance().events.load(); }
}  // namespace testing

}  // namespace qor::env::watch
