// Fork safety: a threaded caller forks while other threads of it are
// inside the library (resolving the store's path, writing log records,
// holding the store's lock and a place in the writers' queue); the child
// must be able to use the library at once, and the fork itself must not
// wait for what those threads do. A child made by a raw clone, which runs
// no fork handler at all, must not keep a lock the parent needs.
//
// Every child must finish. Under AddressSanitizer one more thing can hold a
// child: the sanitizer's run-time library (GCC 12's) keeps allocator locks
// that no fork handler takes, so a child forked while another thread of the
// parent held one waits for it forever in its first allocation. A child that
// has not finished in time is therefore looked at before it is killed, so
// that the failure says whether its thread waits in a futex called from
// inside the sanitizer's own code or elsewhere (a hang of ours).
#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CM_api.h"
#include "QOR_api.h"
#include "QOR_status.h"
#include "platform/env.h"
#include "platform/testing.h"
#include "store/cache.h"
#include "store/location.h"
#include "store/store.h"
#include "tests/support/child_process.h"
#include "tests/support/fixture.h"

namespace qor::test {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// Whether a thread of the stopped-short `child` waits in a futex called from
// the address sanitizer's run-time library. The child is a fork of this
// process, so an address in it lies in the library this process has mapped
// there; /proc/<pid>/task/<tid>/syscall gives the call a thread is blocked
// in and, last, its program counter.
bool waits_inside_sanitizer(pid_t child) {
  const std::string tasks = "/proc/" + std::to_string(child) + "/task";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(tasks.c_str()), &::closedir);
  while (const dirent* e = dir ? ::readdir(dir.get()) : nullptr) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + e->d_name + "/syscall");
    long call = -1;
    if (!(in >> call) || call != SYS_futex) continue;
    std::string field, pc;
    while (in >> field) pc = field;
    Dl_info where{};
    const auto at = reinterpret_cast<void*>(std::stoull(pc, nullptr, 16));
    if (::dladdr(at, &where) != 0 && where.dli_fname != nullptr &&
        std::strstr(where.dli_fname, "asan") != nullptr)
      return true;
  }
  return false;
}

enum class Outcome { ok, failed, stuck, stuck_in_sanitizer };

// Waits for `child` at most `bound`; a child that has not ended by then is
// looked at (see above) and killed.
Outcome wait_bounded(ChildProcess& child, std::chrono::milliseconds bound) {
  if (const auto code = child.wait_for(bound)) return *code == 0 ? Outcome::ok : Outcome::failed;
  const bool sanitizer =
      kAddressSanitizer && waits_inside_sanitizer(static_cast<pid_t>(child.pid()));
  child.kill();
  (void)child.wait();
  return sanitizer ? Outcome::stuck_in_sanitizer : Outcome::stuck;
}

class Fork : public IsolatedTest {};

TEST_F(Fork, AChildOfAThreadedCallerUsesTheLibraryAtOnce) {
  configure_store();
  write_file(store_file(), "CFG_CFG_DEBUG_LOG_ON=1\r\nDebugLogPath=" + dir_.path() + "\r\n");
  // Another thread keeps resolving the store's path afresh (reading the hive
  // under the path lock) and logging a failed get (under the log's lock).
  // A third keeps setting a value: at a fork it often holds the lock or a
  // place in the queue, which the child shares and must not keep held.
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop.load()) {
      store::testing::reset();
      char buf[16];
      unsigned short len = sizeof buf;
      (void)QOR_getCfgData("missing", buf, &len);
    }
  });
  std::thread writer([&] {
    for (int n = 0; !stop.load(); ++n) (void)QOR_setCfgData("w", std::to_string(n % 2).c_str());
  });
  constexpr int kForks = 40;
  int finished = 0, stuck = 0, in_sanitizer = 0;
  for (int i = 0; i < kForks; ++i) {
    auto child = ChildProcess::fork([] {
      char buf[16];
      unsigned short len = sizeof buf;
      const bool ok = QOR_setCfgData("k", "v") == 0 && QOR_getCfgData("k", buf, &len) == 0 &&
                      QOR_getCfgData("missing", buf, &len) == QOR_ERR_NO_ENTRY;
      return ok ? 0 : 1;
    });
    switch (wait_bounded(*child, std::chrono::seconds(5))) {
      case Outcome::ok:
        ++finished;
        break;
      case Outcome::failed:
        ++finished;
        ADD_FAILURE() << "fork " << i << ": the child's calls failed";
        break;
      case Outcome::stuck:
        ++stuck;
        break;
      case Outcome::stuck_in_sanitizer:
        ++in_sanitizer;
        break;
    }
  }
  stop.store(true);
  busy.join();
  writer.join();
  EXPECT_EQ(finished, kForks);
  EXPECT_EQ(stuck, 0) << "children that never finished, not held by the sanitizer";
  EXPECT_EQ(in_sanitizer, 0) << "children held in the sanitizer's allocator";
}

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::microseconds;
using namespace std::chrono_literals;

