// The key file: its text form and the checks made before it is trusted.
#include "seal/keys.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CM_api.h"
#include "platform/env.h"
#include "platform/testing.h"

#include "tests/seal/seal_support.h"

namespace qor::seal {
namespace {

TEST(KeyText, ParsesFourWordsOfSixteenDigits) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {test::kExampleKeyText, true},
      {"0123456789ABCDEF 23456789abcdef01 456789abcdef0123 1234567890ABCDEF", true},
      {"\r\n 0123456789abcdef\t23456789abcdef01\n\n456789abcdef0123\r\n1234567890abcdef \r\n",
       true},
      {"", false},
      {"0123456789abcdef 23456789abcdef01 456789abcdef0123", false},
      {"0123456789abcdef 23456789abcdef01 456789abcdef0123 1234567890abcdef 00", false},
      {"0123456789abcde 23456789abcdef01 456789abcdef0123 1234567890abcdef", false},
      {"0123456789abcdef0 23456789abcdef01 456789abcdef0123 1234567890abcdef", false},
      {"0123456789abcdeg 23456789abcdef01 456789abcdef0123 1234567890abcdef", false},
      {"0x23456789abcdef 23456789abcdef01 456789abcdef0123 1234567890abcdef", false},
      {"0123456789abcdef,23456789abcdef01 456789abcdef0123 1234567890abcdef", false},
  };
  for (const Case& c : cases) {
    KeyMaterial k;
    EXPECT_EQ(parse_key_text(c.text, k), c.ok) << "'" << c.text << "'";
  }
  KeyMaterial k;
  ASSERT_TRUE(parse_key_text(test::kExampleKeyText, k));
  const KeyMaterial want = test::example_keys();
  EXPECT_EQ(k.first, want.first);
  EXPECT_EQ(k.second, want.second);
  EXPECT_EQ(k.third, want.third);
  EXPECT_EQ(k.mask_iv, want.mask_iv);
  std::string text = key_text(k);
  EXPECT_EQ(text, test::kExampleKeyText);
}

TEST(KeyFile, RefusedUnlessPrivateRegularAndWellFormed) {
  test::TempDir dir;
  const std::string good = dir / "good.key";
  test::write_file(good, test::kExampleKeyText, 0600);
  KeyMaterial k;
  EXPECT_TRUE(load_key_file(good, k));
  test::set_mode(good, 0640);  // group access is allowed
  EXPECT_TRUE(load_key_file(good, k));
#ifdef _WIN32
  // (Wine cannot show a grant of writing alone: the access-list rule for it
  // is shown on descriptors in the platform's own tests.)
  const unsigned open_modes[] = {0644u, 0606u};
#else
  const unsigned open_modes[] = {0644u, 0602u, 0606u};
#endif
  for (unsigned mode : open_modes) {
    test::set_mode(good, mode);
    EXPECT_FALSE(load_key_file(good, k)) << std::oct << mode;
  }
  EXPECT_FALSE(load_key_file(dir / "missing.key", k));
  EXPECT_FALSE(load_key_file(dir.path(), k));  // a directory
  const std::string bad = dir / "bad.key";
  test::write_file(bad, "0123456789abcdef 23456789abcdef01\n", 0600);
  EXPECT_FALSE(load_key_file(bad, k));
  const std::string big = dir / "big.key";
  test::write_file(big, std::string(test::kExampleKeyText) + std::string(kMaxKeyFileSize, ' '),
                   0600);
  EXPECT_FALSE(load_key_file(big, k));
}

#ifndef _WIN32
// (POSIX: owners and directory permission bits; on Windows the directory's
// access list decides, shown with the platform's own tests.)
TEST(KeyFile, RefusedWhenOthersCouldHaveWrittenIt) {
  // Owned by another user (neither the administrator nor this process's
  // user), or in a directory where others may put a file in its place.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  test::TempDir dir;
  const std::string file = dir / "seal.key";
  test::write_file(file, test::kExampleKeyText, 0600);
  KeyMaterial k;
  ASSERT_TRUE(load_key_file(file, k));
  ASSERT_EQ(::chown(file.c_str(), 54321, 54321), 0);
  EXPECT_FALSE(load_key_file(file, k));
  ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
  ASSERT_TRUE(load_key_file(file, k));
  for (unsigned mode : {0777u, 01777u, 0703u}) {
    ASSERT_EQ(::chmod(dir.path().c_str(), mode), 0);
    EXPECT_FALSE(load_key_file(file, k)) << std::oct << mode;
  }
  ASSERT_EQ(::chmod(dir.path().c_str(), 0775), 0);  // the group may write: allowed
  EXPECT_TRUE(load_key_file(file, k));
}
#endif

