// The read cache under the change notification and under its fallback: a
// get begun after any kind of change completed never gives the older value
// (a set of ours that replaces the file or rewrites it in place, an
// editor's rename, a write in place, truncate and rewrite, times put back,
// chmod, a rename of a directory above, a bind mount over the directory, a
// write through a second hard link); a write in place stalled inside the
// kernel (a source page held back by userfaultfd) is neither served stale
// nor written back by a set; a warm get makes one system call; every
// failure of the notification's calls falls back to the stamp, never to a
// wrong value; and a forked child neither misses changes nor takes the
// parent's events.
#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "QOR_api.h"
#include "platform/env.h"
#include "platform/testing.h"
#include "store/cache.h"
#include "tests/support/fixture.h"

namespace qor::store {
namespace {

using namespace std::chrono_literals;
using test::read_file;
using test::write_file;

void pwrite_at(const std::string& path, const std::string& text, off_t at = 0) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), at), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// The notification switched off for the life of the object: the first
// inotify_init1 fails as at the per-user instance limit.
class NoNotification {
 public:
  NoNotification() {
    cache::testing::reset();
    env::testing::fail_syscall_at(1, EMFILE, "inotify_init1");
  }
  ~NoNotification() {
    env::testing::fail_syscall_at(0, 0);
    cache::testing::reset();
  }
};

class Notify : public test::IsolatedTest {
 protected:
  void SetUp() override {
    ::mkdir(top_.c_str(), 0755);
    ::mkdir(sub_.c_str(), 0755);
    file_ = sub_ + "/QOR.cfg";
    cache::testing::reset();
  }
  void TearDown() override { cache::testing::reset(); }

  [[nodiscard]] std::string get(const char* name = "name") const {
    char buffer[1025];
    unsigned short len = sizeof buffer;
    int rc = QOR_getCfgDataEx(file_.c_str(), name, buffer, &len);
    return rc == 0 ? std::string(buffer, len) : "(code " + std::to_string(rc) + ")";
  }

  std::string top_ = dir_ / "top";
  std::string sub_ = top_ + "/cfg";
  std::string file_;
};

// Each kind of change, made after the table was kept and served warm: the
// next get gives the new value.
TEST_F(Notify, EveryKindOfChangeIsSeenByTheNextGet) {
  const std::string before = "# c\r\nname=aaaa\r\nother=1\r\n";
  const std::string after = "# c\r\nname=bbbb\r\nother=1\r\n";
  const std::string moved = dir_ / "moved";
  const std::string elsewhere = dir_ / "elsewhere";
  const std::string link = dir_ / "second-link.cfg";
  // Whether this test may mount (root, in a namespace that allows it).
  const bool may_mount = [&] {
    if (::geteuid() != 0 || ::mount(sub_.c_str(), sub_.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return false;
    ::umount2(sub_.c_str(), MNT_DETACH);
    return true;
  }();
  struct Case {
    const char* change;
    std::function<void()> apply;
    std::function<void()> undo;
    bool needs_root = false;
    bool one_name = false;  // the store without its second hard link
  };
  const Case cases[] = {
      {"a set through the library (a replace)",
       [&] { ASSERT_EQ(QOR_setCfgDataEx(file_.c_str(), "name", "bbbb"), 0); },
       {},
       false,
       true},
      {"a set through the library (in place: the store has a second name)",
       [&] { ASSERT_EQ(QOR_setCfgDataEx(file_.c_str(), "name", "bbbb"), 0); },
       {}},

      {"an editor's rename",
       [&] {
         write_file(sub_ + "/QOR.cfg~", after);
         ASSERT_TRUE(test::move_over(sub_ + "/QOR.cfg~", file_));
       },
       {}},
      {"a write in place of the same size", [&] { pwrite_at(file_, "# c\r\nname=bbbb"); }, {}},
      {"truncate and rewrite",
       [&] {
         ASSERT_EQ(::truncate(file_.c_str(), 0), 0);
         pwrite_at(file_, after);
       },
       {}},
      {"a write in place with the times put back",
       [&] {
         struct stat st {};
         ASSERT_EQ(::stat(file_.c_str(), &st), 0);
         pwrite_at(file_, "# c\r\nname=bbbb");
         const timespec t[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), t, 0), 0);
       },
       {}},
      {"chmod (the file becomes unreadable to a get that is not root)",
       [&] {
         ASSERT_EQ(::chmod(file_.c_str(), 0600), 0);
         pwrite_at(file_, "# c\r\nname=bbbb");
       },
       {}},
      {"a rename of a directory above the store",
       [&] {
         ::mkdir(elsewhere.c_str(), 0755);
         write_file(elsewhere + "/QOR.cfg", after);
         ASSERT_EQ(::rename(top_.c_str(), moved.c_str()), 0);
         ASSERT_EQ(::mkdir(top_.c_str(), 0755), 0);
         ASSERT_EQ(::rename(elsewhere.c_str(), sub_.c_str()), 0);
       },
       [&] { std::filesystem::remove_all(moved); }},
      {"a bind mount over the directory",
       [&] {
         ::mkdir(elsewhere.c_str(), 0755);
         write_file(elsewhere + "/QOR.cfg", after);
         ASSERT_EQ(::mount(elsewhere.c_str(), sub_.c_str(), nullptr, MS_BIND, nullptr), 0)
             << std::strerror(errno);
       },
       [&] {
         ::umount2(sub_.c_str(), MNT_DETACH);
         std::filesystem::remove_all(elsewhere);
       },
       true},
      {"a write through a second hard link", [&] { pwrite_at(link, "# c\r\nname=bbbb"); },
       [&] { ::unlink(link.c_str()); }},
  };
  for (const bool notified : {true, false}) {
    std::optional<NoNotification> none;
    if (!notified) none.emplace();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.change) + (notified ? "" : ", without notification"));
      if (c.needs_root && !may_mount) continue;
      write_file(file_, before);
      ::unlink(link.c_str());
      if (!c.one_name) {
        ASSERT_EQ(::link(file_.c_str(), link.c_str()), 0);
      }
      if (!notified) std::this_thread::sleep_for(std::chrono::nanoseconds(kStallMarginNs) + 100ms);
      EXPECT_EQ(get(), "aaaa");
      const long hits = cache::testing::hits();
      EXPECT_EQ(get(), "aaaa");
      EXPECT_EQ(cache::testing::hits(), hits + 1) << "the table was not kept";
      c.apply();
      EXPECT_EQ(get(), "bbbb");
      if (c.undo) c.undo();
    }
  }
}

