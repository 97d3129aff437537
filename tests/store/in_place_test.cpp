// Stores that cannot be replaced by a new file and are rewritten in place
// under the exclusive lock: a store with a second name (hard link), whose
// every name sees each change; a directory that refuses the new file; an
// unprivileged writer on POSIX who may write the store but not its
// directory. Every writer (set, append, apply, remove, restore) gives the
// text a replace would give, the file keeps its identity, nothing is left
// beside it, the error log is told once per store, and readers under the
// lock never see a partial file.
#ifndef _WIN32
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "QOR_api.h"
#include "QOR_status.h"
#include "platform/env.h"
#include "platform/testing.h"
#include "store/cache.h"
#include "store/store.h"
#include "tests/support/fixture.h"

namespace qor::test {
namespace {

const std::string kStore =
    "# kept comment\r\n\r\nName=old value\r\nOther=kept\r\nTail=last line\r\n";

bool hard_link(const std::string& target, const std::string& link) {
  std::error_code ec;
  std::filesystem::create_hard_link(target, link, ec);
  return !ec;
}

// The file's identity (device and file number).
std::pair<std::uint64_t, std::uint64_t> identity(const std::string& path) {
  env::FileStamp s;
  EXPECT_TRUE(env::stamp_file(path, s)) << path;
  return {s.device, s.inode};
}

// The names in `dir` that a writer would have left: its temporary files.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find(".tmp-") != std::string::npos || name.find(".old-") != std::string::npos)
      out.push_back(name);
  }
  return out;
}

// One writer of the plain store, and what it is asked to do.
struct Writer {
  const char* name;
  std::function<int()> call;
};

class InPlace : public IsolatedTest {
 protected:
  void SetUp() override {
    configure_store();
    write_file(source_, "Restored=yes\r\n");
  }
  // The plain store laid out afresh, with the error log on; with a second
  // name when `link` is given.
  void lay_out(const std::string& link = {}) {
    std::filesystem::remove(link.empty() ? second_ : link);
    write_file(store_file(),
               kStore + "CFG_CFG_DEBUG_LOG_ON=1\r\nDebugLogPath=" + dir_.path() + "\r\n");
    if (!link.empty()) {
      ASSERT_TRUE(hard_link(store_file(), link));
    }
  }
  [[nodiscard]] std::size_t log_records(const std::string& what) const {
    const std::string log = dir_ / "CFG_error.log";
    if (!exists(log)) return 0;
    const std::string text = read_file(log);
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  std::string second_ = dir_ / "second-name.cfg";
  std::string source_ = dir_ / "restore-source.cfg";
  std::vector<Writer> writers_ = {
      {"a set that shortens a line", [] { return QOR_setCfgData("Name", "new"); }},
      {"a set that lengthens a line",
       [] { return QOR_setCfgData("Name", std::string(300, 'v').c_str()); }},
      {"a set that appends", [] { return QOR_setCfgData("Added", "appended"); }},
      {"apply",
       [] {
         return store::apply(nullptr, {{"Name", "applied"}, {"New", "1"}}, {"Other"}).value();
       }},
      {"remove", [] { return store::remove(nullptr, "Other").value(); }},
      {"restore", [this] { return QOR_restoreCfgStorage(source_.c_str()); }},
  };
};

// Each writer on a store of two names gives the text it gives on a store of
// one (which it replaces), seen through both names, on the same file.
TEST_F(InPlace, EveryWriterKeepsEverySecondName) {
  for (const Writer& w : writers_) {
    SCOPED_TRACE(w.name);
    lay_out();
    const auto replaced_id = identity(store_file());
    ASSERT_EQ(w.call(), 0);
    const std::string expected = read_file(store_file());
    EXPECT_NE(identity(store_file()), replaced_id) << "a store of one name is replaced";

    store::testing::reset();
    lay_out(second_);
    const auto id = identity(store_file());
    ASSERT_EQ(w.call(), 0);
    EXPECT_EQ(read_file(store_file()), expected);
    EXPECT_EQ(read_file(second_), expected);
    EXPECT_EQ(identity(store_file()), id);
    EXPECT_TRUE(leftovers(store_dir()).empty());
  }
}

// The temporary file's creation refused (each call of its kind failed in
// turn, as a directory without the right to add a file fails it): every
// outcome is the new text with 0 or the old text with a failure, and the
// refusal of the temporary file itself gives the new text in place.
// A writer in place that lengthens the store between a reader's open and
// its lock: the reader, locked at once after it, reads the whole new text
// (the size it reads to is the one the locked file shows), not the part
// the size at its open covered.
TEST_F(InPlace, AReaderLockedJustAfterAWriteInPlaceReadsItWhole) {
  static std::string path;
  path = store_file();
  write_file(path, "Name=old\r\n");
  test::ScopedEnv off("QOR_CFG_CACHE", "off");  // each get reads the file
  store::cache::testing::reset();
  char value[64];
  unsigned short len = sizeof value;
  ASSERT_EQ(QOR_getCfgData("Name", value, &len), 0);  // (the log's settings read)
#ifdef _WIN32
  const char* const locking = "CreateSemaphoreA";  // the file is opened after its lock
#else
  const char* const locking = "flock";  // the file is opened before its lock
#endif
  env::testing::run_before_syscall(1, locking, [] {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);  // the same file, rewritten
    out << "Name=old\r\nLast=here\r\n";
  });
  len = sizeof value;
  const int rc = QOR_getCfgData("Last", value, &len);
  env::testing::fail_syscall_at(0, 0);
  EXPECT_EQ(rc, 0);
  EXPECT_STREQ(value, "here");
}