// The key material named by the hive: what is refused, and how the cache
// follows changes of either file. The tests move the library's clocks by
// hand, so what they show holds however slowly the machine runs.
class DeploymentKeys : public test::SealTest {
 protected:
  static bool is(const std::shared_ptr<const KeyMaterial>& k, const char* text) {
    KeyMaterial want;
    return k != nullptr && parse_key_text(text, want) && k->first == want.first &&
           k->second == want.second && k->third == want.third && k->mask_iv == want.mask_iv;
  }
  // The latest time the hive or the key file was changed, as the system
  // tells it.
  [[nodiscard]] std::int64_t newest_change() const {
    std::int64_t newest = 0;
    env::hive::ChangeToken hive;
    if (env::hive::change_token(hive)) newest = hive.changed_ns;
    env::FileStamp key;
    if (env::stamp_file(key_path(), key))
      newest = std::max({newest, key.modified_ns, key.changed_ns});
    return newest;
  }
  // Puts other keys in place of the key file by rename: a new file, which
  // shows whatever the file clock's tick.
  void replace_keys(const char* text) const {
    const std::string next = dir_ / "next.key";
    test::write_file(next, text, 0600);
    ASSERT_TRUE(test::move_over(next, key_path()));
  }
};

TEST_F(DeploymentKeys, RefusedWithoutAUsableKeyFile) {
  EXPECT_EQ(deployment_keys(), nullptr);  // no hive
  write_hive("REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\VantorSoft\\QOR]\r\n");
  EXPECT_EQ(deployment_keys(), nullptr);  // no value
  write_seal_hive("");
  EXPECT_EQ(deployment_keys(), nullptr);  // empty value
  write_seal_hive(key_path());
  EXPECT_EQ(deployment_keys(), nullptr);  // no file
  install_keys(test::kExampleKeyText, 0644);
  EXPECT_EQ(deployment_keys(), nullptr);  // readable by others
  install_keys("0123456789abcdef 23456789abcdef01 456789abcdef0123\n");
  EXPECT_EQ(deployment_keys(), nullptr);  // malformed
  install_keys();
  EXPECT_TRUE(is(deployment_keys(), test::kExampleKeyText));
}

TEST_F(DeploymentKeys, ReadsTheKeyFileOnlyWhenSomethingChanged) {
  install_keys();
  env::testing::ManualClock clock;
  clock.advance(std::chrono::seconds(1));  // long after the files' last change
  const long before = testing::key_file_loads();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(is(deployment_keys(), test::kExampleKeyText));
  EXPECT_EQ(testing::key_file_loads() - before, 1);

  replace_keys(test::kOtherKeyText);
  EXPECT_TRUE(is(deployment_keys(), test::kOtherKeyText));
  test::set_mode(key_path(), 0604);
  EXPECT_EQ(deployment_keys(), nullptr);
  test::set_mode(key_path(), 0600);
  EXPECT_TRUE(is(deployment_keys(), test::kOtherKeyText));

  // The hive names another file; then the environment names another hive.
  test::write_file(dir_ / "third.key", test::kExampleKeyText, 0600);
  write_seal_hive(dir_ / "third.key");
  EXPECT_TRUE(is(deployment_keys(), test::kExampleKeyText));
#ifndef _WIN32  // (a hive file of its own)
  test::write_seal_hive(dir_ / "second.reg", key_path());
  {
    test::ScopedEnv registry("QOR_REGISTRY", dir_ / "second.reg");
    EXPECT_TRUE(is(deployment_keys(), test::kOtherKeyText));
  }
  EXPECT_TRUE(is(deployment_keys(), test::kExampleKeyText));
#endif
  std::remove((dir_ / "third.key").c_str());
  EXPECT_EQ(deployment_keys(), nullptr);
}