// A warm get under the notification polls once: no open, no look at the
// file.
TEST_F(Notify, AWarmGetPollsOnce) {
  write_file(file_, "name=v\r\n");
  EXPECT_EQ(get(), "v");
  EXPECT_EQ(get(), "v");
  env::testing::fail_syscall_at(1'000'000, EIO);
  EXPECT_EQ(get(), "v");
  const long calls = env::testing::syscall_count();
  env::testing::fail_syscall_at(0, 0);
  EXPECT_EQ(calls, 1);
  RecordProperty("syscalls_warm_get", static_cast<int>(calls));
}

// A source page held back by userfaultfd stalls a pwrite after the kernel
// set the file's times and before it copied the bytes.
class StalledWrite {
 public:
  // Whether userfaultfd may be used here (root, or the system allows it).
  static bool permitted() {
    std::ifstream f("/proc/sys/vm/unprivileged_userfaultfd");
    int allowed = 0;
    f >> allowed;
    if (allowed == 0 && ::geteuid() != 0) return false;
    const int fd = static_cast<int>(::syscall(SYS_userfaultfd, O_CLOEXEC));
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }

  // Writes `text` at 0 into `path` from a page that arrives `stall` after
  // the write faulted on it; faulted() tells once the write is held.
  StalledWrite(const std::string& path, std::string text, std::chrono::milliseconds stall)
      : text_(std::move(text)) {
    page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    uffd_ = static_cast<int>(::syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
    uffdio_api api{};
    api.api = UFFD_API;
    EXPECT_EQ(::ioctl(uffd_, UFFDIO_API, &api), 0);
    area_ = ::mmap(nullptr, page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    uffdio_register reg{};
    reg.range.start = reinterpret_cast<unsigned long>(area_);
    reg.range.len = page_;
    reg.mode = UFFDIO_REGISTER_MODE_MISSING;
    EXPECT_EQ(::ioctl(uffd_, UFFDIO_REGISTER, &reg), 0);
    server_ = std::thread([this, stall] {
      pollfd p{uffd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) return;
      uffd_msg msg{};
      if (::read(uffd_, &msg, sizeof msg) != sizeof msg) return;
      faulted_ = true;
      std::this_thread::sleep_for(stall);
      std::string source(page_, '\0');
      std::memcpy(source.data(), text_.data(), text_.size());
      uffdio_copy copy{};
      copy.dst = reinterpret_cast<unsigned long>(area_);
      copy.src = reinterpret_cast<unsigned long>(source.data());
      copy.len = page_;
      (void)::ioctl(uffd_, UFFDIO_COPY, &copy);
    });
    writer_ = std::thread([this, path] {
      const int fd = ::open(path.c_str(), O_WRONLY);
      wrote_ = ::pwrite(fd, area_, text_.size(), 0) == static_cast<ssize_t>(text_.size());
      ::close(fd);
      done_ = true;
    });
  }
  ~StalledWrite() {
    writer_.join();
    server_.join();
    ::munmap(area_, page_);
    ::close(uffd_);
  }
  [[nodiscard]] bool faulted() const { return faulted_; }
  [[nodiscard]] bool done() const { return done_; }
  [[nodiscard]] bool wrote() const { return wrote_; }
  void wait() {
    while (!done_) std::this_thread::sleep_for(1ms);
  }

 private:
  std::string text_;
  std::size_t page_ = 0;
  int uffd_ = -1;
  void* area_ = nullptr;
  std::atomic<bool> faulted_{false}, done_{false}, wrote_{false};
  std::thread server_, writer_;
};

// Gets during the stall may give the old value (the write is under way);
// once the write returned, no get gives it, a set of another name keeps
// the written value, and a set back to the old value writes it.
TEST_F(Notify, AStalledWriteInPlaceIsNeitherServedStaleNorWrittenBack) {
  if (!StalledWrite::permitted()) GTEST_SKIP() << "userfaultfd is not permitted here";
  long stale = 0, lost = 0, rounds = 0;
  for (const bool notified : {true, false}) {
    std::optional<NoNotification> none;
    if (!notified) none.emplace();
    for (const auto stall : {60ms, 150ms, 400ms}) {
      SCOPED_TRACE(std::to_string(stall.count()) + " ms" + (notified ? "" : ", no notification"));
      ++rounds;
      write_file(file_, "Counter=1000\r\nOther=0\r\n");
      EXPECT_EQ(get("Counter"), "1000");
      {
        StalledWrite w(file_, "Counter=2000", stall);
        while (!w.faulted()) std::this_thread::sleep_for(1ms);
        while (!w.done()) {
          const std::string v = get("Counter");
          EXPECT_TRUE(v == "1000" || v == "2000") << v;
        }
        ASSERT_TRUE(w.wrote());
      }
      if (get("Counter") != "2000") ++stale;
      EXPECT_EQ(get("Counter"), "2000");
      ASSERT_EQ(QOR_setCfgDataEx(file_.c_str(), "Other", "1"), 0);
      if (read_file(file_).find("Counter=2000") == std::string::npos) ++lost;
      ASSERT_EQ(QOR_setCfgDataEx(file_.c_str(), "Counter", "1000"), 0);
      EXPECT_NE(read_file(file_).find("Counter=1000"), std::string::npos)
          << "a set of the older value wrote nothing";
    }
  }
  EXPECT_EQ(stale, 0);
  EXPECT_EQ(lost, 0);
  RecordProperty("stalled_rounds", static_cast<int>(rounds));
  RecordProperty("stale", static_cast<int>(stale));
  RecordProperty("lost", static_cast<int>(lost));
}

// A writer in place without a lock, beside gets (during its writes) and
// sets (between them): each value is seen once its write returned, and no
// set writes an older one back.
TEST_F(Notify, AnInPlaceWriterWithoutALockIsNeverHidden) {
  long stale = 0, lost = 0;
  for (const bool notified : {true, false}) {
    std::optional<NoNotification> none;
    if (!notified) none.emplace();
    write_file(file_, "Counter=100000\r\nOther=0\r\n");
    for (int k = 100001; k < 100301; ++k) {
      std::atomic<bool> done{false};
      std::thread writer([&] {
        pwrite_at(file_, "Counter=" + std::to_string(k));
        done = true;
      });
      while (!done) (void)get("Counter");
      writer.join();
      if (get("Counter") != std::to_string(k)) ++stale;
      if (k % 10 == 0) {
        ASSERT_EQ(QOR_setCfgDataEx(file_.c_str(), "Other", std::to_string(k).c_str()), 0);
        if (read_file(file_).find("Counter=" + std::to_string(k)) == std::string::npos) ++lost;
      }
    }
  }
  EXPECT_EQ(stale, 0);
  EXPECT_EQ(lost, 0);
  RecordProperty("stale", static_cast<int>(stale));
  RecordProperty("lost", static_cast<int>(lost));
}

// Each call of the notification failed in turn (its first, second and third
// call): gets and sets keep giving the right values.
TEST_F(Notify, EveryFailureOfTheNotificationFallsBack) {
  const char* calls[] = {"inotify_init1", "inotify_add_watch", "inotify_read",
                         "epoll_create1", "epoll_ctl",         "epoll_wait"};
  int round = 0;
  for (const char* call : calls) {
    {
      for (long n = 1; n <= 3; ++n) {
        SCOPED_TRACE(std::string(call) + " call " + std::to_string(n));
        const std::string v = std::to_string(++round);
        cache::testing::reset();
        write_file(file_, "name=" + v + "\r\n");
        env::testing::fail_syscall_at(n, EMFILE, call);
        EXPECT_EQ(get(), v);
        EXPECT_EQ(get(), v);
        pwrite_at(file_, "name=x");
        EXPECT_EQ(get(), "x" + v.substr(1));
        ASSERT_EQ(QOR_setCfgDataEx(file_.c_str(), "name", ("y" + v).c_str()), 0);
        EXPECT_EQ(get(), "y" + v);
        pwrite_at(file_, "name=z");
        EXPECT_EQ(get(), "z" + v);
        env::testing::fail_syscall_at(0, 0);
      }
    }
  }
}

// After a fork the child's gets and the parent's see every change, and
// the child's use of the library takes no event from the parent.
TEST_F(Notify, AForkedChildAndItsParentBothSeeChanges) {
  write_file(file_, "name=1\r\n");
  EXPECT_EQ(get(), "1");
  EXPECT_EQ(get(), "1");
  const pid_t child = ::fork();
  if (child == 0) {
    int bad = get() != "1";
    pwrite_at(file_, "name=2");
    bad |= get() != "2";
    bad |= get() != "2";
    _exit(bad);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(get(), "2") << "the parent missed the child's change";
  pwrite_at(file_, "name=3");
  EXPECT_EQ(get(), "3");
}

// A store of `entries` lines "keyN=value-N" and a comment each, about 50
// bytes an entry.
std::string numbered_entries(int entries) {
  std::string text;
  for (int i = 0; i < entries; ++i)
    text += "key" + std::to_string(i) + "=value-" + std::to_string(i) + "\r\n# of key" +
            std::to_string(i) + ", a comment\r\n";
  return text;
}

// A set keeps its new text as the table of the file it renamed into place
// (the entries after the changed line found where they moved to, an added
// one found too), and a set that changes nothing keeps the table it read:
// the gets after each serve from the kept table, and give what the file
// holds.
TEST_F(Notify, ASetsOwnTextServesTheNextGets) {
  write_file(file_, numbered_entries(2000));
  std::map<std::string, std::string> want;
  for (const char* name : {"key0", "key10", "key11", "key1998", "key1999"})
    want[name] = std::string("value-") + (name + 3);
  struct Case {
    const char* what;
    const char* name;
    const char* value;
    bool changed_outside = false;  // the file rewritten by another program first
  };
  const Case cases[] = {
      {"a longer value", "key10", "a value longer than the one before"},
      {"a shorter value", "key10", "s"},
      {"the last entry", "key1999", "x"},
      {"an entry added", "added", "new"},
      {"the same value, on a kept table", "key10", "s"},
      {"the same value, on the file read again", "key11", "value-11", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.changed_outside) write_file(file_, read_file(file_) + "# a comment\r\n");
    ASSERT_EQ(QOR_setCfgDataEx(file_.c_str(), c.name, c.value), 0);
    want[c.name] = c.value;
    const long hits = cache::testing::hits();
    for (const auto& [name, value] : want) EXPECT_EQ(get(name.c_str()), value) << name;
    EXPECT_EQ(cache::testing::hits(), hits + static_cast<long>(want.size()))
        << "the file was read again";
  }
}

// The memory a set's new text was built in serves the next set of a file of
// about its size only: after sets on a large store and on a small one, the
// cache holds both tables in about 1.5 times their files' sizes.
TEST_F(Notify, SetsOnALargeAndASmallStoreKeepWhatEachNeeds) {
  const std::string large = sub_ + "/large.cfg";
  write_file(large, numbered_entries(20000));
  write_file(file_, numbered_entries(100));
  for (int round = 0; round < 3; ++round)
    for (const std::string& path : {large, file_})
      ASSERT_EQ(QOR_setCfgDataEx(path.c_str(), "key1", std::to_string(round).c_str()), 0);
  const cache::Usage u = cache::usage();
  EXPECT_EQ(u.files, 2u);
  EXPECT_LE(static_cast<double>(u.bytes), 1.5 * static_cast<double>(u.file_bytes));
}

}  // namespace
}  // namespace qor::store
