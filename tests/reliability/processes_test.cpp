// Many processes on one store, on POSIX and on Windows alike (each child is
// this test program again, in a child role): processes setting names of
// their own all at once, through the plain store and through another
// spelling of its path, lose nothing and leave nothing behind; and readers in
// other processes, whose read caches keep and reuse the file's table while it
// ages between bursts of sets, never get a value older than one whose set had
// returned before the get began.
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <time.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QOR_api.h"
#include "QOR_status.h"
#include "core/last_error.h"
#include "platform/ascii.h"
#include "store/cache.h"
#include "store/store.h"
#include "tests/reliability/harness.h"
#include "tests/support/fixture.h"

namespace qor::test {
namespace {

using namespace std::chrono_literals;

// A clock that every process of the machine shares, in nanoseconds (on
// Windows the precise wall clock, in 100 ns units).
long long shared_now() {
#ifdef _WIN32
  FILETIME t;
  ::GetSystemTimePreciseAsFileTime(&t);
  return static_cast<long long>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) |
                                t.dwLowDateTime);
#else
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
#endif
}

// Waits until `gate` exists (every child starts its work at once).
bool pass_gate(const std::string& gate) {
  for (int i = 0; i < 60'000; ++i) {
    if (exists(gate)) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

std::string name_of(int process, int n) {
  return "p" + std::to_string(process) + "_key" + std::to_string(n);
}
std::string value_of(int process, int n) {
  return "value of " + std::to_string(process) + "/" + std::to_string(n);
}

// "setter <store> <process> <count> <gate>": says "ready", waits for the
// gate and sets `count` names of the process, through the plain store when
// <store> is "plain"; ends with 0 when every set returned 0.
QOR_CHILD_ROLE(setter) {
  if (args.size() != 4) return 2;
  const int process = std::stoi(args[1]);
  const int count = std::stoi(args[2]);
  child_says("ready\n");
  if (!pass_gate(args[3])) return 3;
  int failed = 0;
  for (int n = 0; n < count; ++n) {
    const std::string name = name_of(process, n), value = value_of(process, n);
    const int rc = args[0] == "plain"
                       ? QOR_setCfgData(name.c_str(), value.c_str())
                       : QOR_setCfgDataEx(args[0].c_str(), name.c_str(), value.c_str());
    if (rc != 0 && failed++ == 0)
      std::fprintf(stderr, "set of %s: %d (%s)\n", name.c_str(), rc, last_error::detail().c_str());
  }
  return failed == 0 ? 0 : 1;
}

class Processes : public IsolatedTest {};

// Eight processes, each setting 200 names of its own, all at once on a store
// that none of them has created yet: half through the plain store, half
// through a caller-given path that spells the same file differently (on
// Windows in other letter case, which names the same lock). Every set
// succeeds, nothing is lost, and nothing but the store and its writers'
// queue is left in its directory.
TEST_F(Processes, ManySettingAtOnceLoseNothing) {
  constexpr int kProcesses = 8;
  constexpr int kSets = 200;
  configure_store();
  const std::string path = store_file();
#ifdef _WIN32
  std::string other_spelling = path;
  for (char& c : other_spelling) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
#else
  const std::string other_spelling = store_dir() + "/../cfg/QOR.cfg";
#endif
  const std::string gate = dir_ / "go";
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(
        ChildProcess::self("setter", {p % 2 == 0 ? std::string("plain") : other_spelling,
                                      std::to_string(p), std::to_string(kSets), gate}));
    ASSERT_TRUE(children.back()->started());
  }
  for (auto& c : children) ASSERT_TRUE(c->wait_for_output("ready", 60s)) << c->err();
  write_file(gate, "");
  for (auto& c : children) EXPECT_EQ(c->wait(), 0) << "a set failed in a child: " << c->err();

  int stores = 0;
  for (const auto& e : std::filesystem::directory_iterator(store_dir())) {
    const std::string name = e.path().filename().string();
#ifdef _WIN32
    // Windows keeps the letter case that the last writer's path gave the name.
    const bool store = ascii::iequal(name, "QOR.cfg");
#else
    const bool store = name == "QOR.cfg";
#endif
    if (store) ++stores;
    EXPECT_TRUE(store || name == ".QOR.cfg.turn") << name << " left behind";
  }
  EXPECT_EQ(stores, 1) << "the spellings of the store's path name more than one file";
  std::vector<std::pair<std::string, std::string>> entries;
  ASSERT_TRUE(store::list(path.c_str(), entries).is_ok()) << "the store no longer loads";
  EXPECT_EQ(entries.size(), static_cast<std::size_t>(kProcesses * kSets));
  char buffer[1025];
  unsigned short len = sizeof buffer;
  int found = 0, found_through_other = 0;
  for (int p = 0; p < kProcesses; ++p) {
    for (int n = 0; n < kSets; ++n) {
      len = sizeof buffer;
      const int rc = QOR_getCfgData(name_of(p, n).c_str(), buffer, &len);
      if (rc == 0 && std::string(buffer, len) == value_of(p, n)) ++found;
      len = sizeof buffer;
      const int other =
          QOR_getCfgDataEx(other_spelling.c_str(), name_of(p, n).c_str(), buffer, &len);
      if (other == 0 && std::string(buffer, len) == value_of(p, n)) ++found_through_other;
    }
  }
  EXPECT_EQ(found, kProcesses * kSets);
  EXPECT_EQ(found_through_other, kProcesses * kSets);
}

// "reader <store> <stop file>": two threads get "counter" until the stop
// file exists; then it says "gets <n> failed <n> hits <n>" and, for each
// value it got, "seen <value> <the latest time a get that gave it began>".
QOR_CHILD_ROLE(reader) {
  if (args.size() != 2) return 2;
  constexpr int kThreads = 2;
  std::mutex mu;
  std::map<long, long long> latest;  // value -> latest start of a get that gave it
  std::atomic<long> gets{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::map<long, long long> mine;
      while (!exists(args[1])) {
        const long long before = shared_now();
        char value[64];
        unsigned short len = sizeof value;
        ++gets;
        if (QOR_getCfgDataEx(args[0].c_str(), "counter", value, &len) != 0) {
          ++failed;
          continue;
        }
        long long& at = mine[std::stol(std::string(value, len))];
        at = std::max(at, before);
      }
      std::lock_guard lock(mu);
      for (auto [v, at] : mine) latest[v] = std::max(latest[v], at);
    });
  }
  for (std::thread& t : threads) t.join();
  std::string report = "gets " + std::to_string(gets.load()) + " failed " +
                       std::to_string(failed.load()) + " hits " +
                       std::to_string(store::cache::testing::hits()) + "\n";
  for (auto [v, at] : latest)
    report += "seen " + std::to_string(v) + " " + std::to_string(at) + "\n";
  child_says(report);
  return 0;
}

