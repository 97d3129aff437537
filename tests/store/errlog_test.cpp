// The error log: switched on by the store's own values, one record per
// failing step in the fixed record format, opened once per process, retried
// after a failed open, and never through a planted symbolic link.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <future>
#include <regex>
#include <string>

#include "QOR_api.h"
#include "core/errlog.h"
#include "platform/env.h"
#include "platform/testing.h"
#include "tests/support/fixture.h"

namespace qor::test {
namespace {

class ErrorLog : public IsolatedTest {
 protected:
  // A store whose log switch and directory are given (nullptr: absent).
  void store_with(const char* on, const std::string* log_dir) {
    configure_store();
    std::string text;
    if (on != nullptr) text += std::string("CFG_CFG_DEBUG_LOG_ON=") + on + "\r\n";
    if (log_dir != nullptr) text += "DebugLogPath=" + *log_dir + "\r\n";
    write_file(store_file(), text);
  }
  std::string log_dir_ = dir_ / "logs";
  std::string log_file_ = dir_ / "logs/CFG_error.log";
  char buf_[64] = {};
  unsigned short len_ = sizeof buf_;
};

TEST_F(ErrorLog, RecordFormatWithAndWithoutDetail) {
  ASSERT_TRUE(test::make_dir(log_dir_));
  std::string dir = log_dir_ + "/";  // a trailing separator gives one separator
  store_with("1", &dir);
  EXPECT_EQ(QOR_getCfgData("missing", buf_, &len_), QOR_ERR_NO_ENTRY);
  QOR_LOG(log::kL2, "Illegal parameters!", nullptr);
  char pid[16];
  std::snprintf(pid, sizeof pid, "%05d", static_cast<int>(::getpid()));
  const std::string stamp = R"(\d\d-\d\d \d\d:\d\d:\d\d,)" + std::string(pid) + R"(:-,\[Error\],)";
  // Each record ends as a text-mode append ends a line: CR LF on Windows.
#ifdef _WIN32
  const std::string end = "\r\n";
#else
  const std::string end = "\n";
#endif
  const std::regex want(stamp + R"(getConfigData error!:missing, \[QOR_config\(\d+\)\])" + end +
                        stamp + R"(Illegal parameters!, \[QOR_configL2\(\d+\)\])" + end);
  std::string text = read_file(log_file_);
  EXPECT_TRUE(std::regex_match(text, want)) << text;
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(log_file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077 & ~0040, 0u) << "log must not be world-accessible";
#endif
}

TEST_F(ErrorLog, AMessageEndingInAColonWithADetailGivesADoubleColon) {
  store_with("1x", &log_dir_);  // any value beginning with 1 switches it on
  ASSERT_TRUE(test::make_dir(log_dir_));
  std::string ex = dir_ / "other.cfg";
  write_file(ex, "a=1\r\n");
  env::FileLock held;
  ASSERT_EQ(env::lock_file(ex, env::LockMode::exclusive, held), env::Err::ok);
  env::testing::set_lock_timeout(std::chrono::milliseconds(50));
  EXPECT_EQ(QOR_setCfgDataEx(ex.c_str(), "a", "2"), QOR_ERR_LOCK);
  env::testing::set_lock_timeout(std::chrono::milliseconds(0));
  EXPECT_NE(read_file(log_file_).find("[Error],lockConfigFile error::" + ex + ", [QOR_config("),
            std::string::npos)
      << read_file(log_file_);
}

#ifdef _WIN32
// Each step of making the store's semaphore that fails is told by its own
// message before the lock's failure, and the set fails as a lock that
// cannot be had. A get, which asks for the lock again once the first
// attempt failed, reads through one failed step, telling nothing.
TEST_F(ErrorLog, AFailedStepOfMakingTheLockIsNamed) {
  ASSERT_TRUE(test::make_dir(log_dir_));
  store_with("1", &log_dir_);
  ASSERT_EQ(QOR_getCfgData("CFG_CFG_DEBUG_LOG_ON", buf_, &len_), 0);  // the log is open
  const std::string ex = dir_ / "other.cfg";
  write_file(ex, "a=1\r\n");
  const struct {
    const char* call;
    const char* message;
  } steps[] = {
      {"LocalAlloc", "LocalAlloc error!"},
      {"InitializeSecurityDescriptor", "InitializeSecurityDescriptor error!"},
      {"SetSecurityDescriptorDacl", "SetSecurityDescriptorDacl error!"},
      {"CreateSemaphoreA", "CreateSemaphore error!"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.call);
    const std::size_t before = read_file(log_file_).size();
    env::testing::fail_syscall_at(1, EIO, step.call);
    EXPECT_EQ(QOR_setCfgDataEx(ex.c_str(), "a", "2"), QOR_ERR_LOCK);
    env::testing::fail_syscall_at(1, EIO, step.call);
    char value[16];
    unsigned short len = sizeof value;
    EXPECT_EQ(QOR_getCfgDataEx(ex.c_str(), "a", value, &len), 0);
    EXPECT_STREQ(env::testing::failed_syscall(), step.call);
    env::testing::fail_syscall_at(0, 0);
    // The set told this step's message, and no other step's.
    const std::string told = read_file(log_file_).substr(before);
    const std::string record = std::string("[Error],") + step.message + ", [QOR_config(";
    std::size_t seen = 0;
    for (std::size_t at = told.find(record); at != std::string::npos;
         at = told.find(record, at + 1))
      ++seen;
    EXPECT_EQ(seen, 1u) << told;
    for (const auto& other : steps) {
      if (&other == &step) continue;
      EXPECT_EQ(told.find(std::string("[Error],") + other.message), std::string::npos) << told;
    }
  }
  EXPECT_EQ(read_file(ex), "a=1\r\n");
}
#endif

TEST_F(ErrorLog, ARecordIsOneLineWhateverItsTextHolds) {
  ASSERT_TRUE(test::make_dir(log_dir_));
  store_with("1", &log_dir_);
  // A name that would otherwise end the record and forge a second one.
  EXPECT_EQ(QOR_getCfgData("x\n01-01 00:00:00,00001:-,[Error],forged", buf_, &len_),
            QOR_ERR_NO_ENTRY);
  QOR_LOG(log::kStore, "C:\\dir\r\x01\x7f", "a\tb");
  const std::string text = read_file(log_file_);
  EXPECT_NE(
      text.find("getConfigData error!:x\\n01-01 00:00:00,00001:-,[Error],forged, [QOR_config("),
      std::string::npos)
      << text;
  EXPECT_NE(text.find(",[Error],C:\\dir\\r\\x01\\x7f:a\tb, [QOR_config("), std::string::npos)
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST_F(ErrorLog, OffUnlessTheSwitchBeginsWithOne) {
  ASSERT_TRUE(test::make_dir(log_dir_));
  for (const char* on : {static_cast<const char*>(nullptr), "0", "", " 1"}) {
    log::testing::reset();
    store_with(on, &log_dir_);
    EXPECT_EQ(QOR_getCfgData("missing", buf_, &len_), QOR_ERR_NO_ENTRY);
    EXPECT_FALSE(exists(log_file_)) << (on ? on : "(absent)");
  }
}

TEST_F(ErrorLog, WithoutADirectoryTheLogGoesToTheCurrentDirectory) {
  store_with("1", nullptr);
  std::string cwd = env::current_directory();
  ASSERT_TRUE(test::change_dir(dir_.path()));
  int rc = QOR_getCfgData("missing", buf_, &len_);
  ASSERT_TRUE(test::change_dir(cwd));
  EXPECT_EQ(rc, QOR_ERR_NO_ENTRY);
  EXPECT_NE(read_file(dir_ / "CFG_error.log").find("getConfigData error!:missing"),
            std::string::npos);
}

TEST_F(ErrorLog, SettingsAreReadOnceWhenTheLogIsOff) {
  ASSERT_TRUE(test::make_dir(log_dir_));
  store_with("0", &log_dir_);
  EXPECT_EQ(QOR_getCfgData("missing", buf_, &len_), QOR_ERR_NO_ENTRY);
  ASSERT_EQ(QOR_setCfgData("CFG_CFG_DEBUG_LOG_ON", "1"), 0);
  EXPECT_EQ(QOR_getCfgData("missing", buf_, &len_), QOR_ERR_NO_ENTRY);
  EXPECT_FALSE(exists(log_file_));  // takes effect in processes started afterwards
}

TEST_F(ErrorLog, AFailedOpenIsRetriedByTheNextOperation) {
  store_with("1", &log_dir_);  // the directory does not exist yet
  EXPECT_EQ(QOR_getCfgData("first", buf_, &len_), QOR_ERR_NO_ENTRY);
  EXPECT_FALSE(exists(log_file_));
  ASSERT_TRUE(test::make_dir(log_dir_));
  EXPECT_EQ(QOR_getCfgData("second", buf_, &len_), QOR_ERR_NO_ENTRY);
  std::string text = read_file(log_file_);
  EXPECT_EQ(text.find("first"), std::string::npos);
  EXPECT_NE(text.find("getConfigData error!:second"), std::string::npos);
}

TEST_F(ErrorLog, APlantedSymbolicLinkIsNotFollowed) {
  ASSERT_TRUE(test::make_dir(log_dir_));
  std::string victim = dir_ / "victim";
  write_file(victim, "precious\n");
  ASSERT_TRUE(make_symlink(victim, log_file_));
  store_with("1", &log_dir_);
  EXPECT_EQ(QOR_getCfgData("missing", buf_, &len_), QOR_ERR_NO_ENTRY);
  EXPECT_EQ(read_file(victim), "precious\n");
}

#ifndef _WIN32  // FIFOs and hard links the POSIX way
TEST_F(ErrorLog, OnlyARegularFileOfOneLinkIsTakenAsTheLog) {
  // What others may plant at the log's path in a shared directory: a FIFO
  // (an open for writing would wait for a reader for ever) and a hard link
  // to another file. Neither is written to, and no call waits.
  ASSERT_TRUE(test::make_dir(log_dir_));
  const std::string victim = dir_ / "victim";
  write_file(victim, "precious\n");
  for (const char* planted : {"fifo", "hard link"}) {
    log::testing::reset();
    ::unlink(log_file_.c_str());
    if (std::string(planted) == "fifo") {
      ASSERT_EQ(::mkfifo(log_file_.c_str(), 0666), 0);
    } else {
      ASSERT_EQ(::link(victim.c_str(), log_file_.c_str()), 0);
    }
    store_with("1", &log_dir_);
    auto get = std::async(std::launch::async, [this] {
      char buf[8];
      unsigned short len = sizeof buf;
      return QOR_getCfgData("missing", buf, &len);
    });
    if (get.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "a get waits on the planted " << planted;
      ::close(::open(log_file_.c_str(), O_RDONLY | O_NONBLOCK));  // lets it go on
    }
    EXPECT_EQ(get.get(), QOR_ERR_NO_ENTRY) << planted;
    EXPECT_EQ(read_file(victim), "precious\n") << planted;
  }
}
#endif

}  // namespace
}  // namespace qor::test
