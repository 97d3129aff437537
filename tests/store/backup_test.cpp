// Backup and restore of the store file, and the directory-chain creation that
// restore uses.
#include <sys/stat.h>

#include <string>

#include "QOR_api.h"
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
  struct stat st {};
  ASSERT_EQ(::stat(store_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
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
  for (const Case& c : cases) EXPECT_EQ(store::make_dir(c.path), c.want) << c.path;
  EXPECT_TRUE(exists(dir_ / "a/b/c"));
  EXPECT_TRUE(exists(dir_ / "t/u"));
}

}  // namespace
}  // namespace qor::test