TEST_F(InPlace, ADirectoryThatRefusesTheNewFile) {
#ifdef _WIN32
  const char* creation = "CreateFileA";
#else
  const char* creation = "openat";
#endif
  lay_out();
  env::testing::fail_syscall_at(1'000'000'000, EACCES, creation);  // counts, never fails
  ASSERT_EQ(QOR_setCfgData("Name", "new"), 0);
  const long calls = env::testing::syscall_count();
  env::testing::fail_syscall_at(0, 0);
  const std::string expected = read_file(store_file());
  bool in_place = false;
  for (long n = 1; n <= calls; ++n) {
    SCOPED_TRACE("the creation call " + std::to_string(n) + " refused");
    store::testing::reset();
    lay_out();
    const std::string old_text = read_file(store_file());
    const auto id = identity(store_file());
    env::testing::fail_syscall_at(n, EACCES, creation);
    const int rc = QOR_setCfgData("Name", "new");
    env::testing::fail_syscall_at(0, 0);
    EXPECT_EQ(read_file(store_file()), rc == 0 ? expected : old_text) << "status " << rc;
    EXPECT_TRUE(leftovers(store_dir()).empty());
    in_place = in_place || (rc == 0 && identity(store_file()) == id);
  }
  EXPECT_TRUE(in_place) << "no refusal led to a rewrite in place";
}

// The error log is told once per process for each store rewritten in place,
// however many writes follow; a store that is replaced is never mentioned.
TEST_F(InPlace, TheLogIsToldOncePerStore) {
  const std::string note = "rewritten in place";
  lay_out();
  ASSERT_EQ(QOR_setCfgData("Name", "replaced"), 0);
  EXPECT_EQ(log_records(note), 0u);
  lay_out(second_);
  for (const char* value : {"one", "two", "three"}) ASSERT_EQ(QOR_setCfgData("Name", value), 0);
  ASSERT_EQ(QOR_restoreCfgStorage(source_.c_str()), 0);
  EXPECT_EQ(log_records(note), 1u);

  const std::string other = dir_ / "other.cfg";
  write_file(other, kStore);
  ASSERT_TRUE(hard_link(other, dir_ / "other-second.cfg"));
  ASSERT_EQ(QOR_setCfgDataEx(other.c_str(), "Name", "x"), 0);
  ASSERT_EQ(QOR_setCfgDataEx(other.c_str(), "Name", "y"), 0);
  EXPECT_EQ(log_records(note), 2u);
}

// Readers during a stream of rewrites in place, of a long and a short text
// in turn, only ever see one whole text: every get succeeds and finds the
// line after the one that changes.
TEST_F(InPlace, ReadersNeverSeeAPartialStore) {
  const std::string file = dir_ / "shared.cfg";
  write_file(file, kStore);
  ASSERT_TRUE(hard_link(file, second_));
  std::atomic<bool> done{false};
  std::atomic<long> wrong{0}, gets{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      while (!done.load()) {
        char buffer[64];
        unsigned short len = sizeof buffer;
        const int rc = QOR_getCfgDataEx(file.c_str(), "Tail", buffer, &len);
        if (rc != 0 || std::string(buffer, len) != "last line") ++wrong;
        ++gets;
      }
    });
  const std::string long_value(900, 'L');
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(QOR_setCfgDataEx(file.c_str(), "Name", i % 2 == 0 ? long_value.c_str() : "s"), 0);
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0) << "of " << gets.load() << " gets";
  EXPECT_EQ(read_file(second_), read_file(file));
}

#ifndef _WIN32
// The same fixture for the test that forks (kept out of the thread
// sanitizer's runs, which take the fork handlers' re-made locks for held
// ones).
class InPlaceByAnotherUser : public InPlace {};

// An unprivileged writer ("nobody") in a root-owned directory 0755, given
// write access to the store alone: for everyone, or through its group; or
// in a sticky directory open to all, where it may add its new file but not
// rename it over root's store. Its set and append rewrite the store in
// place, its mode, owner and group kept; a store it may only read refuses
// the set (-2009) and stays as it was.
TEST_F(InPlaceByAnotherUser, AWriterWithAccessToTheFileAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  constexpr uid_t kNobody = 65534;
  constexpr gid_t kNogroup = 65534;
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string dir = dir_ / "etc-qor";
  const std::string file = dir + "/QOR.cfg";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  struct Case {
    const char* access;
    unsigned mode;
    gid_t group;
    bool writable;
    unsigned dir_mode = 0755;
  };
  for (const Case& c : {Case{"everyone may write (0666)", 0666, 0, true},
                        Case{"its group may write (0664)", 0664, kNogroup, true},
                        Case{"it may only read (0644)", 0644, 0, false},
                        Case{"everyone may write (0666), in a sticky directory open to all (1777)",
                             0666, 0, true, 01777}}) {
    SCOPED_TRACE(c.access);
    ASSERT_EQ(::chmod(dir.c_str(), c.dir_mode), 0);
    for (const auto& e : std::filesystem::directory_iterator(dir)) std::filesystem::remove(e);
    write_file(file, kStore);
    ASSERT_EQ(::chown(file.c_str(), 0, c.group), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0)
        ::_exit(90);
      const int set = QOR_setCfgDataEx(file.c_str(), "Name", "new value");
      const int add = QOR_setCfgDataEx(file.c_str(), "Added", "x");
      ::_exit(set == 0 && add == 0 ? 0 : set == QOR_ERR_SET_FAILED && add == set ? 1 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), c.writable ? 0 : 1);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(read_file(file),
              c.writable
                  ? "# kept comment\r\n\r\nName=new value\r\nOther=kept\r\nTail=last line\r\n"
                    "\r\nAdded=x\r\n"
                  : kStore);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_TRUE(leftovers(dir).empty());
  }
}
#endif

}  // namespace
}  // namespace qor::test