// Readers in three other processes, two threads each, against sets of a
// counter in bursts with pauses in which the file ages (so that the readers
// keep and reuse its table): no get gives a value older than the newest one
// whose set had returned before the get began.
TEST_F(Processes, ReadersNeverSeeAValueOlderThanAnAcknowledgedSet) {
  constexpr int kReaders = 3, kBursts = 12, kBurst = 25;
  const std::string path = dir_ / "QOR.cfg";
  write_file(path, "# a counter\r\ncounter=0\r\n");
  const std::string stop = dir_ / "stop";
  std::vector<long long> acknowledged_at = {0};  // of the value i, once its set returned
  std::vector<std::unique_ptr<ChildProcess>> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.push_back(ChildProcess::self("reader", {path, stop}));
    ASSERT_TRUE(readers.back()->started());
  }
  std::this_thread::sleep_for(300ms);  // the readers are under way
  int n = 0;
  for (int b = 0; b < kBursts; ++b) {
    for (int i = 0; i < kBurst; ++i) {
      ASSERT_EQ(QOR_setCfgDataEx(path.c_str(), "counter", std::to_string(++n).c_str()), 0);
      acknowledged_at.push_back(shared_now());
    }
    // The file ages: readers keep its table (on its stamp alone, where there
    // is no change notification, after the margin for a stalled writer).
    std::this_thread::sleep_for(b % 6 == 5 ? std::chrono::nanoseconds(store::kStallMarginNs) + 300ms
                                           : 250ms);
  }
  write_file(stop, "");
  long gets = 0, failed = 0, hits = 0, stale = 0;
  for (auto& r : readers) {
    ASSERT_EQ(r->wait(), 0) << r->err();
    std::istringstream lines(r->out());
    for (std::string line; std::getline(lines, line);) {
      std::istringstream w(line);
      std::string kind;
      w >> kind;
      if (kind == "gets") {
        long g = 0, f = 0, h = 0;
        std::string word;
        w >> g >> word >> f >> word >> h;
        gets += g;
        failed += f;
        hits += h;
      } else if (kind == "seen") {
        long value = 0;
        long long began = 0;
        w >> value >> began;
        // The newest value acknowledged before the get began.
        const auto newest =
            std::lower_bound(acknowledged_at.begin(), acknowledged_at.end(), began) -
            acknowledged_at.begin() - 1;
        if (value < newest) {
          ++stale;
          ADD_FAILURE() << "a get that began after set " << newest << " returned gave " << value;
        }
      }
    }
  }
  EXPECT_EQ(failed, 0) << "of " << gets << " gets";
  EXPECT_GT(gets, 0);
  EXPECT_GT(hits, 0) << "the readers never used a kept table";
  figures("stale reads: %ld gets, %ld served by the read cache, %ld stale values, %ld failed", gets,
          hits, stale, failed);
}

}  // namespace
}  // namespace qor::test
