// Speed of the store's get and set, each beside references measured in the
// same run:
//  - the floor: the least a locked get or a locked, durable set can do on the
//    same file (open, flock, one read, a string_view split; for a set the new
//    text, a temporary file, fsync, rename, unlock and a directory fsync);
//  - open + fstat + close of the file, the least any get that looks at the
//    file can cost;
//  - SQLite: a table (name TEXT PRIMARY KEY, value TEXT) opened and closed
//    for every operation as the store opens its file, default durability.
// Stores of 10 to 100,000 entries are generated (key00042, 40-character
// values, a comment every tenth line, CR LF line ends). Gets are measured
// cold (the read cache switched off with QOR_CFG_CACHE=off: every get reads
// and parses the file) and warm (the file unchanged and old enough to be
// kept: served by the cache). Single-thread gets and sets work on the middle
// entry; a set alternates two values so that every set writes. The
// contention runs start 1 to 16 processes that each set an entry of their
// own 200 times, for the store and the floor, and record the longest single
// call. System calls per get and set are counted through the platform's
// seam, and the cache's memory for one store of each size is reported. A
// summary of the figures and the ratios is printed at the end.
//
// Every comparison with the floor is measured in pairs, so that both sides
// see the same conditions: the disk and the processors of a shared machine
// drift over minutes by more than the targets' margins, and two benchmarks
// run minutes apart would compare those moments rather than the code. A cold
// get and the floor's get alternate on the same file in timed blocks of calls
// (up to 64, about a quarter of a millisecond each), a durable set and the
// floor's alternate call by call, each on its own copy of the store, and each
// round of writers runs right beside the floor's; the side that goes first
// changes every time. A repetition's ratio is the median of its pairs'
// ratios (for the writers, its one pair's), and the summary takes the median
// over the repetitions, which therefore need not equal the quotient of the
// two sides' median times.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "QOR_api.h"
#include "platform/env.h"
#include "platform/testing.h"
#include "process_run.h"
#include "store/cache.h"

namespace {

using Clock = std::chrono::steady_clock;
using qor::bench::median;

constexpr int kSizes[] = {10, 100, 1000, 10000, 100000};
constexpr int kTargetSize = 1000;  // the size most targets are set for
constexpr int kContentionSizes[] = {1000, 10000};
constexpr int kWriters[] = {1, 2, 4, 8, 16};
constexpr int kSetsPerProcess = 200;
// A contention run is one measurement of a few seconds, at the mercy of what
// else writes to the disk meanwhile: more of them, spread over the whole run
// by the random interleaving, give steadier medians. An even number, so that
// our side and the floor's go first equally often.
constexpr int kContentionRepetitions = 8;

// ---------------------------------------------------------------------------
// Generated stores.

std::string key_name(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "key%05d", i);
  return buf;
}

// 40 characters; variants 1 and 2 are what the sets alternate between.
std::string value_text(int i, int variant) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "value-%05d-%d-abcdefghijklmnopqrstuvwxyz0", i, variant);
  return std::string(buf, 40);
}

std::string generated_store(int entries) {
  std::string text;
  int line = 0;
  for (int i = 0; i < entries; ++i) {
    if (line % 10 == 9) {
      text += "# settings from " + key_name(i) + " on\r\n";
      ++line;
    }
    text += key_name(i) + "=" + value_text(i, 0) + "\r\n";
    ++line;
  }
  return text;
}

void write_whole(const std::string& path, std::string_view text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() ||
      std::fclose(f) != 0)
    throw std::runtime_error("cannot write " + path);
}

std::string read_whole(const std::string& path) {
  std::string text;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

// ---------------------------------------------------------------------------
// The floor.

// Reads the rest of `fd` into `text`, reusing its memory: one read of the
// size fstat gives (the file cannot change while its lock is held).
bool read_locked(int fd, std::string& text) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  text.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// The line of `name` in `text`: [begin, next) and its value. Every line is
// split at its first "=" and its name compared, to the end of the text.
struct Found {
  std::size_t begin = 0, next = 0;
  std::string_view value;
  bool hit = false;
};
Found split_find(std::string_view text, std::string_view name) {
  Found f;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t lf = text.find('\n', pos);
    std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t eq = line.find('=');
    if (eq != std::string_view::npos && line.substr(0, eq) == name) {
      f = {pos, lf == std::string_view::npos ? end : end + 1, line.substr(eq + 1), true};
    }
    pos = end + 1;
  }
  return f;
}

