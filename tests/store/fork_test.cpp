// Fork safety: a threaded caller forks while another of its threads is
// inside the library (resolving the store's path, writing log records); the
// child must be able to use the library at once.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "QOR_api.h"
#include "store/store.h"
#include "tests/support/fixture.h"

namespace qor::test {
namespace {

// Waits for `child` at most `bound`; its exit code, or -1 when it did not
// end in time (it is then killed) or did not exit normally.
int wait_bounded(pid_t child, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      (void)::waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

class Fork : public IsolatedTest {};

TEST_F(Fork, AChildOfAThreadedCallerUsesTheLibraryAtOnce) {
  configure_store();
  write_file(store_file(), "CFG_CFG_DEBUG_LOG_ON=1\r\nDebugLogPath=" + dir_.path() + "\r\n");
  // Another thread keeps resolving the store's path afresh (reading the hive
  // under the path lock) and logging a failed get (under the log's lock).
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop.load()) {
      store::testing::reset();
      char buf[16];
      unsigned short len = sizeof buf;
      (void)QOR_getCfgData("missing", buf, &len);
    }
  });
  int stuck = 0;
  for (int i = 0; i < 40 && stuck == 0; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      char buf[16];
      unsigned short len = sizeof buf;
      const bool ok = QOR_setCfgData("k", "v") == 0 && QOR_getCfgData("k", buf, &len) == 0 &&
                      QOR_getCfgData("missing", buf, &len) == QOR_ERR_NO_ENTRY;
      ::_exit(ok ? 0 : 1);
    }
    const int rc = wait_bounded(child, std::chrono::seconds(5));
    if (rc == -1) ++stuck;
    EXPECT_NE(rc, 1) << "fork " << i;
  }
  stop.store(true);
  busy.join();
  EXPECT_EQ(stuck, 0) << "children that never finished";
}

}  // namespace
}  // namespace qor::test
