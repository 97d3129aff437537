// The read cache within one process: a kept table is reused only while the
// file is as it was, whatever another program does to it (an edit in place
// that keeps the size, one that also puts the old modification time back, a
// replacement by rename with the old times, a change right after a parse);
// it is off when switched off and when the clock steps back; its memory stays
// bounded; and a warm get makes three system calls (five on Windows, whose
// lock is taken before the file is opened).
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "QOR_api.h"
#include "QOR_status.h"
#include "platform/env.h"
#include "platform/testing.h"
#ifdef _WIN32
#include "platform/win32/win32.h"
#endif
#include "store/cache.h"
#include "tests/support/fixture.h"

namespace qor::store {
namespace {

using namespace std::chrono_literals;
using test::read_file;
using test::write_file;

// The file's identity, size and times as the system tells them.
env::FileStamp stamp_of(const std::string& path) {
  env::FileStamp s;
  EXPECT_TRUE(env::stamp_file(path, s)) << path;
  return s;
}

// Waits until the file's times lie clearly in the past, so that a get may
// keep its table (at most a few seconds, for a file system of whole seconds).
void wait_until_old(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    const env::FileStamp s = stamp_of(path);
    const std::int64_t newest = std::max(s.modified_ns, s.changed_ns);
    std::int64_t margin = s.changed_ns % 1'000'000'000 == 0 ? 2'100'000'000 : 60'000'000;
#ifdef _WIN32
    // Kept on its stamp alone (Windows has no change notification): older
    // than the margin for a stalled writer too.
    margin += kStallMarginNs;
#endif
    if (newest < env::wall_clock_ns() - margin) return;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the file's times do not age";
    std::this_thread::sleep_for(5ms);
  }
}

#ifdef _WIN32
// Writes `text` over the first bytes of the file, in place.
void write_in_place(const std::string& path, const std::string& text) {
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  const BOOL ok = ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
  ::CloseHandle(h);
  ASSERT_TRUE(ok && done == text.size());
}

// Puts the modification time of `from` back on the file (as touch -r does).
void set_times(const std::string& path, const env::FileStamp& from) {
  HANDLE h = ::CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const auto ticks = static_cast<std::uint64_t>(from.modified_ns / 100 + 116444736000000000LL);
  FILETIME t{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
  const BOOL ok = ::SetFileTime(h, nullptr, nullptr, &t);
  ::CloseHandle(h);
  ASSERT_TRUE(ok);
}
#else
void write_in_place(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

void set_times(const std::string& path, const env::FileStamp& from) {
  const timespec times[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(from.modified_ns / 1'000'000'000),
                              static_cast<long>(from.modified_ns % 1'000'000'000)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}
#endif

class ReadCache : public test::IsolatedTest {
 protected:
  // The value a get gives, or "(code N)".
  [[nodiscard]] std::string get(const char* name = "name") const {
    char buffer[1025];
    unsigned short len = sizeof buffer;
    int rc = QOR_getCfgDataEx(file_.c_str(), name, buffer, &len);
    return rc == 0 ? std::string(buffer, len) : "(code " + std::to_string(rc) + ")";
  }

  // Writes the file, lets it age and gets it twice: the second get must be
  // served by the table the first one kept.
  void write_and_keep(const std::string& text, const std::string& value) {
    write_file(file_, text);
    wait_until_old(file_);
    EXPECT_EQ(get(), value);
    const long hits = cache::testing::hits();
    EXPECT_EQ(get(), value);
    ASSERT_EQ(cache::testing::hits(), hits + 1) << "the kept table was not used";
  }

  std::string file_ = dir_ / "QOR.cfg";
};

TEST_F(ReadCache, EveryChangeByAnotherProgramIsSeenByTheNextGet) {
  const std::string before = "# c\r\nname=aaaa\r\nother=1\r\n";
  struct Case {
    const char* change;
    std::function<void()> apply;
  };
  const Case cases[] = {
      {"edit in place keeping the size", [&] { write_in_place(file_, "# c\r\nname=bbbb"); }},
      {"the same edit with the modification time put back (touch -r)",
       [&] {
         const env::FileStamp old = stamp_of(file_);
         write_in_place(file_, "# c\r\nname=bbbb");
         set_times(file_, old);
       }},
      {"replaced by rename with the old times",
       [&] {
         const env::FileStamp old = stamp_of(file_);
         const std::string next = dir_ / "next.cfg";
         write_file(next, "# c\r\nname=bbbb\r\nother=1\r\n");
         set_times(next, old);
         ASSERT_TRUE(test::move_over(next, file_));
       }},
      {"a set through the library",
       [&] { ASSERT_EQ(QOR_setCfgDataEx(file_.c_str(), "name", "bbbb"), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    write_and_keep(before, "aaaa");
    c.apply();
    EXPECT_EQ(stamp_of(file_).size, before.size());
    EXPECT_EQ(get(), "bbbb");
  }
}

// A table parsed from a file whose times are not clearly older than the
// clock is not kept: a change right after it, within the times' granularity,
// may leave the stamp as it was. Rounds in which the stamp did stay the same
// are the ones that show it.
TEST_F(ReadCache, AChangeRightAfterAParseIsSeen) {
  int same_stamp = 0;
  for (int round = 0; round < 80; ++round) {
    // The first half under the change notification (where there is one),
    // the second on the stamp alone.
    if (round == 40) {
      cache::testing::reset();
      env::testing::fail_syscall_at(1, EMFILE, "inotify_init1");
    }
    SCOPED_TRACE("round " + std::to_string(round));
    write_file(file_, "name=" + std::to_string(1000 + 2 * round) + "\r\n");
    EXPECT_EQ(get(), std::to_string(1000 + 2 * round));
    const env::FileStamp before = stamp_of(file_);
    write_in_place(file_, "name=" + std::to_string(1001 + 2 * round));
    const env::FileStamp after = stamp_of(file_);
    if (before.modified_ns == after.modified_ns && before.changed_ns == after.changed_ns)
      ++same_stamp;
    EXPECT_EQ(get(), std::to_string(1001 + 2 * round));
  }
  RecordProperty("rounds_with_an_unchanged_stamp", same_stamp);
  EXPECT_EQ(cache::usage().files, 0u) << "a fresh file was kept on its stamp";
  env::testing::fail_syscall_at(0, 0);
}

TEST(ReadCacheRule, OnlyTimesClearlyBeforeTheStartAllowKeeping) {
  const ReadStart start{10'000'000'000, 1};
  struct Case {
    std::int64_t modified, changed;
    bool kept;
  } cases[] = {
      {9'000'000'000, 9'000'000'000, true},   {9'959'999'999, 9'000'000'000, true},
      {9'960'000'000, 9'000'000'000, false},  {9'000'000'000, 9'960'000'000, false},
      {11'000'000'000, 9'000'000'000, false},  // a time ahead of the clock
      {1'000'000'000, 10'000'000'000, false},  // an old time put back, a fresh change
  };
  for (const Case& c : cases) {
    env::FileStamp s;
    s.modified_ns = c.modified;
    s.changed_ns = c.changed;
    EXPECT_EQ(clearly_older(s, start, 20'000'000), c.kept) << c.modified << " " << c.changed;
  }
}

TEST_F(ReadCache, OffWhenSwitchedOff) {
  const std::pair<const char*, bool> cases[] = {{"off", false}, {"0", false}, {"OFF", false},
                                                {"on", true},   {"1", true},  {"", true}};
  write_file(file_, "name=v\r\n");
  wait_until_old(file_);
  for (const auto& [value, used] : cases) {
    test::ScopedEnv env("QOR_CFG_CACHE", value);
    cache::testing::reset();
    EXPECT_EQ(get(), "v");
    EXPECT_EQ(get(), "v");
    EXPECT_EQ(cache::testing::hits(), used ? 1 : 0) << "QOR_CFG_CACHE=" << value;
  }
}

TEST_F(ReadCache, AClockSteppedBackEmptiesTheCache) {
  write_file(file_, "name=v\r\n");
  wait_until_old(file_);
  auto load_at = [&](const ReadStart& start) {
    Loaded loaded;
    loaded.arm(file_);
    env::FileLock lock;
    EXPECT_EQ(env::lock_file(file_, env::LockMode::shared, lock), env::Err::ok);
    EXPECT_TRUE(loaded.load(file_, lock, start));
    return loaded.table().find("name").has_value();
  };
  ASSERT_TRUE(load_at(ReadStart::now()));
  ASSERT_EQ(cache::usage().files, 1u);
  ReadStart stepped = ReadStart::now();
  stepped.wall_ns -= 5'000'000'000;  // the wall clock five seconds back
  const long hits = cache::testing::hits();
  EXPECT_TRUE(load_at(stepped));
  EXPECT_EQ(cache::testing::hits(), hits) << "the cache served a call after a step back";
  EXPECT_EQ(cache::usage().files, 0u);
}

// One store kept once however often it changes and whichever path names it (a
// symbolic link; on Windows, another spelling), in about 1.5 times its own
// size.
TEST_F(ReadCache, MemoryStaysBounded) {
  std::string text;
  for (int i = 0; i < 10000; ++i) {
    char line[80];
    std::snprintf(line, sizeof line, "key%05d=value-%05d-0-abcdefghijklmnopqrstuvwxyz0\r\n", i, i);
    text += line;
    if (i % 10 == 9) text += "# settings\r\n";
  }
#ifdef _WIN32
  const std::string link = dir_ / "qor.CFG";  // (names compare without regard to case)
#else
  const std::string link = dir_ / "link.cfg";
  ASSERT_EQ(::symlink(file_.c_str(), link.c_str()), 0);
#endif
  for (int version = 0; version < 3; ++version) {
    text[12] = static_cast<char>('0' + version);
    write_file(file_, text);
    wait_until_old(file_);
    for (const std::string& path : {file_, link}) {
      char buffer[64];
      unsigned short len = sizeof buffer;
      ASSERT_EQ(QOR_getCfgDataEx(path.c_str(), "key00000", buffer, &len), 0);
    }
  }
  const cache::Usage u = cache::usage();
  EXPECT_EQ(u.files, 1u);
  EXPECT_EQ(u.file_bytes, text.size());
  EXPECT_LE(static_cast<double>(u.bytes), 1.5 * static_cast<double>(text.size()));
  RecordProperty("cache_bytes", static_cast<int>(u.bytes));
  RecordProperty("file_bytes", static_cast<int>(text.size()));
}

// A thread's memory for its calls follows the calls under way: eight
// threads that each read and change a store far larger than the bound hold
// no more than the bound each once their calls are done (while they live
// on), with the cache off and on.
TEST_F(ReadCache, ThreadsGiveBackWhatALargeCallNeeded) {
  std::string text;
  text.reserve(9 << 20);
  for (int i = 0; text.size() < (8u << 20); ++i) {
    char line[80];
    std::snprintf(line, sizeof line, "key%07d=value-%07d-abcdefghijklmnopqrstuvwxyz0123456\r\n", i,
                  i);
    text += line;
  }
  write_file(file_, text);
  constexpr int kThreads = 8;
  for (const char* cache : {"off", "on"}) {
    test::ScopedEnv env("QOR_CFG_CACHE", cache);
    cache::testing::reset();
    std::atomic<int> done{0};
    std::atomic<bool> release{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        char buffer[64];
        unsigned short len = sizeof buffer;
        if (QOR_getCfgDataEx(file_.c_str(), "key0000001", buffer, &len) != 0) ++failures;
        const std::string value = "thread-" + std::to_string(t);
        if (QOR_setCfgDataEx(file_.c_str(), "key0000002", value.c_str()) != 0) ++failures;
        ++done;
        while (!release) std::this_thread::sleep_for(1ms);
      });
    while (done < kThreads) std::this_thread::sleep_for(1ms);
    const std::size_t held = cache::testing::thread_bytes();
    release = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_LE(held, kThreads * kThreadKeepBytes) << "QOR_CFG_CACHE=" << cache;
  }
  // What a small call needs stays with the thread, counted.
  write_file(file_, "name=v\r\n");
  test::ScopedEnv env("QOR_CFG_CACHE", "off");
  cache::testing::reset();
  EXPECT_EQ(get(), "v");
  EXPECT_GT(cache::testing::thread_bytes(), 0u);
}

// System calls through the seam: a warm get opens, looks at and closes the
// file; a cold one also locks, reads (once) and unlocks it. (On Windows the
// look is three cheap queries, and the lock a named semaphore made in four
// steps, after which the file is asked again for its size and times.)
TEST_F(ReadCache, AWarmGetOpensLooksAndCloses) {
  write_file(file_, "name=v\r\n");
  wait_until_old(file_);
#ifdef _WIN32
  constexpr long kWarm = 4, kCold = 11;
#else
  constexpr long kWarm = 3, kCold = 6;  // a cold get: open, fstat, flock, read, unlock, close
#endif
  struct Case {
    const char* cache;
    long most;
  } cases[] = {{"on", kWarm}, {"off", kCold}};
  for (const Case& c : cases) {
    test::ScopedEnv env("QOR_CFG_CACHE", c.cache);
    cache::testing::reset();
    EXPECT_EQ(get(), "v");  // the log settings are read, the table kept
    env::testing::fail_syscall_at(1'000'000, EIO);
    EXPECT_EQ(get(), "v");
    const long calls = env::testing::syscall_count();
    env::testing::fail_syscall_at(0, 0);
    EXPECT_LE(calls, c.most) << "QOR_CFG_CACHE=" << c.cache;
    RecordProperty(std::string("syscalls_cache_") + c.cache, static_cast<int>(calls));
  }
}

#ifdef _WIN32
// A get the cache serves takes no lock: it answers while a copy of the
// library that rewrites in place holds the store's semaphore. Once that copy
// has rewritten the file in place (the same size, the write time put back),
// the next get does not answer from the table: it waits for the lock, and
// then reads the new text.
TEST_F(ReadCache, AWarmGetNeedsNoLockAndSeesAPeersWriteInPlace) {
  write_file(file_, "name=old\r\n");
  wait_until_old(file_);
  const env::FileStamp before = stamp_of(file_);
  EXPECT_EQ(get(), "old");  // kept
  HANDLE peer = ::CreateSemaphoreA(nullptr, 1, 10, env::win::lock_name(file_).c_str());
  ASSERT_NE(peer, nullptr);
  ASSERT_EQ(::WaitForSingleObject(peer, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  env::testing::set_lock_timeout(300ms);
  EXPECT_EQ(get(), "old");
  write_in_place(file_, "name=new");
  set_times(file_, before);
  EXPECT_EQ(get(), "(code " + std::to_string(QOR_ERR_LOCK) + ")");
  ::ReleaseSemaphore(peer, 1, nullptr);
  ::CloseHandle(peer);
  env::testing::set_lock_timeout(0ms);
  EXPECT_EQ(get(), "new");
}
#endif

}  // namespace
}  // namespace qor::store
