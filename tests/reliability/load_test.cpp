// Load: 16 processes of 8 threads each mix gets and sets on one store for a
// bounded time (QOR_LOAD_SECONDS, 10 by default), half of them through the
// plain store and half through another spelling of its path. Every thread
// sets names of its own to values that carry their own check, reads its own
// names back (a value older than the last acknowledged set is a lost update)
// and reads other threads' names (a value that fails its check is a torn
// read). At the end the store holds every thread's last value. No call may
// time out on the lock. Prints throughput and the longest call.
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QOR_api.h"
#include "QOR_status.h"
#include "tests/reliability/harness.h"
#include "tests/support/fixture.h"

namespace qor::test {
namespace {

constexpr int kProcesses = 16;
constexpr int kThreads = 8;
constexpr int kNamesPerThread = 4;

// Distinct for each process, thread and slot, so a name has exactly one writing thread; for
// example process 2, thread 3, slot 1 gives "p2t3k1".
std::string name_of(int p, int t, int k) {
  return "p" + std::to_string(p) + "t" + std::to_string(t) + "k" + std::to_string(k);
}

// "<name>:<seq>:<length>:<payload>", the payload `length` copies of one
// letter chosen by seq: a value that was cut or mixed with another fails.
std::string value_of(const std::string& name, int seq) {
  // Consecutive sequence numbers give values of different length and letter: seq 1 gives 37 times
  // 'b', seq 9 gives 333 % 300 = 33 times 'j'. The payload stays below 300 characters, so a whole
  // value fits the 1025-byte buffers used for reading.
  const int length = (seq * 37) % 300;
  return name + ":" + std::to_string(seq) + ":" + std::to_string(length) + ":" +
         std::string(static_cast<std::size_t>(length), static_cast<char>('a' + seq % 26));
}
// Takes only the sequence number from the value and rebuilds the rest with value_of, so one
// comparison covers the name, the length and every payload character. The caller need not know
// which set it is seeing.
bool well_formed(const std::string& name, const std::string& value) {
  const std::size_t a = value.find(':');
  if (a == std::string::npos || value.compare(0, a, name) != 0) return false;
  const std::size_t b = value.find(':', a + 1);
  if (b == std::string::npos) return false;
  const int seq = std::atoi(value.c_str() + a + 1);
  return value == value_of(name, seq);
}

// Each thread fills a Counts of its own without locking, and the process adds them up after the
// join. The sum crosses a pipe as raw bytes, so the members must stay plain numbers.
struct Counts {
  long gets = 0, sets = 0, lost = 0, torn = 0, timeouts = 0, errors = 0;
  long long longest_ns = 0;
  void add(const Counts& o) {
    gets += o.gets;
    sets += o.sets;
    lost += o.lost;
    torn += o.torn;
    timeouts += o.timeouts;
    errors += o.errors;
    longest_ns = std::max(longest_ns, o.longest_ns);
  }
};

// The last acknowledged value of each of a process's names, sent at its end.
struct Last {
  // Also sent as raw bytes. A seq of -1 means that no set of this name returned 0.
  int thread;
  int name;
  int seq;
};

class Load : public IsolatedTest {};

TEST_F(Load, ProcessesAndThreadsOnOneStore) {
  const long seconds = count_from_env("QOR_LOAD_SECONDS", 10);
  configure_store();
  const std::string plain = store_file();
  // Leaves the store's directory and comes back into it, so the text of the path differs while the
  // file stays the same.
  const std::string other_spelling = store_dir() + "/../cfg/QOR.cfg";
  write_file(plain, "# the store under load\r\n");

  std::vector<std::unique_ptr<ChildProcess>> children;
  std::vector<std::unique_ptr<Pipe>> reports;
  // Nothing is ever written to this pipe: its closing is the signal that starts all children
  // together.
  Pipe start;
  for (int p = 0; p < kProcesses; ++p) {
    reports.push_back(std::make_unique<Pipe>());
    Pipe& report = *reports.back();
    children.push_back(ChildProcess::fork([&, p] {
      report.close_read();
      // The child's inherited copy of the write end has to go, or the pipe would never reach its
      // end and the read below would block.
      start.close_write();
      char c;
      if (start.get(&c, 1)) return 2;  // released at the pipe's end
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      // Both vectors get their full size before any thread starts and are not resized, so the
      // references that the threads take into them stay valid.
      std::vector<Counts> counts(kThreads);
      std::vector<std::vector<int>> last(kThreads, std::vector<int>(kNamesPerThread, -1));
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          // The seed differs for every thread, as t stays below 131, and is the same on each run:
          // process 2, thread 3 gets 265.
          std::mt19937 random(static_cast<unsigned>(p * 131 + t));
          Counts& n = counts[t];
          std::vector<int>& mine = last[t];
          // One sequence serves all four names of the thread and also advances when a set fails,
          // so no value is used twice.
          int seq = 0;
          auto timed = [&](auto&& call) {
            const auto t0 = std::chrono::steady_clock::now();
            const int rc = call();
            const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now() - t0)
                                     .count();
            n.longest_ns = std::max(n.longest_ns, ns);
            // Time-outs of gets and sets alike are counted here, which is why the callers leave
            // QOR_ERR_LOCK out of their own failure counts.
            if (rc == QOR_ERR_LOCK) ++n.timeouts;
            return rc;
          };
          auto get = [&](const std::string& name, std::string& out) {
            char buffer[1025];
            unsigned short len = sizeof buffer;
            const int rc = timed([&] {
              return p % 2 == 0
                         ? QOR_getCfgData(name.c_str(), buffer, &len)
                         : QOR_getCfgDataEx(other_spelling.c_str(), name.c_str(), buffer, &len);
            });
            ++n.gets;
            if (rc == 0) out.assign(buffer, len);
            return rc;
          };
          while (std::chrono::steady_clock::now() < deadline) {
            // 0 and 1 set a name, 2 reads one of the thread's own, 3 reads any thread's: half
            // sets, half gets.
            const int op = static_cast<int>(random() % 4);
            const int k = static_cast<int>(random() % kNamesPerThread);
            if (op < 2) {
              const std::string name = name_of(p, t, k);
              const std::string value = value_of(name, ++seq);
              const int rc = timed([&] {
                return p % 2 == 0
                           ? QOR_setCfgData(name.c_str(), value.c_str())
                           : QOR_setCfgDataEx(other_spelling.c_str(), name.c_str(), value.c_str());
              });
              ++n.sets;
              if (rc == 0)
                mine[k] = seq;
              else if (rc != QOR_ERR_LOCK)
                ++n.errors;
            } else if (op == 2) {
              const std::string name = name_of(p, t, k);
              std::string got;
              const int rc = get(name, got);
              if (rc == QOR_ERR_LOCK) continue;
              // Only this thread writes the name, so the exact value is known: after an
              // acknowledged seq 5 nothing but value_of(name, 5) will do, and before the first one
              // the entry must be absent. Any other return code counts as lost too.
              if (mine[k] < 0 ? rc != QOR_ERR_NO_ENTRY
                              : (rc != 0 || got != value_of(name, mine[k])))
                ++n.lost;
            } else {
              const std::string name = name_of(static_cast<int>(random() % kProcesses),
                                               static_cast<int>(random() % kThreads), k);
              std::string got;
              const int rc = get(name, got);
              if (rc == 0 && !well_formed(name, got)) ++n.torn;
              // The owner may not have set this name yet, so a missing entry is normal here.
              if (rc != 0 && rc != QOR_ERR_NO_ENTRY && rc != QOR_ERR_LOCK) ++n.errors;
            }
          }
        });
      }
      for (auto& th : threads) th.join();
      Counts total;
      for (const Counts& c : counts) total.add(c);
      // The parent reads in this same order: the totals first, then one Last per name until the
      // pipe ends.
      if (!report.put(&total, sizeof total)) return 3;
      for (int t = 0; t < kThreads; ++t)
        for (int k = 0; k < kNamesPerThread; ++k) {
          const Last l{t, k, last[t][k]};
          if (!report.put(&l, sizeof l)) return 3;
        }
      return 0;
    }));
    // Closed before the next fork, so that no later child inherits this write end; otherwise the
    // parent's reading loop would not see the end of the report when its child exits.
    report.close_write();
  }
  const auto t0 = std::chrono::steady_clock::now();
  start.close_write();

  Counts total;
  long checked = 0, missing_at_end = 0;
  for (int p = 0; p < kProcesses; ++p) {
    Counts c;
    ASSERT_TRUE(reports[p]->get(&c, sizeof c)) << "process " << p << " gave no report";
    total.add(c);
    // A process reports only after its threads have joined, so its values are final even while
    // other processes are still setting theirs.
    for (Last l{}; reports[p]->get(&l, sizeof l);) {
      if (l.seq < 0) continue;
      const std::string name = name_of(p, l.thread, l.name);
      char buffer[1025];
      unsigned short len = sizeof buffer;
      // Read through the plain path even for the odd processes, which wrote through the other
      // spelling, so both must have reached the same file.
      const int rc = QOR_getCfgDataEx(plain.c_str(), name.c_str(), buffer, &len);
      ++checked;
      if (rc != 0 || std::string(buffer, len) != value_of(name, l.seq)) ++missing_at_end;
    }
  }
  // The reports are read to their end first, so no child can still be blocked on a full pipe here.
  for (auto& c : children)
    EXPECT_EQ(c->wait(std::chrono::seconds(seconds) + std::chrono::minutes(10)), 0);
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  figures(
      "load: %d processes x %d threads, %ld s: %ld gets, %ld sets (%.0f calls/s), "
      "%ld lost updates, %ld torn reads, %ld lock time-outs, %ld other failures, "
      "longest call %.1f ms; %ld last values checked at the end, %ld missing",
      kProcesses, kThreads, seconds, total.gets, total.sets,
      static_cast<double>(total.gets + total.sets) / elapsed, total.lost, total.torn,
      total.timeouts, total.errors, static_cast<double>(total.longest_ns) / 1e6, checked,
      missing_at_end);
  EXPECT_EQ(total.lost, 0);
  EXPECT_EQ(total.torn, 0);
  EXPECT_EQ(total.timeouts, 0);
  EXPECT_EQ(total.errors, 0);
  EXPECT_EQ(missing_at_end, 0);
  // 16 x 8 = 128, so at least 129 sets are needed, more than one per thread on average.
  EXPECT_GT(total.sets, kProcesses * kThreads) << "hardly any set got through";
  // Checked once the children have been waited for, when no writer should still have a temporary
  // file in use.
  EXPECT_TRUE(files_with_prefix(store_dir(), ".QOR.cfg.tmp-").empty());
}

}  // namespace
}  // namespace qor::test
