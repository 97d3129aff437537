// The reason a failing store call leaves behind for its thread: the line that
// stops a file from loading, a permission problem told apart from a lock
// wait that ran out, the argument a set refuses. The detail never changes a
// status code.
#include <cerrno>
#include <string>

#include "QOR_api.h"
#include "core/last_error.h"
#include "platform/env.h"
#include "platform/testing.h"
#include "tests/support/fixture.h"

namespace qor::test {
namespace {

class FailureDetail : public IsolatedTest {
 protected:
  ~FailureDetail() override {
    env::testing::fail_syscall_at(0, 0);
    env::testing::set_lock_timeout(std::chrono::milliseconds(0));
  }
  int get(const std::string& file, const char* name) {
    char buf[1025];
    unsigned short len = sizeof buf;
    return QOR_getCfgDataEx(file.c_str(), name, buf, &len);
  }
  std::string file_ = dir_ / "x.cfg";
};

TEST_F(FailureDetail, AFileThatFailsToLoadNamesTheLine) {
  const std::string long_field(1025, 'v');
  struct Case {
    std::string text;
    std::string detail;
  } cases[] = {
      {"a=1\r\n# note\r\n\r\na=2\r\n",
       "line 4: the name \"a\" occurs a second time (first on line 1)"},
      {"a=1\nb=" + long_field + "\n", "line 2: a value of 1025 characters (at most 1024)"},
      {"#\n#\n" + long_field + "=1\n", "line 3: a name of 1025 characters (at most 1024)"},
  };
  for (const Case& c : cases) {
    write_file(file_, c.text);
    EXPECT_EQ(get(file_, "a"), QOR_ERR_CFG_FILE);
    EXPECT_EQ(last_error::detail(), file_ + ": " + c.detail);
    EXPECT_EQ(QOR_setCfgDataEx(file_.c_str(), "a", "3"), QOR_ERR_CFG_FILE);
    EXPECT_EQ(last_error::detail(), file_ + ": " + c.detail);
    EXPECT_EQ(read_file(file_), c.text);
  }
}

// A store that may not be opened is a load failure (-2002) with the
// system's reason, not a lock failure.
TEST_F(FailureDetail, PermissionIsALoadFailureNotALockWait) {
  write_file(file_, "a=1\r\n");
  ASSERT_EQ(get(file_, "a"), 0);  // the process's first call also looks for a log
  // Fail each system call of a set in turn with EACCES until one is the open
  // that takes the lock.
  bool seen = false;
  const std::string opening = file_ + ": cannot open the file: ";
  for (long n = 1; n < 20 && !seen; ++n) {
    env::testing::fail_syscall_at(n, EACCES);
    const int rc = QOR_setCfgDataEx(file_.c_str(), "a", "2");
    if (rc != QOR_ERR_CFG_FILE || last_error::detail().rfind(opening, 0) != 0) continue;
    seen = true;
#ifndef _WIN32
    EXPECT_EQ(last_error::detail(), opening + "Permission denied");
#endif
  }
  EXPECT_TRUE(seen);
  env::testing::fail_syscall_at(0, 0);
  env::testing::set_lock_timeout(std::chrono::milliseconds(50));
  {
    env::FileLock holder;  // another holder, as another process would be
    ASSERT_EQ(env::lock_file(file_, env::LockMode::exclusive, holder), env::Err::ok);
    EXPECT_EQ(QOR_setCfgDataEx(file_.c_str(), "a", "2"), QOR_ERR_LOCK);
    EXPECT_EQ(last_error::detail(),
              file_ + ": the lock was not released by its holder within 50 ms");
  }
  EXPECT_EQ(QOR_setCfgDataEx(file_.c_str(), "a", "2"), 0);
  EXPECT_EQ(last_error::detail(), "");  // a call that succeeds leaves no stale reason
}

TEST_F(FailureDetail, RefusedArgumentsAndMissingStore) {
  struct Case {
    const char* name;
    const char* value;
    const char* detail;
  } cases[] = {
      {"", "v", "a name cannot be empty"},
      {"a=b", "v", "a name cannot hold \"=\""},
      {"#a", "v", "a name cannot begin with \"#\" or a space"},
      {"a\nb", "v", "a name cannot hold a line break"},
      {"a", "1\r\n2", "a value cannot hold a line break"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QOR_setCfgDataEx(file_.c_str(), c.name, c.value), QOR_ERR_ILLEGAL_PARAMETERS);
    EXPECT_EQ(last_error::detail(), c.detail) << c.name;
  }
  char buf[16];
  unsigned short len = sizeof buf;
  EXPECT_EQ(QOR_getCfgData("a", buf, &len), QOR_ERR_NO_STORE);
  EXPECT_NE(last_error::detail().find("names no configuration directory"), std::string::npos)
      << last_error::detail();
  configure_store();
  EXPECT_EQ(QOR_getCfgData("a", buf, &len), QOR_ERR_NO_STORE);
  EXPECT_EQ(last_error::detail(), store_file() + ": no such file");
}

#ifndef _WIN32
// A store path that is a loop of symbolic links is no file: -2002 for a
// caller's path (-2019 for the plain store, as for a directory there), with
// the loop as the reason, never a lock failure; nothing is created.
TEST_F(FailureDetail, ALoopOfSymbolicLinksIsNotAFile) {
  const std::string a = dir_ / "a.cfg", b = dir_ / "b.cfg";
  ASSERT_TRUE(make_symlink(b, a));
  ASSERT_TRUE(make_symlink(a, b));
  EXPECT_EQ(QOR_setCfgDataEx(a.c_str(), "n", "1"), QOR_ERR_CFG_FILE);
  EXPECT_EQ(last_error::detail(), a + ": not a regular file (a loop of symbolic links)");
  char buffer[8];
  unsigned short len = sizeof buffer;
  EXPECT_EQ(QOR_getCfgDataEx(a.c_str(), "n", buffer, &len), QOR_ERR_CFG_FILE);
  configure_store();
  ASSERT_TRUE(make_symlink(store_file(), store_file()));
  EXPECT_EQ(QOR_setCfgData("n", "1"), QOR_ERR_NO_STORE);
  EXPECT_EQ(last_error::detail(), store_file() + ": not a regular file (a loop of symbolic links)");
}
#endif

#ifndef _WIN32
// A "ConfigDir" that holds a NUL (a hand-edited or damaged hive file; the
// registry on Windows keeps no such string) is refused where it is read:
// neither a get nor a set takes the file named before the NUL for the store,
// nor queues at it, and the reason names the NUL.
TEST_F(FailureDetail, AConfigDirWithANulIsRefused) {
  const std::string victim = dir_ / "victim";
  write_file(victim, "a=1\r\n");
  write_file(hive_path(),
             "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\VantorSoft\\QOR]\r\n"
             "\"ConfigDir\"=\"" +
                 victim + std::string(1, '\0') + "/cfg\"\r\n");
  char buffer[16] = "untouched";
  unsigned short len = sizeof buffer;
  EXPECT_EQ(QOR_getCfgData("a", buffer, &len), QOR_ERR_NO_STORE);
  EXPECT_STREQ(buffer, "untouched");
  const std::string why = last_error::detail();
  EXPECT_NE(why.find("holds a NUL byte, which a path cannot hold"), std::string::npos) << why;
  EXPECT_EQ(QOR_setCfgData("a", "2"), QOR_ERR_NO_STORE);
  EXPECT_EQ(read_file(victim), "a=1\r\n");
  EXPECT_FALSE(exists(dir_ / ".victim.turn"));
}
#endif

}  // namespace
}  // namespace qor::test