struct FloorScratch {
  std::string text, next, temp;
};

// open + shared flock + read + split; the lock goes with the close.
int floor_get(const std::string& path, std::string_view name, char* out, std::size_t size,
              FloorScratch& s) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = -1;
  if (::flock(fd, LOCK_SH) == 0 && read_locked(fd, s.text)) {
    Found f = split_find(s.text, name);
    if (f.hit && f.value.size() < size) {
      std::copy(f.value.begin(), f.value.end(), out);
      out[f.value.size()] = '\0';
      rc = 0;
    }
  }
  ::close(fd);
  return rc;
}

// Blocking exclusive flock on the file the path names now (re-checked after
// the wait, since writers replace the file), read, the new text spliced from
// the bytes around the line, a temporary file, fsync, rename, unlock,
// directory fsync: the work of the store's set, with its lock held as
// briefly (the directory's sync after the unlock), but none of its checks,
// no keeping of the file's mode and owner, no writers' queue.
int floor_set(const std::string& path, const std::string& dir, std::string_view name,
              std::string_view value, FloorScratch& s) {
  int fd = -1;
  for (;;) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat held {
    }, now{};
    if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &held) != 0) {
      ::close(fd);
      return -1;
    }
    if (::stat(path.c_str(), &now) == 0 && now.st_ino == held.st_ino && now.st_dev == held.st_dev)
      break;
    ::close(fd);
  }
  int rc = -1;
  if (read_locked(fd, s.text)) {
    Found f = split_find(s.text, name);
    if (f.hit) {
      std::string_view t = s.text;
      s.next.assign(t.substr(0, f.begin));
      s.next.append(name).append("=").append(value).append("\r\n");
      s.next.append(t.substr(f.next));
      if (s.temp.empty()) s.temp = dir + "/.floor.tmp-" + std::to_string(::getpid());
      int out = ::open(s.temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      bool ok = out >= 0 &&
                ::write(out, s.next.data(), s.next.size()) == static_cast<ssize_t>(s.next.size());
      ok = out >= 0 && ::fsync(out) == 0 && ok;
      if (out >= 0) ok = ::close(out) == 0 && ok;
      ok = ok && ::rename(s.temp.c_str(), path.c_str()) == 0;
      ::flock(fd, LOCK_UN);
      int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ok = d >= 0 && ::fsync(d) == 0 && ok;
      if (d >= 0) ::close(d);
      rc = ok ? 0 : -1;
    }
  }
  ::close(fd);
  return rc;
}

// ---------------------------------------------------------------------------
// SQLite, opened and closed for every operation.

void sqlite_exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err != nullptr ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error("sqlite: " + msg);
  }
}

