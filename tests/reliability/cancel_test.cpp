// Threads cancelled with pthread_cancel() while they are inside the
// library's gets and sets: the process lives on (a cancellation that unwound
// through the library's boundary would end it), and once every cancelled
// thread is gone the store is whole, no lock is left held (a set and a get
// go through at once), and no temporary file is left beside the store. Run
// in a fork of the test, so that a process ended by it is reported as such.
#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QOR_api.h"
#include "platform/testing.h"
#include "tests/support/child_process.h"
#include "tests/support/fixture.h"

namespace qor::test {
namespace {

using namespace std::chrono_literals;

constexpr int kThreads = 8;
constexpr int kRounds = 40;

struct Worker {
  std::string path;
  int id = 0;
  std::atomic<long>* calls = nullptr;
};

// Sets and gets in a loop until cancelled: every call is one the cancel
// may arrive in.
void* work(void* arg) {
  const Worker& w = *static_cast<Worker*>(arg);
  const std::string name = "T" + std::to_string(w.id);
  for (long i = 0;; ++i) {
    (void)QOR_setCfgDataEx(w.path.c_str(), name.c_str(), std::to_string(i).c_str());
    char buffer[64];
    unsigned short len = sizeof buffer;
    (void)QOR_getCfgDataEx(w.path.c_str(), "shared", buffer, &len);
    w.calls->fetch_add(1, std::memory_order_relaxed);
    pthread_testcancel();
  }
  return nullptr;
}

// Files beginning with `prefix` in `dir`.
int count_files(const std::string& dir, const char* prefix) {
  int n = 0;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  while (const dirent* e = d ? ::readdir(d.get()) : nullptr)
    if (std::strncmp(e->d_name, prefix, std::strlen(prefix)) == 0) ++n;
  return n;
}

class Cancellation : public IsolatedTest {};

TEST_F(Cancellation, ThreadsCancelledInsideCallsLeaveTheStoreWholeAndFree) {
  const std::string file = dir_ / "QOR.cfg";
  write_file(file, "shared=1\r\n");
  auto child = ChildProcess::fork([&] {
    std::mt19937 random(7);
    std::atomic<long> calls{0};
    for (int round = 0; round < kRounds; ++round) {
      std::vector<Worker> workers(kThreads);
      std::vector<pthread_t> threads(kThreads);
      for (int t = 0; t < kThreads; ++t) {
        workers[t] = {file, t, &calls};
        if (pthread_create(&threads[t], nullptr, work, &workers[t]) != 0) return 2;
      }
      // A moment into the calls, different each round.
      std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 3000));
      for (pthread_t t : threads) (void)pthread_cancel(t);
      for (pthread_t t : threads) {
        void* result = nullptr;
        if (pthread_join(t, &result) != 0 || result != PTHREAD_CANCELED) return 3;
      }
      // No lock is left held: the next set goes through well within a
      // short bound.
      env::testing::set_lock_timeout(2000ms);
      if (QOR_setCfgDataEx(file.c_str(), "round", std::to_string(round).c_str()) != 0) return 4;
      char buffer[64];
      unsigned short len = sizeof buffer;
      if (QOR_getCfgDataEx(file.c_str(), "shared", buffer, &len) != 0 ||
          std::string(buffer, len) != "1")
        return 5;
      if (count_files(dir_.path(), ".QOR.cfg.tmp-") != 0) return 6;
    }
    return calls.load() > 0 ? 0 : 7;
  });
  EXPECT_EQ(child->wait(2min), 0);  // 134 (SIGABRT): a cancellation ended the process
}

}  // namespace
}  // namespace qor::test