// A store text of `n` entries.
std::string entries(int n) {
  std::string text;
  for (int i = 0; i < n; ++i)
    text += "Name" + std::to_string(i) + "=value of entry " + std::to_string(i) + "\r\n";
  return text;
}

// Threads that keep calling the library, one kind of call each, until
// stopped; each counts the calls it made.
class Busy {
 public:
  struct Kind {
    const char* what;
    std::function<void()> call;
  };
  explicit Busy(std::vector<Kind> kinds) : kinds_(std::move(kinds)), calls_(kinds_.size()) {
    for (std::size_t i = 0; i < kinds_.size(); ++i)
      threads_.emplace_back([this, i] {
        while (!stop_.load()) {
          kinds_[i].call();
          calls_[i].fetch_add(1);
        }
      });
  }
  ~Busy() { stop(); }
  void stop() {
    stop_.store(true);
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }
  // The kinds that made no call at all.
  [[nodiscard]] std::string idle() const {
    std::string out;
    for (std::size_t i = 0; i < kinds_.size(); ++i)
      if (calls_[i].load() == 0) out += std::string(out.empty() ? "" : ", ") + kinds_[i].what;
    return out;
  }

 private:
  std::vector<Kind> kinds_;
  std::vector<std::atomic<long>> calls_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

int get_of(const char* file, const char* name) {
  char buf[64];
  unsigned short len = sizeof buf;
  return file == nullptr ? QOR_getCfgData(name, buf, &len)
                         : QOR_getCfgDataEx(file, name, buf, &len);
}

// A fork waits for none of the library's threads: the handlers take only
// locks that are held for a moment, never across a file lock, a read of
// the store or a wait in the writers' queue.
TEST_F(Fork, AForkWaitsForNoThreadOfTheLibrary) {
  configure_store();
  write_file(store_file(),
             "CFG_CFG_DEBUG_LOG_ON=1\r\nDebugLogPath=" + dir_.path() + "\r\n" + entries(1000));
  const std::string still = dir_ / "still.cfg";
  write_file(still, entries(1000));
  // A thread that used the library and now waits for something else.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread idle([&] {
    (void)get_of(nullptr, "Name1");
    std::unique_lock hold(m);
    cv.wait(hold, [&] { return done; });
  });
  {
    // The writers change the store all the time, so the plain store's gets
    // read and parse it (cold); the other file never changes, so its gets
    // are served by the kept table (warm). Of three writers one holds the
    // store's exclusive lock while the others wait in the writers' queue.
    auto setter = [](int id) {
      return [id, n = 0]() mutable {
        (void)QOR_setCfgData(("W" + std::to_string(id)).c_str(), std::to_string(n++).c_str());
      };
    };
    Busy busy({{"a cold get", [] { (void)get_of(nullptr, "Name500"); }},
               {"a warm get", [&] { (void)get_of(still.c_str(), "Name500"); }},
               {"a failing get that logs", [] { (void)get_of(nullptr, "missing"); }},
               {"a set", setter(1)},
               {"a set", setter(2)},
               {"a set", setter(3)},
               {"a fresh resolution of the store's path",
                [] {
                  store::testing::reset_location();
                  (void)get_of(nullptr, "Name2");
                }},
               {"a seal", [] {
                  char out[256];
                  (void)CM_encryptIDPW("id", "pw", out, sizeof out);
                }}});
    (void)env::testing::longest_fork_wait();
    const int forks = 2000;
    Clock::duration longest{};
    for (int i = 0; i < forks; ++i) {
      const auto start = Clock::now();
      const pid_t child = ::fork();
      if (child == 0) ::_exit(0);
      longest = std::max(longest, Clock::now() - start);
      ASSERT_GT(child, 0) << std::strerror(errno);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
    }
    const auto handlers = env::testing::longest_fork_wait();
    busy.stop();
    EXPECT_EQ(busy.idle(), "") << "kinds of call that never ran during the forks";
    std::printf(
        "[ figures  ] fork: %d forks beside 8 busy threads and an idle one: longest "
        "wait for the library's locks %.3f ms, longest fork() %.3f ms\n",
        forks, duration_cast<microseconds>(handlers).count() / 1000.0,
        duration_cast<microseconds>(longest).count() / 1000.0);
    // Only a fork that waited for a thread's lock, or timed out on one,
    // comes near a second; the copy of the process itself takes a few
    // milliseconds more on a busy machine.
    EXPECT_LT(handlers, 500ms);
    EXPECT_LT(longest, 900ms);
  }
  {
    std::lock_guard hold(m);
    done = true;
  }
  cv.notify_one();
  idle.join();
}

