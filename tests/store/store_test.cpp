// The get and set operations, plain (the store the settings hive names) and
// on a caller-given file: arguments, codes, which code wins, the bytes left
// on disk, the atomic replace and the lock.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "QOR_api.h"
#include "QOR_status.h"
#include "core/errlog.h"
#include "platform/env.h"
#include "platform/testing.h"
#include "store/cache.h"
#include "store/location.h"
#include "store/store.h"
#include "tests/support/fixture.h"

namespace qor::test {
namespace {

// Gets `name` from `path` (plain store when empty) into a buffer of `size`.
struct Got {
  int rc;
  std::string value;
  unsigned short len;
};
Got get(const std::string& path, const char* name, unsigned short size = 1025) {
  std::string buf(size, '\x7f');
  unsigned short len = size;
  int rc = path.empty() ? QOR_getCfgData(name, buf.data(), &len)
                        : QOR_getCfgDataEx(path.c_str(), name, buf.data(), &len);
  bool written = rc == 0 || rc == QOR_ERR_BUFFER_TOO_SMALL;
  bool untouched = buf == std::string(size, '\x7f');
  return {rc, written ? std::string(buf.c_str()) : untouched ? "(untouched)" : "(written!)", len};
}

class StoreEx : public IsolatedTest {
 protected:
  std::string file_ = dir_ / "my.cfg";
};

TEST_F(StoreEx, GetTrimsTrailingBlanksAndKeepsLeadingOnes) {
  write_file(file_, "key = value \t\r\n");
  Got g = get(file_, "key ");
  EXPECT_EQ(g.rc, 0);
  EXPECT_EQ(g.value, " value");
  EXPECT_EQ(g.len, 6);
  Got none = get(file_, "key");
  EXPECT_EQ(none.rc, QOR_ERR_NO_ENTRY);
  EXPECT_EQ(none.value, "(untouched)");
}

TEST_F(StoreEx, GetLooksUpAnyNameAndEndsAValueAtItsNulByte) {
  // An empty name may be stored; a name longer than any stored one is not
  // there; a value holding a NUL byte is the C string up to it.
  write_file(file_, std::string("=empty name\r\nnul=x\0y\r\nblank=x \0y\r\n", 34));
  const std::string long_name(1025, 'n');
  struct Case {
    std::string name;
    int rc;
    std::string value;
    unsigned short len;
  };
  const Case cases[] = {
      {"", 0, "empty name", 10},
      {long_name, QOR_ERR_NO_ENTRY, "(untouched)", 1025},
      {"nul", 0, "x", 1},
      {"blank", 0, "x", 1},
  };
  for (const Case& c : cases) {
    const Got g = get(file_, c.name.c_str());
    EXPECT_EQ(g.rc, c.rc) << c.name.size();
    EXPECT_EQ(g.value, c.value) << c.name.size();
    EXPECT_EQ(g.len, c.len) << c.name.size();
  }
  // Sets still refuse both names.
  EXPECT_EQ(QOR_setCfgDataEx(file_.c_str(), "", "v"), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(QOR_setCfgDataEx(file_.c_str(), long_name.c_str(), "v"), QOR_ERR_ILLEGAL_PARAMETERS);
}

TEST_F(StoreEx, ShortBufferGetsTheValueCutAndMinus2001) {
  write_file(file_, "k=0123456789\r\n");
  Got small = get(file_, "k", 6);
  EXPECT_EQ(small.rc, QOR_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(small.value, "01234");
  EXPECT_EQ(small.len, 5);
  Got exact = get(file_, "k", 11);
  EXPECT_EQ(exact.rc, 0);
  EXPECT_EQ(exact.value, "0123456789");
  EXPECT_EQ(exact.len, 10);
}

TEST_F(StoreEx, IllegalArgumentsChangeNothing) {
  write_file(file_, "a=1\r\n");
  const std::string long_text(1025, 'x');
  const std::string max_text(1024, 'x');
  struct Case {
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {nullptr, "v"},
      {"n", nullptr},
      {"", "v"},
      {long_text.c_str(), "v"},
      {"n", long_text.c_str()},
      // Nothing a set stores may add lines or hide from gets.
      {"a=b", "v"},
      {"a\r\nb", "v"},
      {"a\nb", "v"},
      {"#a", "v"},
      {" a", "v"},
      {"a", "1\r\nb=2"},
      {"a", "1\nb=2"},
      {"a", "1\r"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QOR_setCfgDataEx(file_.c_str(), c.name, c.value), QOR_ERR_ILLEGAL_PARAMETERS)
        << (c.name ? c.name : "(null)") << " / " << (c.value ? c.value : "(null)");
  }
  EXPECT_EQ(QOR_setCfgDataEx(nullptr, "a", "1"), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(QOR_setCfgDataEx("", "a", "1"), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(read_file(file_), "a=1\r\n");
  EXPECT_EQ(QOR_setCfgDataEx(file_.c_str(), max_text.c_str(), max_text.c_str()), 0);

  char buf[8];
  unsigned short zero = 0, eight = 8;
  EXPECT_EQ(QOR_getCfgDataEx(file_.c_str(), "a", buf, &zero), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(QOR_getCfgDataEx(file_.c_str(), "a", nullptr, &eight), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(QOR_getCfgDataEx(file_.c_str(), "a", buf, nullptr), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(QOR_getCfgDataEx(file_.c_str(), nullptr, buf, &eight), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(QOR_getCfgDataEx(nullptr, "a", buf, &eight), QOR_ERR_ILLEGAL_PARAMETERS);
}

TEST_F(StoreEx, SetAppendsThenRewritesInPlace) {
  write_file(file_, "# settings\nfirst=1\n");
  ASSERT_EQ(QOR_setCfgDataEx(file_.c_str(), "second", "2"), 0);
  EXPECT_EQ(read_file(file_), "# settings\nfirst=1\n\r\nsecond=2\r\n");
  ASSERT_EQ(QOR_setCfgDataEx(file_.c_str(), "first", "one"), 0);
  EXPECT_EQ(read_file(file_), "# settings\r\nfirst=one\r\n\r\nsecond=2\r\n");
}

// A set of a new name and its removal leave the file as it was, however
// often they are repeated; blank lines that were there stay.
TEST_F(StoreEx, SetThenRemoveOfANewNameLeavesTheFileByteForByte) {
  const std::string before = "# settings\r\nfirst=1\r\n\r\nsecond=2\r\n";
  write_file(file_, before);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(QOR_setCfgDataEx(file_.c_str(), "Cycle", "x"), 0);
    ASSERT_TRUE(qor::store::remove(file_.c_str(), "Cycle").is_ok());
  }
  EXPECT_EQ(read_file(file_), before);
}

TEST_F(StoreEx, AFileConvertedToCrLfTwiceReadsTheSame) {
  // Every line end made CR CR LF (a CR LF file run through a converter once
  // more), the last one a bare CR: the values read as written, and a set of
  // one name leaves the other lines as they were.
  write_file(file_, "Result=OK\r\r\nother=x\r\r\nlast=end\r");
  EXPECT_EQ(get(file_, "Result").value, "OK");
  EXPECT_EQ(get(file_, "other").value, "x");
  EXPECT_EQ(get(file_, "last").value, "end");
  ASSERT_EQ(QOR_setCfgDataEx(file_.c_str(), "other", "y"), 0);
  EXPECT_EQ(read_file(file_), "Result=OK\r\r\nother=y\r\nlast=end\r\n");
  ASSERT_EQ(QOR_setCfgDataEx(file_.c_str(), "new", "1"), 0);
  EXPECT_EQ(get(file_, "last").value, "end");
  EXPECT_EQ(get(file_, "Result").value, "OK");
}

TEST_F(StoreEx, SettingAnEqualValueLeavesTheFileUntouched) {
  write_file(file_, "a=1\nb=2");
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat(file_.c_str(), &before), 0);
  ASSERT_EQ(QOR_setCfgDataEx(file_.c_str(), "a", "1"), 0);
  ASSERT_EQ(::stat(file_.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(read_file(file_), "a=1\nb=2");
}

TEST_F(StoreEx, AFileThatFailsToLoadIsNeverRewritten) {
  const std::string bad[] = {"x=1\nx=2\n", std::string(1025, 'n') + "=1\n",
                             "n=" + std::string(1025, 'v') + "\n"};
  for (const std::string& text : bad) {
    write_file(file_, text);
    EXPECT_EQ(QOR_setCfgDataEx(file_.c_str(), "y", "1"), QOR_ERR_CFG_FILE);
    EXPECT_EQ(get(file_, "x").rc, QOR_ERR_CFG_FILE);
    EXPECT_EQ(read_file(file_), text);
  }
}

TEST_F(StoreEx, MissingOrNonRegularFiles) {
  EXPECT_EQ(get(file_, "a").rc, QOR_ERR_CFG_FILE);
  EXPECT_FALSE(exists(file_));
  EXPECT_EQ(QOR_setCfgDataEx(file_.c_str(), "a", "1"), 0);  // a set creates it
  EXPECT_EQ(read_file(file_), "\r\na=1\r\n");
  EXPECT_EQ(QOR_setCfgDataEx(dir_.path().c_str(), "a", "1"), QOR_ERR_CFG_FILE);
  EXPECT_EQ(get(dir_.path(), "a").rc, QOR_ERR_CFG_FILE);
}

#ifndef _WIN32
// (POSIX: permission bits and symbolic links.)
TEST_F(StoreEx, ReplaceKeepsModeAndFollowsASymlink) {
  write_file(file_, "a=1\r\n", 0640);
  std::string link = dir_ / "link.cfg";
  ASSERT_EQ(::symlink(file_.c_str(), link.c_str()), 0);
  ASSERT_EQ(QOR_setCfgDataEx(link.c_str(), "a", "2"), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(read_file(file_), "a=2\r\n");
}
#endif

// Also in a directory of many names, which takes many reads to list: the
// leftovers, made before and after the other names, are found wherever the
// listing gives them.
TEST_F(StoreEx, LeftoverTempFilesAreRemovedByTheNextWriter) {
  for (const int crowd : {0, 400}) {
    SCOPED_TRACE(std::to_string(crowd) + " other names");
    write_file(file_, "a=1\r\n");
    std::vector<std::string> left;
    const auto leave = [&](int from, int to) {
      for (int i = from; i < to; ++i) {
        left.push_back(dir_ / (".my.cfg.tmp-01234567890abc" + std::to_string(i)));
        write_file(left.back(), "half written");
      }
    };
    leave(0, 4);
    for (int i = 0; i < crowd; ++i)
      write_file(dir_ / ("other-" + std::to_string(i) + "-" + std::string(110, 'x')), "");
    leave(4, 8);
    write_file(dir_ / ".other.cfg.tmp-0123456789abcdef", "not ours");
    ASSERT_EQ(QOR_setCfgDataEx(file_.c_str(), "a", "2"), 0);
    for (const std::string& l : left) EXPECT_FALSE(exists(l)) << l;
    EXPECT_TRUE(exists(dir_ / ".other.cfg.tmp-0123456789abcdef"));
  }
}

#ifndef _WIN32
// (POSIX: the directory is synced after the rename; Windows has no such step.)
TEST_F(StoreEx, ADirectorySyncFailureAfterTheRenameIsAClosingFailure) {
  write_file(file_, "a=1\r\n");
  env::testing::fail_syscall_at(1'000'000, EIO);
  ASSERT_EQ(QOR_setCfgDataEx(file_.c_str(), "a", "2"), 0);
  const long calls = env::testing::syscall_count();
  // Among the calls after the rename is the directory's fsync: failing it
  // leaves the new text in place and reports the closing failure.
  bool seen = false;
  for (long n = calls; n > 0 && !seen; --n) {
    write_file(file_, "a=1\r\n");
    env::testing::fail_syscall_at(n, EIO);
    int rc = QOR_setCfgDataEx(file_.c_str(), "a", "2");
    env::testing::fail_syscall_at(0, 0);
    seen = rc == QOR_ERR_CFG_FILE && read_file(file_) == "a=2\r\n";
  }
  EXPECT_TRUE(seen);
}
#endif

TEST_F(StoreEx, LockTimeoutGivesMinus2017AndChangesNothing) {
  write_file(file_, "a=1\r\n");
  env::FileLock held;
  ASSERT_EQ(env::lock_file(file_, env::LockMode::exclusive, held), env::Err::ok);
  env::testing::set_lock_timeout(std::chrono::milliseconds(100));
  // Another descriptor in this same process is excluded like another process.
  EXPECT_EQ(QOR_setCfgDataEx(file_.c_str(), "a", "2"), QOR_ERR_LOCK);
  EXPECT_EQ(get(file_, "a").rc, QOR_ERR_LOCK);
  env::testing::set_lock_timeout(std::chrono::milliseconds(0));
  EXPECT_EQ(held.release(), env::Err::ok);
  EXPECT_EQ(read_file(file_), "a=1\r\n");
  EXPECT_EQ(QOR_setCfgDataEx(file_.c_str(), "a", "2"), 0);
}

#ifndef _WIN32
// (POSIX: another user, and directory permission bits.)
TEST_F(StoreEx, GetWorksWithoutWriteAccessToTheDirectory) {
  std::string ro = dir_ / "ro";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_TRUE(test::make_dir(ro));
  write_file(ro + "/QOR.cfg", "a=1\r\n", 0644);
  pid_t pid = ::fork();
  if (pid == 0) {
    // As an unprivileged user where the tests run as root; else the
    // directory is made read-only.
    if (::geteuid() == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    } else {
      ::chmod(ro.c_str(), 0555);
    }
    char buf[16];
    unsigned short len = sizeof buf;
    int rc = QOR_getCfgDataEx((ro + "/QOR.cfg").c_str(), "a", buf, &len);
    ::_exit(rc == 0 && std::strcmp(buf, "1") == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::chmod(ro.c_str(), 0755);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
#endif

// ---------------------------------------------------------------------------
// The plain store, found through the settings hive.

class StorePlain : public IsolatedTest {};

TEST_F(StorePlain, NoConfiguredDirectoryGivesMinus2019) {
  EXPECT_EQ(QOR_setCfgData("a", "1"), QOR_ERR_NO_STORE);
  EXPECT_EQ(get("", "a").rc, QOR_ERR_NO_STORE);
}

TEST_F(StorePlain, GetOfAMissingFileCreatesNothingAndASetCreatesIt) {
  configure_store();
  EXPECT_EQ(get("", "a").rc, QOR_ERR_NO_STORE);
  EXPECT_FALSE(exists(store_file()));
  EXPECT_EQ(QOR_setCfgData("a", "1"), 0);
  EXPECT_EQ(read_file(store_file()), "\r\na=1\r\n");
  EXPECT_EQ(get("", "a").value, "1");
}

TEST_F(StorePlain, ADirectoryNamedLikeTheStoreIsNoStore) {
  configure_store();
  ASSERT_TRUE(test::make_dir(store_file()));
  EXPECT_EQ(QOR_setCfgData("a", "1"), QOR_ERR_NO_STORE);
  EXPECT_EQ(get("", "a").rc, QOR_ERR_NO_STORE);
}

TEST_F(StorePlain, QATestOfAnyTypeSelectsTheCurrentDirectory) {
  // Its presence counts, whatever it holds: a string, an empty one, a number.
  const std::function<bool()> writers[] = {
      [] { return env::hive::write_string(env::hive::kProductKey, "QATest", "whatever"); },
      [] { return env::hive::write_string(env::hive::kProductKey, "QATest", ""); },
      [] { return env::hive::write_dword(env::hive::kProductKey, "QATest", 0); },
  };
  const std::string cwd = env::current_directory();
  for (std::size_t i = 0; i < std::size(writers); ++i) {
    SCOPED_TRACE(i);
    remove_hive();
    configure_store();
    store::testing::reset();
    (void)std::filesystem::remove(dir_ / "QOR.cfg");
    ASSERT_TRUE(writers[i]());
    ASSERT_TRUE(test::change_dir(dir_.path()));
    const int rc = QOR_setCfgData("where", "cwd");
    ASSERT_TRUE(test::change_dir(cwd));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file(dir_ / "QOR.cfg"), "\r\nwhere=cwd\r\n");
    EXPECT_FALSE(exists(store_file()));
  }
}

// Finding the configuration directory opens the hive once, whichever of its
// values decides: both are read from that one open.
TEST_F(StorePlain, FindingTheDirectoryOpensTheHiveOnce) {
#ifdef _WIN32
  const char* const open_call = "RegOpenKeyExA";
#else
  const char* const open_call = "open";
#endif
  const std::string cwd = env::current_directory();
  struct Case {
    const char* what;
    std::function<void()> hive;
    bool found;
    std::string dir;
  };
  const Case cases[] = {
      {"no hive", [&] { remove_hive(); }, false, {}},
      {"ConfigDir alone", [&] { configure_store(); }, true, store_dir()},
      {"QATest before ConfigDir",
       [&] {
         configure_store();
         ASSERT_TRUE(env::hive::write_dword(env::hive::kProductKey, "QATest", 1));
       },
       true, cwd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.hive();
    std::string dir;
    env::testing::fail_syscall_at(1'000'000, EIO, open_call);
    const Status s = store::config_dir(dir);
    const long opens = env::testing::syscall_count();
    env::testing::fail_syscall_at(0, 0);
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(s.is_ok(), c.found);
    EXPECT_EQ(dir, c.dir);
  }
}

// The first get of a process opens the error log, whose settings are values
// of the same store: the log's reads and the get are answered from one read
// of the file, and the log opened from it records the next call's failure.
TEST_F(StorePlain, TheFirstGetReadsTheStoreOnceForTheLogAndForItself) {
#ifdef _WIN32
  const char* const lock_call = "CreateSemaphoreA";  // one a lock
  const long per_read = 1;
#else
  const char* const lock_call = "flock";  // a lock and its unlock
  const long per_read = 2;
#endif
  configure_store();
  const std::string log_dir = dir_ / "log";
  ASSERT_TRUE(test::make_dir(log_dir));
  write_file(store_file(), "CFG_CFG_DEBUG_LOG_ON=1\r\nDebugLogPath=" + log_dir + "\r\na=1\r\n");
  test::ScopedEnv off("QOR_CFG_CACHE", "off");  // no kept table to serve the second read
  store::cache::testing::reset();
  log::testing::reset();
  env::testing::fail_syscall_at(1'000'000, EIO, lock_call);
  const Got got = get("", "a");
  const long locks = env::testing::syscall_count();
  env::testing::fail_syscall_at(0, 0);
  EXPECT_EQ(got.rc, 0);
  EXPECT_EQ(got.value, "1");
  EXPECT_EQ(locks, per_read);
  EXPECT_EQ(get("", "missing").rc, QOR_ERR_NO_ENTRY);
  EXPECT_NE(read_file(log_dir + "/CFG_error.log").find("getConfigData error!"), std::string::npos);
  log::testing::reset();
}

TEST_F(StorePlain, TooLongADirectoryCountsAsNotConfigured) {
  configure_store("/" + std::string(255, 'd'));  // with "/QOR.cfg" past 259
  EXPECT_EQ(QOR_setCfgData("a", "1"), QOR_ERR_NO_STORE);
}

TEST_F(StorePlain, AFirstCallOnALockedStoreWaitsOneBoundInAll) {
  // The first call of a process reads the error log's settings from the
  // store before its own step: both waits together are held to one bound.
  configure_store();
  write_file(store_file(), "CFG_CFG_DEBUG_LOG_ON=1\r\na=1\r\n");
  env::FileLock held;
  ASSERT_EQ(env::lock_file(store_file(), env::LockMode::exclusive, held), env::Err::ok);
  constexpr auto kBound = std::chrono::milliseconds(1000);
  env::testing::set_lock_timeout(kBound);
  for (const char* call : {"get", "set"}) {
    log::testing::reset();  // as in a fresh process
    const auto begin = std::chrono::steady_clock::now();
    const int rc = std::string(call) == "get" ? get("", "a").rc : QOR_setCfgData("a", "2");
    const auto waited = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(rc, QOR_ERR_LOCK) << call;
    EXPECT_GE(waited, kBound) << call;
    EXPECT_LT(waited, kBound * 9 / 5) << call << ": waited twice";
  }
  env::testing::set_lock_timeout(std::chrono::milliseconds(0));
  EXPECT_EQ(held.release(), env::Err::ok);
  EXPECT_EQ(read_file(store_file()), "CFG_CFG_DEBUG_LOG_ON=1\r\na=1\r\n");
}

TEST_F(StorePlain, ProductInfoRaisesTheChangedFlagFirst) {
  configure_store();
  ASSERT_EQ(QOR_setCfgData("ProductInfo", "\tp;CM;1;CM;2"), 0);
  std::uint32_t flag = 0;
  ASSERT_TRUE(env::hive::read_dword(env::hive::kProductKey, "ProductInfoChanged", flag));
  EXPECT_EQ(flag, 1u);
}

// A path the disk-space check measures: on a drive on Windows, absolute on
// POSIX.
#ifdef _WIN32
constexpr const char* kHome = "C:\\opt\\qor";
#else
constexpr const char* kHome = "/opt/qor";
#endif

TEST_F(StorePlain, HomeDirectoryIsCheckedForDiskSpace) {
  configure_store();
  ASSERT_EQ(QOR_setCfgData("a", "1"), 0);
  env::testing::set_free_bytes(31457279.0);
  EXPECT_EQ(QOR_setCfgData("HomeDirectory", kHome), 11);
  EXPECT_EQ(QOR_setCfgData("HomeDirectory", "opt/qor"), QOR_ERR_NO_DRIVE);
  EXPECT_EQ(read_file(store_file()), "\r\na=1\r\n");
  env::testing::set_free_bytes(31457280.0);
  EXPECT_EQ(QOR_setCfgData("HomeDirectory", kHome), 0);
  env::testing::set_free_bytes(std::nullopt);
}

// A replace that renamed the new file into place but could not sync the
// directory afterwards is a failed write for every writer of a shared file,
// though readers already see the new text.
#ifndef _WIN32  // (Windows has no directory to sync after a replace)
TEST_F(StorePlain, AReplaceLeftUnsyncedIsAFailedWriteForEveryWriter) {
  configure_store();
  write_file(store_file(), "a=1\r\n");
  const std::string source = dir_ / "backup.cfg";
  write_file(source, "a=restored\r\n");
  const std::string response = dir_ / "setup.iss";
  struct Case {
    const char* writer;
    std::function<bool()> write;  // true when the writer reported success
    std::function<bool()> in_place;
  };
  const Case cases[] = {
      {"set", [] { return QOR_setCfgData("a", "2") == 0; },
       [&] { return read_file(store_file()) == "a=2\r\n"; }},
      {"restore", [&] { return QOR_restoreCfgStorage(source.c_str()) == 0; },
       [&] { return read_file(store_file()) == "a=restored\r\n"; }},
      {"response file",
       [&] {
         const int rc = QOR_CreateResponseFile(response.c_str());
         EXPECT_TRUE(rc == 0 || rc == QOR_ERR_RESPONSE_FILE) << rc;
         return rc == 0;
       },
       [&] { return read_file(response).find("[Application]") != std::string::npos; }},
      {"hive", [] { return env::hive::write_string(env::hive::kProductKey, "Written", "yes"); },
       [&] { return read_file(hive_path()).find("\"Written\"=\"yes\"") != std::string::npos; }},
  };
  for (const Case& c : cases) {
    // The second fsync of a replace is the directory's, after the rename.
    env::testing::fail_syscall_at(2, EIO, "fsync");
    const bool reported = c.write();
    env::testing::fail_syscall_at(0, 0);
    EXPECT_TRUE(c.in_place()) << c.writer << ": the fault was not the directory sync";
    EXPECT_FALSE(reported) << c.writer << " reported an unsynced replace as success";
  }
  EXPECT_EQ(get("", "a").value, "restored");
}
#endif

TEST(DiskSpace, Outcomes) {
  struct Case {
    const char* path;
    double free;
    int want;
  };
  const Case cases[] = {
      {nullptr, 1e12, QOR_ERR_ILLEGAL_PARAMETERS},
      {"", 1e12, QOR_ERR_ILLEGAL_PARAMETERS},
      {"relative/dir", 1e12, QOR_ERR_NO_DRIVE},
#ifdef _WIN32
      // The drive is the first two characters: "D:" is measured on "D:\".
      {"C", 1e12, QOR_ERR_NO_DRIVE},
      {"\\\\server\\share", 1e12, QOR_ERR_NO_DRIVE},
      {"/opt", 1e12, QOR_ERR_NO_DRIVE},
      {"D:", 31457280.0, 0},
      {"C:\\", 31457280.0, 0},
      {"C:\\", 31457279.0, 11},
      {"C:\\", -1.0, 11},  // free space unknown
#else
      {"C:\\", 1e12, QOR_ERR_NO_DRIVE},
      {"/opt", 31457280.0, 0},
      {"/opt", 31457279.0, 11},
      {"/opt", -1.0, 11},  // free space unknown
#endif
  };
  for (const Case& c : cases) {
    env::testing::set_free_bytes(c.free);
    EXPECT_EQ(QOR_CheckDiskSpace(c.path), c.want) << (c.path ? c.path : "(null)");
  }
  env::testing::set_free_bytes(std::nullopt);
#ifdef _WIN32
  EXPECT_EQ(QOR_CheckDiskSpace("C:\\no\\such\\dir\\yet"), QOR_CheckDiskSpace("C:\\"));
#else
  EXPECT_EQ(QOR_CheckDiskSpace("/no/such/dir/yet"), QOR_CheckDiskSpace("/"));
#endif
}

}  // namespace
}  // namespace qor::test
