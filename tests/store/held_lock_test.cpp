// Every writer of the store, and of the settings hive, against a lock that
// another writer holds past the (shortened) bound of the lock wait: each one
// fails as a lock failure and leaves the file byte for byte as it was. A
// writer that went ahead without the lock would have its change lost to the
// holder, whose text, built from the older file, is renamed over it.
#include <chrono>
#include <functional>
#include <string>

#include "QOR_api.h"
#include "QOR_status.h"
#include "platform/env.h"
#include "platform/testing.h"
#include "store/store.h"
#include "tests/support/fixture.h"

namespace qor::test {
namespace {

using namespace std::chrono_literals;

class HeldLock : public IsolatedTest {
 protected:
  void SetUp() override {
    configure_store();
    write_file(store_file(), kStore);
    write_file(source_, "restored=1\r\n");
  }
  void TearDown() override { env::testing::set_lock_timeout(0ms); }

  static constexpr const char* kStore = "a=1\r\n# kept\r\nb=2\r\n";
  std::string source_ = dir_ / "source.cfg";
};

TEST_F(HeldLock, EveryStoreWriterFailsAndChangesNothing) {
  struct Case {
    const char* writer;
    std::function<int()> call;
  };
  const std::string file = store_file();
  const Case cases[] = {
      {"set", [] { return QOR_setCfgData("a", "changed"); }},
      {"set of a new name", [] { return QOR_setCfgData("c", "3"); }},
      {"set_ex", [&] { return QOR_setCfgDataEx(file.c_str(), "b", "changed"); }},
      {"unset", [] { return store::remove(nullptr, "a").value(); }},
      {"apply",
       [] {
         return store::apply(nullptr, {{"a", "9"}}, {"b"}, nullptr).value();
       }},
      {"update (the registration list's change)",
       [] {
         return store::update("a",
                              [](const std::string*, std::string& next, Status&) {
                                next = "updated";
                                return store::Update::write;
                              })
             .value();
       }},
      {"restore", [&] { return QOR_restoreCfgStorage(source_.c_str()); }},
      {"restore from a text", [] { return store::restore_text("x=1\r\n", "stdin").value(); }},
  };
  env::testing::set_lock_timeout(150ms);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writer);
    env::FileLock holder;  // a writer inside its locked section, as a set holds it
    ASSERT_EQ(env::lock_file(file, env::LockMode::in_turn, holder), env::Err::ok);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(c.call(), QOR_ERR_LOCK);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 150ms);  // it did wait out the bound
    EXPECT_EQ(read_file(file), kStore);
    ASSERT_EQ(holder.release(), env::Err::ok);
    EXPECT_EQ(read_file(file), kStore);  // nothing left to land once the holder is gone
  }
  // With the lock free, each goes ahead (the restore as the proof of it).
  EXPECT_EQ(QOR_restoreCfgStorage(source_.c_str()), 0);
  EXPECT_EQ(read_file(file), "restored=1\r\n");
}

#ifndef _WIN32
// The hive's writers hold the hive file's lock (on Windows the registry is
// the system's to guard).
TEST_F(HeldLock, HiveWriterFailsAndChangesNothing) {
  const std::string before = read_file(hive_path());
  env::testing::set_lock_timeout(150ms);
  env::FileLock holder;
  ASSERT_EQ(env::lock_file(hive_path(), env::LockMode::exclusive, holder), env::Err::ok);
  EXPECT_FALSE(env::hive::write_string(env::hive::kProductKey, "InstallStatus", "302"));
  EXPECT_EQ(QOR_ResetInstallResult(), QOR_ERR_SET_FAILED);
  EXPECT_EQ(read_file(hive_path()), before);
  ASSERT_EQ(holder.release(), env::Err::ok);
  EXPECT_TRUE(env::hive::write_string(env::hive::kProductKey, "InstallStatus", "302"));
}
#endif

}  // namespace
}  // namespace qor::test