// A child made by clone() without fork handlers (SIGCHLD as its only
// flag), which lives on until it is killed.
pid_t raw_clone_that_waits() {
  const long child = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  if (child == 0) {
    for (;;) (void)::syscall(SYS_pause);
  }
  return static_cast<pid_t>(child);
}

// Whether `child` holds a descriptor of `file` (inherited from the parent).
bool holds_open(pid_t child, const std::string& file) {
  const std::string fds = "/proc/" + std::to_string(child) + "/fd";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(fds.c_str()), &::closedir);
  while (const dirent* e = dir ? ::readdir(dir.get()) : nullptr) {
    char target[4096];
    const ssize_t n = ::readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == file) return true;
  }
  return false;
}

void end_child(pid_t child) {
  (void)::kill(child, SIGKILL);
  int status = 0;
  (void)::waitpid(child, &status, 0);
}

// A child that ran no handler and shares the descriptor of a lock the
// parent held at the clone keeps nothing once the parent lets go: the next
// set of the parent gets the lock at once.
TEST_F(Fork, ARawCloneChildKeepsNoLockOfTheParent) {
  configure_store();
  write_file(store_file(), entries(1000));
  env::testing::set_lock_timeout(2000ms);
  for (const auto mode :
       {env::LockMode::shared, env::LockMode::exclusive, env::LockMode::in_turn}) {
    SCOPED_TRACE(static_cast<int>(mode));
    pid_t child = -1;
    {
      env::FileLock lock;
      ASSERT_EQ(env::lock_file(store_file(), mode, lock), env::Err::ok);
      child = raw_clone_that_waits();
      ASSERT_GT(child, 0);
      ASSERT_EQ(lock.release(), env::Err::ok);
    }
    const auto start = Clock::now();
    EXPECT_EQ(QOR_setCfgData("after", "clone"), 0);
    EXPECT_LT(Clock::now() - start, 1000ms);
    end_child(child);
  }
  env::testing::set_lock_timeout(0ms);
}

// The same with real gets: one thread keeps reading the store under its
// shared lock (no kept table) while the main thread clones children that
// live on and then sets. A set that waited for a child would wait out the
// lock's bound; it waits no longer than a get's read.
TEST_F(Fork, ASetWaitsForNoRawCloneMadeInsideAGet) {
  configure_store();
  write_file(store_file(), entries(1000));
  ScopedEnv no_cache("QOR_CFG_CACHE", "off");
  store::testing::reset();
  env::testing::set_lock_timeout(2000ms);
  Busy reader({{"a get", [] { (void)get_of(nullptr, "Name999"); }}});
  std::this_thread::sleep_for(20ms);
  constexpr int kClones = 60;
  int inherited = 0, failed = 0;
  Clock::duration longest{};
  for (int i = 0; i < kClones; ++i) {
    const pid_t child = raw_clone_that_waits();
    ASSERT_GT(child, 0);
    if (holds_open(child, store_file())) ++inherited;
    const auto start = Clock::now();
    if (QOR_setCfgData("after", std::to_string(i).c_str()) != 0) ++failed;
    longest = std::max(longest, Clock::now() - start);
    end_child(child);
  }
  reader.stop();
  // A get's read of the same store, for scale.
  store::testing::reset();
  const auto read_start = Clock::now();
  (void)get_of(nullptr, "Name999");
  const auto one_read = Clock::now() - read_start;
  env::testing::set_lock_timeout(0ms);
  std::printf(
      "[ figures  ] raw clone: %d clones, %d made while a get had the store open, "
      "longest set after one %.3f ms (one get's read %.3f ms), %d sets failed\n",
      kClones, inherited, duration_cast<microseconds>(longest).count() / 1000.0,
      duration_cast<microseconds>(one_read).count() / 1000.0, failed);
  EXPECT_EQ(failed, 0);
  EXPECT_LT(longest, 1000ms);
  EXPECT_GT(inherited, 0) << "no clone was made inside a get: the test proved nothing";
}

}  // namespace
}  // namespace qor::test
