// Fork safety: a threaded caller forks while other threads of it are
// inside the library (resolving the store's path, writing log records,
// holding the store's lock and a place in the writers' queue); the child
// must be able to use the library at once.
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
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "QOR_api.h"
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

}  // namespace
}  // namespace qor::test