TEST_F(DeploymentKeys, ALoadMadeAsTheFilesChangeIsUsedOnceThenReadAgain) {
  // Loads made at the moment of the files' last change (the clock stands
  // there): a rewrite in place with keys of the same size, made within one
  // tick of the file clock, leaves the stamps as they were, and is seen all
  // the same because such a load is never trusted twice.
  env::testing::ManualClock clock;
  install_keys();
  clock.set_wall(newest_change());
  long loads = testing::key_file_loads();
  for (const char* text : {test::kOtherKeyText, test::kExampleKeyText, test::kOtherKeyText}) {
    install_keys(text);
    clock.set_wall(newest_change());
    EXPECT_TRUE(is(deployment_keys(), text));
    EXPECT_EQ(testing::key_file_loads(), ++loads);
  }
  EXPECT_TRUE(is(deployment_keys(), test::kOtherKeyText));
  EXPECT_EQ(testing::key_file_loads(), ++loads);  // read again, not trusted
}

TEST_F(DeploymentKeys, ChecksTheFilesAgainOnceTheIntervalHasPassed) {
  testing::set_recheck_interval(std::chrono::milliseconds(100));
  install_keys();
  env::testing::ManualClock clock;
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(is(deployment_keys(), test::kExampleKeyText));
  const long loads = testing::key_file_loads();
  replace_keys(test::kOtherKeyText);
  clock.advance(std::chrono::milliseconds(99));  // within the interval: not looked at
  EXPECT_TRUE(is(deployment_keys(), test::kExampleKeyText));
  EXPECT_EQ(testing::key_file_loads(), loads);
  clock.advance(std::chrono::milliseconds(2));
  EXPECT_TRUE(is(deployment_keys(), test::kOtherKeyText));
  EXPECT_EQ(testing::key_file_loads(), loads + 1);
#ifndef _WIN32  // (a hive file of its own)
  // A hive at another path is followed at once.
  test::write_file(dir_ / "first.key", test::kExampleKeyText, 0600);
  test::write_seal_hive(dir_ / "second.reg", dir_ / "first.key");
  test::ScopedEnv registry("QOR_REGISTRY", dir_ / "second.reg");
  EXPECT_TRUE(is(deployment_keys(), test::kExampleKeyText));
#endif
}

TEST_F(DeploymentKeys, ExportedFunctionsUseTheConfiguredKeys) {
  install_keys();
  char out[64], id[64], pw[64];
  ASSERT_EQ(CM_encryptIDPW("abc", "12345", out, sizeof out), 0);
  EXPECT_STREQ(out, "60e111dc03140faf5e697f36d5d8fae3");
  ASSERT_EQ(CM_decryptIDPW(out, id, sizeof id, pw, sizeof pw), 0);
  EXPECT_STREQ(id, "abc");
  EXPECT_STREQ(pw, "12345");
  install_keys(test::kOtherKeyText);
  EXPECT_EQ(CM_decryptIDPW(out, id, sizeof id, pw, sizeof pw), -1);  // other keys
}

TEST_F(DeploymentKeys, ThreadsSealWhileTheKeyFileIsReplaced) {
  // Replaced atomically between two key materials under callers in several
  // threads: every sealed text is the one of either material, never a mix.
  install_keys();
  char a[64], b[64];
  ASSERT_EQ(CM_encryptIDPW("user", "pass", a, sizeof a), 0);
  test::write_file(dir_ / "b.key", test::kOtherKeyText, 0600);
  write_seal_hive(dir_ / "b.key");
  ASSERT_EQ(CM_encryptIDPW("user", "pass", b, sizeof b), 0);
  write_seal_hive(key_path());
  ASSERT_STRNE(a, b);

  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        char out[64];
        if (CM_encryptIDPW("user", "pass", out, sizeof out) != 0 ||
            (std::strcmp(out, a) != 0 && std::strcmp(out, b) != 0))
          ++bad;
      }
    });
  for (int i = 0; i < 40; ++i) {
    const std::string tmp = dir_ / "next.key";
    test::write_file(tmp, i % 2 == 0 ? test::kOtherKeyText : test::kExampleKeyText, 0600);
    ASSERT_TRUE(test::move_over(tmp, key_path()));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace qor::seal
