// Backup and restore of the store file, and the directory-chain creation that
// restore uses.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <future>
#include <string>

#include "QOR_api.h"
#include "platform/env.h"
#include "store/location.h"
#include "tests/support/fixture.h"

namespace qor::test {
namespace {

class Backup : public IsolatedTest {
 protected:
  std::string target_ = dir_ / "backup.cfg";
};

TEST_F(Backup, CopiesTheStoreByteForByte) {
  configure_store();
  // 2049 bytes: one full read block and an empty read at the end.
  std::string text = "# x\r\n" + std::string(2049 - 5 - 2, 'a') + "\n\n";
  ASSERT_EQ(text.size(), 2049u);
  write_file(store_file(), text);
  ASSERT_EQ(QOR_backupCfgStorage(target_.c_str()), 0);
  EXPECT_EQ(read_file(target_), text);
}

TEST_F(Backup, Failures) {
  EXPECT_EQ(QOR_backupCfgStorage(target_.c_str()), QOR_ERR_NO_STORE);  // nothing configured
  configure_store();
  EXPECT_EQ(QOR_backupCfgStorage(nullptr), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(QOR_backupCfgStorage(""), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(QOR_backupCfgStorage(("/" + std::string(300, 'x')).c_str()),
            QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(QOR_backupCfgStorage(target_.c_str()), QOR_ERR_CFG_FILE);  // no store file
  write_file(store_file(), "a=1\r\n");
  EXPECT_EQ(QOR_backupCfgStorage((dir_ / "missing/backup.cfg").c_str()), QOR_ERR_FILE_OPEN);
  EXPECT_FALSE(exists(target_));
}

TEST_F(Backup, RestoreIntoAFreshSystemCreatesTheDirectoryChain) {
  configure_store(dir_ / "etc/qor/conf");
  write_file(target_, "a=1\r\nb=2\r\n");
  ASSERT_EQ(QOR_restoreCfgStorage(target_.c_str()), 0);
  EXPECT_EQ(read_file(dir_ / "etc/qor/conf/QOR.cfg"), "a=1\r\nb=2\r\n");
}

TEST_F(Backup, RestoreReplacesTheStoreKeepingItsMode) {
  configure_store();
  write_file(store_file(), "old=1\r\n", 0640);
  write_file(target_, "new=2\r\n");
  ASSERT_EQ(QOR_restoreCfgStorage(target_.c_str()), 0);
  EXPECT_EQ(read_file(store_file()), "new=2\r\n");
  env::FileStamp st;
  ASSERT_TRUE(env::stamp_file(store_file(), st));
  EXPECT_FALSE(st.open_to_others);  // a new file would be readable by others here
#ifndef _WIN32
  EXPECT_EQ(st.mode & 07777, 0640u);
#endif
}

TEST_F(Backup, RestoreFailures) {
  configure_store();
  write_file(store_file(), "old=1\r\n");
  EXPECT_EQ(QOR_restoreCfgStorage(nullptr), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(QOR_restoreCfgStorage((dir_ / "absent").c_str()), QOR_ERR_NO_SUCH_FILE);
  EXPECT_EQ(QOR_restoreCfgStorage(dir_.path().c_str()), QOR_ERR_NO_SUCH_FILE);
  EXPECT_EQ(read_file(store_file()), "old=1\r\n");
  // A source that does not load as a store would leave a store every get
  // fails on: it is refused, the store untouched.
  for (const std::string& bad :
       {std::string("a=1\r\na=2\r\n"), "a=" + std::string(1025, 'x') + "\r\n"}) {
    write_file(target_, bad);
    EXPECT_EQ(QOR_restoreCfgStorage(target_.c_str()), QOR_ERR_CFG_FILE);
    EXPECT_EQ(read_file(store_file()), "old=1\r\n");
  }
  // A file where a directory of the chain should be.
  write_file(dir_ / "blocker", "");
  configure_store(dir_ / "blocker/qor");
  write_file(target_, "new=2\r\n");
  EXPECT_EQ(QOR_restoreCfgStorage(target_.c_str()), QOR_ERR_FILE_OPEN);
}

#ifndef _WIN32  // modes, hard links and FIFOs the POSIX way
TEST_F(Backup, TheCopyIsWholeNeverWiderOpenThanTheStoreAndOnlyAFile) {
  configure_store();
  write_file(store_file(), "secret=1\r\n", 0600);
  ASSERT_EQ(::chmod(store_file().c_str(), 0600), 0);
  // An existing target open to all, with a second name: it is replaced by a
  // new file (the other name keeps the old text), closed as the store is.
  write_file(target_, "old backup\r\n", 0644);
  ASSERT_EQ(::chmod(target_.c_str(), 0644), 0);
  const std::string other_name = dir_ / "other-name";
  ASSERT_EQ(::link(target_.c_str(), other_name.c_str()), 0);
  ASSERT_EQ(QOR_backupCfgStorage(target_.c_str()), 0);
  EXPECT_EQ(read_file(target_), "secret=1\r\n");
  EXPECT_EQ(read_file(other_name), "old backup\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string fresh = dir_ / "fresh.cfg";
  ASSERT_EQ(QOR_backupCfgStorage(fresh.c_str()), 0);
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  // A FIFO at the target is refused at once and left as it is.
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto backup = std::async(std::launch::async, [&] { return QOR_backupCfgStorage(fifo.c_str()); });
  if (backup.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the backup waits on a FIFO";
    ::close(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));  // lets it go on
  }
  EXPECT_EQ(backup.get(), QOR_ERR_FILE_OPEN);
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(Backup, RestoreOntoAStorePathThatIsNoFileIsRefused) {
  configure_store();
  ASSERT_EQ(::mkfifo(store_file().c_str(), 0600), 0);
  write_file(target_, "new=2\r\n");
  EXPECT_EQ(QOR_restoreCfgStorage(target_.c_str()), QOR_ERR_CFG_FILE);
  struct stat st {};
  ASSERT_EQ(::stat(store_file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}
#endif

TEST_F(Backup, MakeDirWalksEverySeparator) {
  write_file(dir_ / "file", "");
  struct Case {
    std::string path;
    int want;
  };
  const Case cases[] = {
      {dir_ / "a/b/c", 0},     {dir_ / "a/b/c", 0} /* again: exists */,
      {dir_ / "t/u/", 0},      {dir_ / "file", -1},
      {dir_ / "file/sub", -1}, {"/", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(store::make_dir(c.path).value(), c.want) << c.path;
  EXPECT_TRUE(exists(dir_ / "a/b/c"));
  EXPECT_TRUE(exists(dir_ / "t/u"));
}

}  // namespace
}  // namespace qor::test
