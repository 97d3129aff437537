// The store's lock against other processes: a lock holder that dies, the
// bounded lock wait, gets sharing the lock, a lock that must not live on in
// a process the holder started, and the writers' queue (its order, writers
// killed in it, a queue file that cannot be used, the queue file's
// permissions). Every child is a fork() of the test process (the flock
// queue's properties are POSIX ones) that reports through its exit code or
// a pipe. Many processes setting at once, writers killed at random moments
// and readers against acknowledged sets are shown on both platforms by the
// reliability tests.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "QOR_api.h"
#include "QOR_status.h"
#include "platform/env.h"
#include "platform/testing.h"
#include "store/cache.h"
#include "store/store.h"
#include "tests/support/child_process.h"
#include "tests/support/fixture.h"

namespace qor::store {
namespace {

using namespace std::chrono_literals;

using test::ChildProcess;
using test::kKilled;
using test::Pipe;

// The writers' queue of the store: how many tickets it has handed out.
std::uint64_t tickets_handed_out(const std::string& dir) {
  std::uint64_t n = 0;
  const int fd = ::open((dir + "/.QOR.cfg.turn").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (::pread(fd, &n, sizeof n, 0) != static_cast<ssize_t>(sizeof n)) n = 0;
    ::close(fd);
  }
  return n;
}

// Waits (at most ten seconds) until the queue has handed out `n` tickets.
bool queue_reaches(const std::string& dir, std::uint64_t n) {
  for (int i = 0; i < 1000; ++i) {
    if (tickets_handed_out(dir) >= n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class StoreStress : public test::IsolatedTest {
 protected:
  void SetUp() override { test::write_file(path_, ""); }
  // Every test leaves the lock wait at its normal bound.
  void TearDown() override { env::testing::set_lock_timeout(0ms); }

  [[nodiscard]] int set(const std::string& name, const std::string& value) const {
    return QOR_setCfgDataEx(path_.c_str(), name.c_str(), value.c_str());
  }

  // The value a get gives, or the get's status code.
  [[nodiscard]] std::pair<int, std::string> get(const std::string& name) const {
    char buffer[1025];
    unsigned short len = sizeof buffer;
    int rc = QOR_getCfgDataEx(path_.c_str(), name.c_str(), buffer, &len);
    return {rc, rc == 0 ? std::string(buffer, len) : std::string()};
  }

  // Temporary files of the store's writers left in its directory.
  [[nodiscard]] std::vector<std::string> temp_files() const {
    std::vector<std::string> found;
    const std::string dir = path_.substr(0, path_.rfind('/'));
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
    while (const dirent* e = d ? ::readdir(d.get()) : nullptr)
      if (std::strncmp(e->d_name, ".QOR.cfg.tmp-", 13) == 0) found.emplace_back(e->d_name);
    return found;
  }

  // A child that takes the store's lock in `mode`, writes one byte to
  // `ready` ('L' when it holds the lock, 'F' when it could not take it) and
  // keeps the lock until `release` reaches its end (or it is killed).
  std::unique_ptr<ChildProcess> holder(env::LockMode mode, Pipe& ready, Pipe* release = nullptr) {
    auto child = ChildProcess::fork([&, mode] {
      ready.close_read();
      if (release != nullptr) release->close_write();
      env::FileLock lock;
      bool held = env::lock_file(path_, mode, lock) == env::Err::ok;
      char c = held ? 'L' : 'F';
      if (!ready.put(&c, 1) || !held) return 1;
      if (release == nullptr) {
        for (;;) ::pause();
      }
      (void)release->get(&c, 1);  // returns at the pipe's end
      return lock.release() == env::Err::ok ? 0 : 2;
    });
    return child;
  }

  // A child holding the store's lock in turn and a forked set of `value`
  // queued behind it; `start` is the queue's count of tickets before them.
  void queue_behind_a_holder(const char* value, std::unique_ptr<ChildProcess>& holding,
                             std::unique_ptr<ChildProcess>& waiting, std::uint64_t& start) {
    const std::string dir = path_.substr(0, path_.rfind('/'));
    start = tickets_handed_out(dir);
    ASSERT_GT(start, 0u) << "a set kept no queue";
    Pipe ready;
    holding = holder(env::LockMode::in_turn, ready);
    ready.close_write();
    char c = 0;
    ASSERT_TRUE(ready.get(&c, 1));
    ASSERT_EQ(c, 'L');
    waiting = ChildProcess::fork([this, value] { return set("name", value) == 0 ? 0 : 1; });
    ASSERT_TRUE(queue_reaches(dir, start + 2));
  }

  std::string path_ = dir_ / "QOR.cfg";
};

TEST_F(StoreStress, LockOfAKilledHolderIsFreeAtOnce) {
  ASSERT_EQ(set("name", "before"), 0);
  Pipe ready;
  auto child = holder(env::LockMode::exclusive, ready);
  ready.close_write();
  char c = 0;
  ASSERT_TRUE(ready.get(&c, 1));
  ASSERT_EQ(c, 'L');
  env::testing::set_lock_timeout(100ms);
  ASSERT_EQ(set("name", "while held"), QOR_ERR_LOCK);  // the child does hold it

  child->kill();
  ASSERT_EQ(child->wait(), kKilled);
  // Within one second of the holder's death.
  env::testing::set_lock_timeout(1000ms);
  EXPECT_EQ(set("name", "after"), 0);
  EXPECT_EQ(get("name"), std::make_pair(0, std::string("after")));
}

// Writers that queue get the lock in the order they asked for it, however
// the system schedules them once the lock is let go: the holder, asking
// again the moment it lets go, comes after those that waited. So too when
// a waiter cannot be woken by the kernel (the queue's page not mapped, no
// futex) and waits on its helper thread.
TEST_F(StoreStress, WritersGetTheLockInTheOrderTheyAskedForIt) {
  struct Wait {
    const char* how;
    const char* fail;  // the call failed for the waiters, if any
    int error;
  };
  for (const Wait w :
       {Wait{"woken by the kernel", nullptr, 0},
        Wait{"the queue's page not mapped", "mmap", ENOMEM}, Wait{"no futex", "futex", ENOSYS}}) {
    SCOPED_TRACE(w.how);
    ASSERT_EQ(set("name", "before"), 0);
    const std::string dir = path_.substr(0, path_.rfind('/'));
    const std::uint64_t start = tickets_handed_out(dir);
    env::testing::set_lock_timeout(10'000ms);
    Pipe ready, release, order;
    // Takes the lock, puts `id` into `order` and lets the lock go.
    auto take_once = [&](char id) {
      env::FileLock lock;
      if (env::lock_file(path_, env::LockMode::in_turn, lock) != env::Err::ok) return false;
      return order.put(&id, 1) && lock.release() == env::Err::ok;
    };
    auto first = ChildProcess::fork([&] {
      ready.close_read();
      release.close_write();
      order.close_read();
      env::FileLock lock;
      if (env::lock_file(path_, env::LockMode::in_turn, lock) != env::Err::ok) return 1;
      char c = 'L';
      if (!ready.put(&c, 1)) return 2;
      (void)release.get(&c, 1);  // returns at the pipe's end
      if (lock.release() != env::Err::ok) return 3;
      return take_once('z') ? 0 : 4;
    });
    ready.close_write();
    char c = 0;
    ASSERT_TRUE(ready.get(&c, 1));
    ASSERT_EQ(c, 'L');
    release.close_read();
    constexpr int kWaiters = 6;
    std::vector<std::unique_ptr<ChildProcess>> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      waiters.push_back(ChildProcess::fork([&, i] {
        order.close_read();
        release.close_write();  // the holder's release is the parent's alone
        if (w.fail != nullptr) env::testing::fail_syscall_at(1, w.error, w.fail);
        return take_once(static_cast<char>('a' + i)) ? 0 : 1;
      }));
      ASSERT_TRUE(queue_reaches(dir, start + 2 + static_cast<std::uint64_t>(i)));
    }
    order.close_write();
    release.close_write();
    std::string got(kWaiters + 1, '?');
    EXPECT_TRUE(order.get(got.data(), got.size()));
    EXPECT_EQ(first->wait(), 0);
    for (auto& w : waiters) EXPECT_EQ(w->wait(), 0);
    EXPECT_EQ(got, "abcdefz");
  }
}

// Writers take the lock in turn. A writer killed while it waits in the queue,
// and one killed while it holds the lock, must not hold up the writer queued
// behind them: each one's place goes with its death.
TEST_F(StoreStress, WritersKilledInTheQueueHoldNobodyUp) {
  ASSERT_EQ(set("name", "before"), 0);
  const std::string dir = path_.substr(0, path_.rfind('/'));
  env::testing::set_lock_timeout(5000ms);
  std::unique_ptr<ChildProcess> holding, waiting;
  std::uint64_t start = 0;
  ASSERT_NO_FATAL_FAILURE(queue_behind_a_holder("from the killed waiter", holding, waiting, start));
  int rc = -1;
  std::thread last([&] { rc = set("name", "after"); });
  const bool queued = queue_reaches(dir, start + 3);
  waiting->kill();
  EXPECT_EQ(waiting->wait(), kKilled) << "the queued writer went on while the lock was held";
  holding->kill();
  EXPECT_EQ(holding->wait(), kKilled);
  last.join();
  ASSERT_TRUE(queued);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(get("name"), std::make_pair(0, std::string("after")));
}

// A writer stopped while it waits in the queue (SIGSTOP, Ctrl-Z) holds no
// lock: the writer behind it goes on within a fraction of a second.
TEST_F(StoreStress, AWriterStoppedInTheQueueHoldsNobodyUp) {
  ASSERT_EQ(set("name", "before"), 0);
  std::unique_ptr<ChildProcess> holding, waiting;
  std::uint64_t start = 0;
  ASSERT_NO_FATAL_FAILURE(
      queue_behind_a_holder("from the stopped waiter", holding, waiting, start));
  ASSERT_EQ(::kill(static_cast<pid_t>(waiting->pid()), SIGSTOP), 0);
  holding->kill();
  EXPECT_EQ(holding->wait(), kKilled);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(set("name", "after"), 0);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 1s);
  std::printf(
      "a set behind a stopped waiter took %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  ASSERT_EQ(::kill(static_cast<pid_t>(waiting->pid()), SIGCONT), 0);
  EXPECT_EQ(waiting->wait(), 0);
  EXPECT_EQ(get("name"), std::make_pair(0, std::string("from the stopped waiter")));
}

// The queue's file is only the writers' help: one that cannot be used (a
// link planted in its place, something that is no file, one the writer may
// not write) leaves the sets working and whatever is there untouched.
TEST_F(StoreStress, AQueueFileThatCannotBeUsedLeavesSetsWorking) {
  const std::string dir = path_.substr(0, path_.rfind('/'));
  const std::string queue = dir + "/.QOR.cfg.turn";
  const std::string victim = dir + "/victim";
  struct Case {
    const char* what;
    std::function<int()> plant;
  };
  const std::vector<Case> cases = {
      {"symbolic link", [&] { return ::symlink(victim.c_str(), queue.c_str()); }},
      {"hard link", [&] { return ::link(victim.c_str(), queue.c_str()); }},
      {"FIFO", [&] { return ::mkfifo(queue.c_str(), 0666); }},
      {"directory", [&] { return ::mkdir(queue.c_str(), 0755); }},
      {"file not writable",
       [&] {
         test::write_file(queue, "12345678");
         return ::geteuid() == 0 ? 0 : ::chmod(queue.c_str(), 0444);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::filesystem::remove_all(queue);
    test::write_file(victim, "victim's bytes");
    ASSERT_EQ(k.plant(), 0);
    EXPECT_EQ(set("name", k.what), 0);
    EXPECT_EQ(get("name"), std::make_pair(0, std::string(k.what)));
    EXPECT_EQ(test::read_file(victim), "victim's bytes");
  }
  std::filesystem::remove_all(queue);
}

// A new queue file gets the store's owner and group and its permission bits
// less the read bit of each class that may not write the store, whatever
// the umask: everyone who may write the store may queue, and nobody who may
// only read it can open the queue.
TEST_F(StoreStress, TheQueueFileIsOpenToWhoeverMayWriteTheStore) {
  const std::string queue = path_.substr(0, path_.rfind('/')) + "/.QOR.cfg.turn";
  const mode_t old_mask = ::umask(077);
  const std::pair<mode_t, mode_t> modes[] = {{0600, 0600}, {0640, 0600}, {0644, 0600},
                                             {0660, 0660}, {0664, 0660}, {0666, 0666}};
  for (const auto& [mode, expected] : modes) {
    SCOPED_TRACE(mode);
    std::filesystem::remove(queue);
    ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
    ASSERT_EQ(set("name", std::to_string(mode)), 0);
    struct stat store {
    }, turn{};
    ASSERT_EQ(::stat(path_.c_str(), &store), 0);
    ASSERT_EQ(::lstat(queue.c_str(), &turn), 0) << "no queue file";
    EXPECT_EQ(turn.st_mode & 07777, expected);
    EXPECT_EQ(turn.st_uid, store.st_uid);
    EXPECT_EQ(turn.st_gid, store.st_gid);
  }
  ::umask(old_mask);
}

// A user who may only read the store cannot lock the writers' queue, so
// cannot stall the writers: neither in a queue a writer made nor in one
// left readable by others (its owner's next writer narrows it). The reader
// is a fork that becomes the unprivileged user "nobody".
TEST_F(StoreStress, AReaderCannotLockTheWritersQueue) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  const std::string dir = path_.substr(0, path_.rfind('/'));
  const std::string queue = dir + "/.QOR.cfg.turn";
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  for (const bool left_readable : {false, true}) {
    SCOPED_TRACE(left_readable ? "a queue left readable by others" : "a queue a writer made");
    std::filesystem::remove(queue);
    if (left_readable) test::write_file(queue, std::string(8, '\0'), 0644);
    ASSERT_EQ(set("name", "first"), 0);
    Pipe ready, release;
    auto reader = ChildProcess::fork([&] {
      ready.close_read();
      release.close_write();
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 9;
      // Its read lock of the counter, as every writer takes it, if it can.
      char c = 'N';
      const int fd = ::open(queue.c_str(), O_RDONLY | O_CLOEXEC);
      struct flock range {};
      range.l_type = F_RDLCK;
      range.l_whence = SEEK_SET;
      range.l_len = 8;
      if (fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &range) == 0) c = 'L';
      if (!ready.put(&c, 1)) return 1;
      (void)release.get(&c, 1);  // returns at the pipe's end
      return 0;
    });
    ready.close_write();
    release.close_read();
    char c = 0;
    ASSERT_TRUE(ready.get(&c, 1));
    EXPECT_EQ(c, 'N') << "the reader locked the queue";
    env::testing::set_lock_timeout(500ms);
    EXPECT_EQ(set("name", "second"), 0);  // -2017 once the bound passes, when the lock is held
    EXPECT_EQ(get("name"), std::make_pair(0, std::string("second")));
    release.close_write();
    EXPECT_EQ(reader->wait(), 0);
    env::testing::set_lock_timeout(0ms);
  }
}

TEST_F(StoreStress, LockWaitEndsAtItsBound) {
  ASSERT_EQ(set("name", "kept"), 0);
  const std::string before = test::read_file(path_);
  Pipe ready;
  auto child = holder(env::LockMode::exclusive, ready);
  ready.close_write();
  char c = 0;
  ASSERT_TRUE(ready.get(&c, 1));
  ASSERT_EQ(c, 'L');

  env::testing::set_lock_timeout(200ms);
  EXPECT_EQ(set("name", "changed"), QOR_ERR_LOCK);
  EXPECT_EQ(set("new", "entry"), QOR_ERR_LOCK);
  char buffer[16] = "untouched";
  unsigned short len = sizeof buffer;
  // (A table kept of the file would serve the get without its lock: a get
  // that must read the file waits.)
  store::cache::testing::reset();
  EXPECT_EQ(QOR_getCfgDataEx(path_.c_str(), "name", buffer, &len), QOR_ERR_LOCK);
  EXPECT_STREQ(buffer, "untouched");
  EXPECT_EQ(len, sizeof buffer);
  EXPECT_EQ(test::read_file(path_), before);
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(StoreStress, GetsShareTheLockAndSetsWaitForThem) {
  ASSERT_EQ(set("name", "shared"), 0);
  // The second reader must get its lock while the first holds its own.
  env::testing::set_lock_timeout(1000ms);
  Pipe release, ready1;
  auto reader1 = holder(env::LockMode::shared, ready1, &release);
  char c1 = 0, c2 = 0;
  ready1.close_write();
  ASSERT_TRUE(ready1.get(&c1, 1));
  Pipe ready2;
  auto reader2 = holder(env::LockMode::shared, ready2, &release);
  ready2.close_write();
  ASSERT_TRUE(ready2.get(&c2, 1));
  ASSERT_EQ(c1, 'L');
  ASSERT_EQ(c2, 'L') << "a second shared lock was refused";

  env::testing::set_lock_timeout(200ms);
  EXPECT_EQ(get("name"), std::make_pair(0, std::string("shared")));
  EXPECT_EQ(set("name", "changed"), QOR_ERR_LOCK);

  release.close_write();
  EXPECT_EQ(reader1->wait(), 0);
  EXPECT_EQ(reader2->wait(), 0);
  EXPECT_EQ(set("name", "changed"), 0);
  EXPECT_EQ(get("name"), std::make_pair(0, std::string("changed")));
}

// A process that the lock holder started must not keep the lock, nor the
// holder's place in the writers' queue, once the holder is gone. A holder
// that unlocks explicitly would release even a lock shared with such a
// process; one that dies without unlocking shows whether the process
// inherited the lock's descriptors.
TEST_F(StoreStress, ProcessStartedByAHolderDoesNotKeepTheLock) {
  // Orphans of our children come to us, so the spawned process can be reaped.
  struct Subreaper {
    Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } subreaper;
  Pipe ready;
  auto holder_child = ChildProcess::fork([&] {
    ready.close_read();
    env::FileLock lock;
    if (env::lock_file(path_, env::LockMode::in_turn, lock) != env::Err::ok) return 1;
    // Left running when the holder dies (the holder never ends by itself).
    test::ChildOptions quiet;
    quiet.capture = false;
    auto started =
        std::make_unique<ChildProcess>("/bin/sleep", std::vector<std::string>{"30"}, quiet);
    if (!started->started()) return 2;
    const pid_t sleeper = static_cast<pid_t>(started->pid());
    if (!ready.put(&sleeper, sizeof sleeper)) return 3;
    for (;;) ::pause();
  });
  ready.close_write();
  pid_t sleeper = -1;
  ASSERT_TRUE(ready.get(&sleeper, sizeof sleeper));
  holder_child->kill();
  ASSERT_EQ(holder_child->wait(), kKilled);
  ASSERT_EQ(::kill(sleeper, 0), 0) << "the spawned process is gone too early";

  env::testing::set_lock_timeout(1000ms);
  EXPECT_EQ(set("name", "free"), 0);

  ::kill(sleeper, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(sleeper, &status, 0), sleeper);
}

// Gets beside writers that never pause: 2, 4 and 8 processes set in a loop
// on a store of 1,000 entries while this process gets. A get waits for the
// writers that asked for the lock before it, one set each, never for every
// writer that comes after.
TEST_F(StoreStress, AGetWaitsABoundedTimeBehindWritersThatNeverPause) {
  std::string text;
  for (int i = 0; i < 1000; ++i)
    text += "Name" + std::to_string(i) + "=value of entry " + std::to_string(i) + "\r\n";
  test::write_file(path_, text);
  for (const int writers : {2, 4, 8}) {
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int w = 0; w < writers; ++w)
      children.push_back(ChildProcess::fork([&, w] {
        const std::string name = "Writer" + std::to_string(w);
        for (long n = 0;; ++n) (void)set(name, std::to_string(n));
        return 0;
      }));
    std::this_thread::sleep_for(100ms);  // every writer in its loop
    using Clock = std::chrono::steady_clock;
    Clock::duration longest{};
    long gets = 0, failed = 0;
    const long served_before = cache::testing::hits();
    const auto end = Clock::now() + 1500ms;
    while (Clock::now() < end) {
      const auto start = Clock::now();
      if (get("Name500").first != 0) ++failed;
      const auto took = Clock::now() - start;
      longest = std::max(longest, took);
      ++gets;
    }
    const long read = gets - (cache::testing::hits() - served_before);
    for (auto& c : children) c->kill();
    for (auto& c : children) (void)c->wait();
    const auto ms = [](Clock::duration d) {
      return std::chrono::duration_cast<std::chrono::microseconds>(d).count() / 1000.0;
    };
    std::printf(
        "[ figures  ] gets beside %d writers: %ld gets, %ld of them read the file, "
        "longest %.1f ms\n",
        writers, gets, read, ms(longest));
    EXPECT_EQ(failed, 0) << writers << " writers";
    EXPECT_LT(longest, 2s) << writers << " writers";
  }
}

}  // namespace
}  // namespace qor::store