void sqlite_create(const std::string& path, int entries) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
  sqlite_exec(db, "CREATE TABLE cfg(name TEXT PRIMARY KEY, value TEXT)");
  sqlite_exec(db, "BEGIN");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO cfg VALUES(?1, ?2)", -1, &st, nullptr);
  for (int i = 0; i < entries; ++i) {
    std::string n = key_name(i), v = value_text(i, 0);
    sqlite3_bind_text(st, 1, n.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, v.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error("sqlite insert");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite_exec(db, "COMMIT");
  sqlite3_close(db);
}

std::string sqlite_pragma(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  std::string out = "?";
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

int sqlite_get(const std::string& path, const std::string& name, char* out, std::size_t size) {
  sqlite3* db = nullptr;
  int rc = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT value FROM cfg WHERE name=?1", -1, &st, nullptr) ==
        SQLITE_OK) {
      sqlite3_bind_text(st, 1, name.c_str(), static_cast<int>(name.size()), SQLITE_STATIC);
      if (sqlite3_step(st) == SQLITE_ROW) {
        auto n = static_cast<std::size_t>(sqlite3_column_bytes(st, 0));
        const auto* v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        if (n < size) {
          std::copy(v, v + n, out);
          out[n] = '\0';
          rc = 0;
        }
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return rc;
}

int sqlite_set(const std::string& path, const std::string& name, const std::string& value) {
  sqlite3* db = nullptr;
  int rc = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "UPDATE cfg SET value=?1 WHERE name=?2", -1, &st, nullptr) ==
        SQLITE_OK) {
      sqlite3_bind_text(st, 1, value.c_str(), static_cast<int>(value.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 2, name.c_str(), static_cast<int>(name.size()), SQLITE_STATIC);
      if (sqlite3_step(st) == SQLITE_DONE && sqlite3_changes(db) == 1) rc = 0;
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return rc;
}

// ---------------------------------------------------------------------------
// The files of one run: a private directory, removed at the end, with one
// subdirectory per store so that their temporary and journal files never
// meet. The plain store (found through the settings hive) is a copy of the
// 1,000-entry store.

struct Store {
  std::string dir, path;
  int entries = 0;
  int variant = 0;  // the value variant the middle entry holds now
  [[nodiscard]] std::string next_value() {
    variant = variant == 1 ? 2 : 1;
    return value_text(entries / 2, variant);
  }
};

struct Stores {
  Store ours, floor, sqlite;
};

class Workspace {
 public:
  Workspace() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qor-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    for (int n : kSizes) {
      const std::string text = generated_store(n);
      Stores& s = by_size_[n];
      s.ours = make(text, "ours-" + std::to_string(n), "QOR.cfg", n);
      s.floor = make(text, "floor-" + std::to_string(n), "QOR.cfg", n);
      s.sqlite = make({}, "sqlite-" + std::to_string(n), "QOR.db", n);
      sqlite_create(s.sqlite.path, n);
    }
    plain_ = make(generated_store(kTargetSize), "plain-" + std::to_string(kTargetSize), "QOR.cfg",
                  kTargetSize);
    const std::string hive = root_ + "/registry.reg";
    write_whole(hive,
                "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\VantorSoft\\QOR]\r\n"
                "\"ConfigDir\"=\"" +
                    plain_.dir + "\"\r\n");
    ::setenv("QOR_REGISTRY", hive.c_str(), 1);
  }
  ~Workspace() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  Stores& at(int entries) { return by_size_.at(entries); }
  Store& plain() { return plain_; }
  [[nodiscard]] const std::string& root() const { return root_; }

 private:
  Store make(const std::string& text, const std::string& sub, const char* file, int entries) {
    Store s;
    s.dir = root_ + "/" + sub;
    s.path = s.dir + "/" + file;
    s.entries = entries;
    if (::mkdir(s.dir.c_str(), 0755) != 0) throw std::runtime_error("mkdir " + s.dir);
    if (!text.empty()) write_whole(s.path, text);
    return s;
  }

  std::string root_;
  std::map<int, Stores> by_size_;
  Store plain_;
};

// The floor's set must leave the very bytes the store's set leaves, or the
// comparison would be of different work.
void check_same_bytes(Workspace& ws) {
  for (int n : kSizes) {
    Stores& s = ws.at(n);
    const std::string name = key_name(n / 2);
    const std::string v1 = s.ours.next_value(), v2 = s.floor.next_value();
    FloorScratch scratch;
    if (QOR_setCfgDataEx(s.ours.path.c_str(), name.c_str(), v1.c_str()) != 0 ||
        floor_set(s.floor.path, s.floor.dir, name, v2, scratch) != 0 ||
        read_whole(s.ours.path) != read_whole(s.floor.path))
      throw std::runtime_error("the floor's set does not match the store's");
  }
}

// ---------------------------------------------------------------------------
// Single-thread benchmarks.

// Waits until the file's times lie clearly in the past, so that the read
// cache may keep its table.
void wait_until_old(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    auto ns = [](const timespec& t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; };
    const long long margin = st.st_ctim.tv_nsec == 0 ? 2'100'000'000 : 60'000'000;
    if (std::max(ns(st.st_mtim), ns(st.st_ctim)) < qor::env::wall_clock_ns() - margin) return;
    ::usleep(5000);
  }
}

// The read cache switched off for a scope (cold gets), or on.
class CacheSwitch {
 public:
  explicit CacheSwitch(bool on) {
    if (on)
      ::unsetenv("QOR_CFG_CACHE");
    else
      ::setenv("QOR_CFG_CACHE", "off", 1);
    qor::store::cache::testing::reset();  // the switch is read again
  }
  ~CacheSwitch() {
    ::unsetenv("QOR_CFG_CACHE");
    qor::store::cache::testing::reset();
  }
  CacheSwitch(const CacheSwitch&) = delete;
  CacheSwitch& operator=(const CacheSwitch&) = delete;
};

// Runs `a` and `b` one after the other, `a` first when `a_first`, and
// returns what each gave.
template <class A, class B>
auto in_turn(bool a_first, A&& a, B&& b) {
  if (a_first) {
    auto x = a();
    return std::pair{x, b()};
  }
  auto y = b();
  return std::pair{a(), y};
}

// Seconds that `calls` calls of `f` take; a call that returns non-zero
// counts in `failed`.
template <class F>
double timed_calls(int calls, F& f, int& failed) {
  const auto t = Clock::now();
  for (int i = 0; i < calls; ++i) failed += f() != 0;
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Our call against the floor's under the same conditions: every iteration
// times a block of `block` calls of `ours` and then one of `floor`, or the
// other way round (the order changes every iteration). Reports both sides'
// microseconds per call and the median of the blocks' ratios.
template <class Ours, class Floor>
void paired(benchmark::State& state, int block, Ours&& ours, Floor&& floor) {
  std::vector<double> ratios;
  ratios.reserve(static_cast<std::size_t>(state.max_iterations));
  double ours_s = 0, floor_s = 0;
  int failed = 0;
  bool ours_first = true;
  for (auto _ : state) {
    const auto [o, f] = in_turn(
        ours_first, [&] { return timed_calls(block, ours, failed); },
        [&] { return timed_calls(block, floor, failed); });
    ours_first = !ours_first;
    ours_s += o;
    floor_s += f;
    ratios.push_back(o / f);
  }
  if (failed > 0) state.SkipWithError("a call failed");
  const double calls = static_cast<double>(state.iterations()) * block;
  state.counters["ours_us"] = ours_s / calls * 1e6;
  state.counters["floor_us"] = floor_s / calls * 1e6;
  state.counters["ratio"] = median(ratios);
}

// Calls per block of a paired get: enough for about a quarter of a
// millisecond (64 calls at 4 us, where the block's two clock reads weigh a
// few hundredths of a percent), one where a call alone takes that long.
template <class F>
int calls_per_block(F& f) {
  int failed = 0;
  (void)timed_calls(1, f, failed);  // the file in the page cache
  const double one = timed_calls(1, f, failed);
  return std::clamp(static_cast<int>(250e-6 / one), 1, 64);
}

// A cold get (the cache switched off: the file read and parsed every time)
// against the floor's get of the same entry in the same file: both only read
// it, and so find it in the same state in the page cache and the processor's
// caches (copies written at different times are not, by up to a tenth).
void get_cold_pair(benchmark::State& state, Stores& s) {
  const std::string name = key_name(s.ours.entries / 2);
  char buffer[1025];
  FloorScratch scratch;
  CacheSwitch cache(false);
  auto ours = [&] {
    unsigned short len = sizeof buffer;
    const int rc = QOR_getCfgDataEx(s.ours.path.c_str(), name.c_str(), buffer, &len);
    benchmark::DoNotOptimize(buffer);
    return rc;
  };
  auto bare = [&] {
    const int rc = floor_get(s.ours.path, name, buffer, sizeof buffer, scratch);
    benchmark::DoNotOptimize(buffer);
    return rc;
  };
  paired(state, calls_per_block(bare), ours, bare);
}

// A warm get: the file unchanged and old enough, the table kept by the cache.
void get_warm(benchmark::State& state, Store& s, bool plain) {
  const std::string name = key_name(s.entries / 2);
  char buffer[1025];
  CacheSwitch cache(true);
  wait_until_old(s.path);
  unsigned short first = sizeof buffer;
  (void)QOR_getCfgDataEx(s.path.c_str(), name.c_str(), buffer, &first);  // kept now
  for (auto _ : state) {
    unsigned short len = sizeof buffer;
    int rc = plain ? QOR_getCfgData(name.c_str(), buffer, &len)
                   : QOR_getCfgDataEx(s.path.c_str(), name.c_str(), buffer, &len);
    if (rc != 0) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(buffer);
  }
}

void open_fstat_close(benchmark::State& state, Store& s) {
  for (auto _ : state) {
    int fd = ::open(s.path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(st);
    ::close(fd);
  }
}

void get_sqlite(benchmark::State& state, Store& s) {
  const std::string name = key_name(s.entries / 2);
  char buffer[1025];
  for (auto _ : state) {
    if (sqlite_get(s.path, name, buffer, sizeof buffer) != 0) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(buffer);
  }
}

// One durable set of ours against one of the floor's, each on its own copy
// of the store and each timed alone.
void set_pair(benchmark::State& state, Stores& s) {
  const std::string name = key_name(s.ours.entries / 2);
  FloorScratch scratch;
  paired(
      state, 1,
      [&] {
        const std::string v = s.ours.next_value();
        return QOR_setCfgDataEx(s.ours.path.c_str(), name.c_str(), v.c_str());
      },
      [&] { return floor_set(s.floor.path, s.floor.dir, name, s.floor.next_value(), scratch); });
}

// Sets through the settings hive's store.
void set_plain(benchmark::State& state, Store& s) {
  const std::string name = key_name(s.entries / 2);
  for (auto _ : state) {
    const std::string v = s.next_value();
    if (QOR_setCfgData(name.c_str(), v.c_str()) != 0) state.SkipWithError("set failed");
  }
}

void set_sqlite(benchmark::State& state, Store& s) {
  const std::string name = key_name(s.entries / 2);
  for (auto _ : state) {
    if (sqlite_set(s.path, name, s.next_value()) != 0) state.SkipWithError("set failed");
  }
}

// ---------------------------------------------------------------------------
// Processes setting at once.

struct ChildResult {
  double longest_s = 0;
  int failures = 0;
};

// Starts the processes together (they wait for the end of a pipe), lets each
// make its sets through `set_one(process, n)` and returns the wall time from
// the start to the last exit, the longest single call and the failures.
template <class SetOne>
ChildResult run_processes(int processes, SetOne&& set_one, double& seconds) {
  int start[2], results[2];
  if (::pipe2(start, O_CLOEXEC) != 0 || ::pipe2(results, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe2");
  std::vector<pid_t> pids;
  for (int p = 0; p < processes; ++p) {
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
      ::close(start[1]);
      ::close(results[0]);
      char c;
      while (::read(start[0], &c, 1) > 0) {
      }
      ChildResult r;
      for (int n = 0; n < kSetsPerProcess; ++n) {
        auto t = Clock::now();
        if (set_one(p, n) != 0) ++r.failures;
        r.longest_s =
            std::max(r.longest_s, std::chrono::duration<double>(Clock::now() - t).count());
      }
      bool sent = ::write(results[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
      ::_exit(sent ? 0 : 1);
    }
    pids.push_back(pid);
  }
  ::close(start[0]);
  ::close(results[1]);
  const auto t0 = Clock::now();
  ::close(start[1]);
  ChildResult all;
  int reported = 0;
  for (ChildResult r; ::read(results[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);) {
    all.longest_s = std::max(all.longest_s, r.longest_s);
    all.failures += r.failures;
    ++reported;
  }
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(results[0]);
  all.failures += processes - reported;  // a process that reported nothing failed
  return all;
}

// One round of writers: its wall time and what its calls gave.
struct Round {
  double seconds = 0;
  ChildResult calls;
};

// Each process sets an entry of its own, spread over the file, alternating
// two values so that every set writes.
template <class SetNamed>
Round writers_round(const Store& s, int processes, SetNamed&& set_named) {
  Round r;
  r.calls = run_processes(
      processes,
      [&](int p, int n) {
        const int entry = p * s.entries / processes;
        return set_named(key_name(entry), value_text(entry, 1 + n % 2));
      },
      r.seconds);
  return r;
}

// Our writers' round and the floor's back to back, ours first when
// `ours_first` (the caller changes it from one repetition to the next).
void contention_pair(benchmark::State& state, Stores& s, int processes, bool ours_first) {
  Round o, f;
  for (auto _ : state) {
    FloorScratch scratch;
    std::tie(o, f) = in_turn(
        ours_first,
        [&] {
          return writers_round(s.ours, processes, [&](const std::string& k, const std::string& v) {
            return QOR_setCfgDataEx(s.ours.path.c_str(), k.c_str(), v.c_str());
          });
        },
        [&] {
          return writers_round(s.floor, processes, [&](const std::string& k, const std::string& v) {
            return floor_set(s.floor.path, s.floor.dir, k, v, scratch);
          });
        });
    state.SetIterationTime(o.seconds + f.seconds);
  }
  if (f.calls.failures > 0) state.SkipWithError("the floor's set failed");
  const double sets = static_cast<double>(processes) * kSetsPerProcess;
  state.counters["ours_sets_per_s"] = sets / o.seconds;
  state.counters["floor_sets_per_s"] = sets / f.seconds;
  state.counters["ratio"] = f.seconds / o.seconds;
  state.counters["ours_longest_ms"] = o.calls.longest_s * 1e3;
  state.counters["floor_longest_ms"] = f.calls.longest_s * 1e3;
  state.counters["failures"] = o.calls.failures;
}

// ---------------------------------------------------------------------------
// The summary.

// Shows the usual console output (only the aggregates when there are
// repetitions) and keeps every repetition's time and counters for the
// summary.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate || run.error_occurred) {
        shown.push_back(run);
        continue;
      }
      Reps& r = reps_[run.run_name.function_name];
      r.us.push_back(run.real_accumulated_time / static_cast<double>(run.iterations) * 1e6);
      for (const auto& [k, counter] : run.counters) r.counters[k].push_back(counter.value);
    }
    ConsoleReporter::ReportRuns(shown.empty() ? runs : shown);
  }

  // Over the repetitions of the benchmark `name` (0 when it did not run):
  // the median time per iteration in microseconds; the median, the largest
  // and the sum of one of its counters.
  [[nodiscard]] double us(const std::string& name) const {
    auto it = reps_.find(name);
    return it == reps_.end() ? 0 : median(it->second.us);
  }
  [[nodiscard]] double median_of(const std::string& name, const std::string& counter) const {
    return median(values(name, counter));
  }
  [[nodiscard]] double most(const std::string& name, const std::string& counter) const {
    const std::vector<double> v = values(name, counter);
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
  }
  [[nodiscard]] double total(const std::string& name, const std::string& counter) const {
    const std::vector<double> v = values(name, counter);
    return std::accumulate(v.begin(), v.end(), 0.0);
  }
  [[nodiscard]] bool ran(const std::string& name) const { return reps_.count(name) > 0; }

 private:
  struct Reps {
    std::vector<double> us;
    std::map<std::string, std::vector<double>> counters;
  };
  [[nodiscard]] std::vector<double> values(const std::string& name,
                                           const std::string& counter) const {
    auto it = reps_.find(name);
    if (it == reps_.end()) return {};
    auto c = it->second.counters.find(counter);
    return c == it->second.counters.end() ? std::vector<double>{} : c->second;
  }
  std::map<std::string, Reps> reps_;
};

std::string us(double micro) {
  char buf[32];
  if (micro <= 0) return "-";
  std::snprintf(buf, sizeof buf, "%.1f", micro);
  return buf;
}

double ratio(double a, double b) { return a > 0 && b > 0 ? a / b : 0; }

std::string name_of(const char* op, const char* who, int n) {
  return std::string(op) + "/" + who + "/" + std::to_string(n);
}

// Figures measured once, outside the timed runs.
struct Counts {
  long get_cold = 0, get_warm = 0, set = 0;
  std::size_t cache_bytes = 0, file_bytes = 0;
};

// System calls made through the platform's seam by `f`.
template <class F>
long syscalls_of(F&& f) {
  qor::env::testing::fail_syscall_at(1'000'000'000, EIO);
  f();
  const long n = qor::env::testing::syscall_count();
  qor::env::testing::fail_syscall_at(0, 0);
  return n;
}

std::map<int, Counts> count_calls_and_memory(Workspace& ws) {
  std::map<int, Counts> out;
  for (int n : kSizes) {
    Store& s = ws.at(n).ours;
    Counts& c = out[n];
    const std::string name = key_name(n / 2);
    char buffer[1025];
    auto get = [&] {
      unsigned short len = sizeof buffer;
      if (QOR_getCfgDataEx(s.path.c_str(), name.c_str(), buffer, &len) != 0)
        throw std::runtime_error("get failed");
    };
    {
      CacheSwitch off(false);
      get();
      c.get_cold = syscalls_of(get);
    }
    wait_until_old(s.path);
    qor::store::cache::testing::reset();
    get();  // parsed and kept
    const qor::store::cache::Usage u = qor::store::cache::usage();
    c.cache_bytes = u.bytes;
    c.file_bytes = u.file_bytes;
    c.get_warm = syscalls_of(get);
    c.set = syscalls_of([&] {
      const std::string v = s.next_value();
      if (QOR_setCfgDataEx(s.path.c_str(), name.c_str(), v.c_str()) != 0)
        throw std::runtime_error("set failed");
    });
  }
  return out;
}

std::string writers_name(int n, int writers) {
  return "set" + std::to_string(writers) + "/pair/" + std::to_string(n);
}

void print_summary(const Collector& c, const std::map<int, Counts>& counts) {
  auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
  auto get_pair = [](int n) { return name_of("get", "pair", n); };
  auto set_pair = [](int n) { return name_of("set", "pair", n); };
  std::printf("\nSummary (microseconds per call, medians of the repetitions)\n");
  std::printf("\nget %8s %8s %8s %8s %8s %8s  %10s %9s %9s %9s\n", "entries", "cold", "warm",
              "floor", "o+fs+c", "sqlite", "cold/floor", "warm/ofc", "warm/cold", "syscalls");
  for (int n : kSizes) {
    const double cold = c.median_of(get_pair(n), "ours_us");
    const double warm = c.us(name_of("get", "warm", n)), ofc = c.us(name_of("get", "ofc", n));
    const Counts& k = counts.at(n);
    std::printf("    %8d %8s %8s %8s %8s %8s  %10.2f %9.2f %9.2f %4ld/%-4ld\n", n, us(cold).c_str(),
                us(warm).c_str(), us(c.median_of(get_pair(n), "floor_us")).c_str(), us(ofc).c_str(),
                us(c.us(name_of("get", "sqlite", n))).c_str(), c.median_of(get_pair(n), "ratio"),
                ratio(warm, ofc), ratio(warm, cold), k.get_cold, k.get_warm);
  }
  std::printf("    (syscalls: cold/warm, through the platform's seam)\n");

  std::printf("\nset %8s %8s %8s %8s  %10s %11s %9s\n", "entries", "ours", "floor", "sqlite",
              "ours/floor", "ours/sqlite", "syscalls");
  for (int n : kSizes) {
    const double o = c.median_of(set_pair(n), "ours_us"), q = c.us(name_of("set", "sqlite", n));
    std::printf("    %8d %8s %8s %8s  %10.2f %11.2f %9ld\n", n, us(o).c_str(),
                us(c.median_of(set_pair(n), "floor_us")).c_str(), us(q).c_str(),
                c.median_of(set_pair(n), "ratio"), ratio(o, q), counts.at(n).set);
  }
  std::printf("\nplain store (%d entries): warm get %s us, set %s us\n", kTargetSize,
              us(c.us(name_of("get", "ours-plain", kTargetSize))).c_str(),
              us(c.us(name_of("set", "ours-plain", kTargetSize))).c_str());

  std::printf("\nwriters x %d sets %8s %8s %12s %12s %11s %12s %12s %9s\n", kSetsPerProcess,
              "entries", "writers", "ours sets/s", "floor sets/s", "ours/floor", "ours max ms",
              "floor max ms", "failures");
  for (int n : kContentionSizes) {
    for (int w : kWriters) {
      const std::string b = writers_name(n, w);
      std::printf("                  %8d %8d %12.0f %12.0f %11.2f %12.1f %12.1f %9.0f\n", n, w,
                  c.median_of(b, "ours_sets_per_s"), c.median_of(b, "floor_sets_per_s"),
                  c.median_of(b, "ratio"), c.most(b, "ours_longest_ms"),
                  c.most(b, "floor_longest_ms"), c.total(b, "failures"));
    }
  }

  std::printf("\nread cache, one store kept %8s %12s %12s %8s\n", "entries", "file bytes",
              "cache bytes", "ratio");
  for (int n : kSizes) {
    const Counts& k = counts.at(n);
    std::printf("                           %8d %12zu %12zu %8.2f\n", n, k.file_bytes,
                k.cache_bytes,
                k.file_bytes > 0 ? static_cast<double>(k.cache_bytes) / k.file_bytes : 0.0);
  }

  std::printf("\nTargets\n");
  for (int n : {10, 1000, 10000}) {
    const double r = c.median_of(get_pair(n), "ratio");
    std::printf("  cold get / floor at %6d           %6.2f  (<= 1.2)  %s\n", n, r,
                verdict(r > 0 && r <= 1.2));
  }
  {
    const double r = ratio(c.us(name_of("get", "warm", kTargetSize)),
                           c.median_of(get_pair(kTargetSize), "ours_us"));
    std::printf("  warm get / cold get at %6d        %6.2f  (<= 0.4)  %s\n", kTargetSize, r,
                verdict(r > 0 && r <= 0.4));
  }
  for (int n : kSizes) {
    const double r = ratio(c.us(name_of("get", "warm", n)), c.us(name_of("get", "ofc", n)));
    std::printf("  warm get / open+fstat+close at %6d %6.2f (<= 1.5)  %s\n", n, r,
                verdict(r > 0 && r <= 1.5));
  }
  long most = 0;
  for (int n : kSizes) most = std::max(most, counts.at(n).get_warm);
  std::printf("  system calls of a warm get           %6ld  (<= 5)    %s\n", most,
              verdict(most <= 5));
  for (const auto& [n, bound] : {std::pair{1000, 1.2}, std::pair{10000, 1.3}}) {
    const double r = c.median_of(set_pair(n), "ratio");
    std::printf("  durable set / floor at %6d        %6.2f  (<= %.1f)  %s\n", n, r, bound,
                verdict(r > 0 && r <= bound));
  }
  {
    const double tp = c.median_of(writers_name(kTargetSize, 8), "ratio");
    std::printf("  8 writers: sets/s / floor at %6d  %6.2f  (>= 1.0)  %s\n", kTargetSize, tp,
                verdict(tp >= 1.0));
  }
  for (const auto& [n, bound] : {std::pair{1000, 100.0}, std::pair{10000, 1000.0}}) {
    const std::string b = writers_name(n, 8);
    const double longest = c.most(b, "ours_longest_ms");
    std::printf("  8 writers: longest wait at %6d  %7.1f ms (<= %.0f)  %s\n", n, longest, bound,
                verdict(c.ran(b) && longest <= bound));
  }
  double failures = 0;
  for (int n : kContentionSizes)
    for (int w : kWriters) failures += c.total(writers_name(n, w), "failures");
  std::printf("  failed calls under contention        %6.0f  (0)      %s\n", failures,
              verdict(failures == 0));
}

}  // namespace

int main(int argc, char** argv) {
  // Disk timings drift: by default every benchmark runs three times (the
  // contention runs kContentionRepetitions times), the repetitions
  // interleaved at random, and the summary takes medians. Flags given on the
  // command line come later and win (but not over the contention runs' own).
  std::vector<char*> args{argv[0]};
  char reps[] = "--benchmark_repetitions=3";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.push_back(reps);
  args.push_back(interleave);
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  argc = count;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  try {
    Workspace ws;
    check_same_bytes(ws);
    std::printf("stores in %s; SQLite %s, journal_mode=%s, synchronous=%s\n", ws.root().c_str(),
                sqlite3_libversion(),
                sqlite_pragma(ws.at(kTargetSize).sqlite.path, "PRAGMA journal_mode").c_str(),
                sqlite_pragma(ws.at(kTargetSize).sqlite.path, "PRAGMA synchronous").c_str());
    std::fflush(stdout);
    const std::map<int, Counts> counts = count_calls_and_memory(ws);

    for (int n : kSizes) {
      Stores& s = ws.at(n);
      benchmark::RegisterBenchmark(name_of("get", "pair", n).c_str(),
                                   [&s](benchmark::State& st) { get_cold_pair(st, s); });
      benchmark::RegisterBenchmark(name_of("get", "warm", n).c_str(),
                                   [&s](benchmark::State& st) { get_warm(st, s.ours, false); });
      benchmark::RegisterBenchmark(name_of("get", "ofc", n).c_str(),
                                   [&s](benchmark::State& st) { open_fstat_close(st, s.ours); });
      benchmark::RegisterBenchmark(name_of("get", "sqlite", n).c_str(),
                                   [&s](benchmark::State& st) { get_sqlite(st, s.sqlite); });
    }
    benchmark::RegisterBenchmark(name_of("get", "ours-plain", kTargetSize).c_str(),
                                 [&ws](benchmark::State& st) { get_warm(st, ws.plain(), true); });
    for (int n : kSizes) {
      Stores& s = ws.at(n);
      benchmark::RegisterBenchmark(name_of("set", "pair", n).c_str(),
                                   [&s](benchmark::State& st) { set_pair(st, s); });
      benchmark::RegisterBenchmark(name_of("set", "sqlite", n).c_str(),
                                   [&s](benchmark::State& st) { set_sqlite(st, s.sqlite); });
    }
    benchmark::RegisterBenchmark(name_of("set", "ours-plain", kTargetSize).c_str(),
                                 [&ws](benchmark::State& st) { set_plain(st, ws.plain()); });
    for (int n : kContentionSizes) {
      Stores& s = ws.at(n);
      for (int w : kWriters) {
        // The same function object runs every repetition: `round` changes
        // which side goes first.
        benchmark::RegisterBenchmark(writers_name(n, w).c_str(),
                                     [&s, w, round = 0](benchmark::State& st) mutable {
                                       contention_pair(st, s, w, round++ % 2 == 0);
                                     })
            ->UseManualTime()
            ->Iterations(1)
            ->Repetitions(kContentionRepetitions)
            ->Unit(benchmark::kMillisecond);
      }
    }

    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    print_summary(collector, counts);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_store: %s\n", e.what());
    return 1;
  }
  benchmark::Shutdown();
  return 0;
}
