// Version checks: versions are decimal numbers read with the standard
// conversion (not dotted parts) and the builds decide between equal
// versions; the installed pair comes from the store; the default target's
// disk check takes its directory from the settings hive.
#include <optional>
#include <string>
#include <utility>

#include "QOR_api.h"
#include "install/version.h"
#include "platform/env.h"
#include "platform/testing.h"
#include "tests/install/store_fixture.h"

namespace qor::install {
namespace {

TEST(VersionCompare, NumbersNotDottedParts) {
  const struct {
    const char *have, *have_build, *need, *need_build;
    int result;
  } cases[] = {
      {"1.5", "1", "1.10", "1", 2},  // 1.5 > 1.1
      {"1.10", "1", "1.5", "1", 1},
      {"2.0", "5", "2", "6", 1},  // equal versions: the builds decide
      {"2.0", "6", "2", "6", 2},
      {"2", "7", "2.00", "6", 2},
      {"1.5", "1", "1.5a", "1", 2},  // trailing text ignored
      {"1.4", "99", "1.5a", "0", 1},
      {" \t1.5", "1", "1.5", "2", 1},  // leading white space skipped
      {"abc", "0", "0", "0", 2},       // no number counts as 0
      {"", "", "0.1", "0", 1},
      {"1e1", "0", "9.9", "0", 2},  // the conversion's exponent form
      {"3", "10x", "3", "9", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.have, c.have_build, c.need, c.need_build), c.result)
        << c.have << "/" << c.have_build << " against " << c.need << "/" << c.need_build;
  }
}

}  // namespace
}  // namespace qor::install

namespace qor::install {
namespace {

class VersionTest : public test::StoreTest {
 protected:
  char version[16] = "untouched";
  char build[16] = "untouched";
  unsigned short vlen = sizeof version;
  unsigned short blen = sizeof build;
};

TEST_F(VersionTest, ReadsVersionAndBuild) {
  put("QORVersion", "1.5");
  put("BuildNo", "1234");
  ASSERT_EQ(QOR_GetCurrentQORVersion(version, &vlen, build, &blen), 0);
  EXPECT_STREQ(version, "1.5");
  EXPECT_STREQ(build, "1234");
  EXPECT_EQ(vlen, 3);
  EXPECT_EQ(blen, 4);
}

TEST_F(VersionTest, AFailedReadGives23AndLeavesItsLengthAlone) {
  put("QORVersion", "1.5");
  EXPECT_EQ(QOR_GetCurrentQORVersion(version, &vlen, build, &blen), 23);  // no BuildNo
  EXPECT_EQ(vlen, 3);
  EXPECT_EQ(blen, sizeof build);
  EXPECT_STREQ(build, "untouched");

  put("BuildNo", std::string(40, '7'));  // longer than the caller's buffer
  vlen = sizeof version;
  EXPECT_EQ(QOR_GetCurrentQORVersion(version, &vlen, build, &blen), 23);
  EXPECT_EQ(blen, sizeof build);

  EXPECT_EQ(QOR_GetCurrentQORVersion(nullptr, &vlen, build, &blen), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(QOR_GetCurrentQORVersion(version, &vlen, nullptr, &blen), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(QOR_GetCurrentQORVersion(version, nullptr, build, &blen), 23);
}

TEST_F(VersionTest, AFailedReadIsLogged) {
  enable_log();
  EXPECT_EQ(QOR_GetCurrentQORVersion(version, &vlen, build, &blen), 23);
  EXPECT_TRUE(logged("getConfigData error!", "QOR_config"));
}

TEST_F(VersionTest, CheckAgainstTheInstalledVersion) {
  EXPECT_EQ(QOR_CheckQORVersion("1.0", "1"), 0);  // nothing installed
  put("QORVersion", "1.5");
  EXPECT_EQ(QOR_CheckQORVersion("1.0", "1"), 0);  // no BuildNo: as if not installed
  put("BuildNo", "200");
  EXPECT_EQ(QOR_CheckQORVersion("1.10", "999"), 2);
  EXPECT_EQ(QOR_CheckQORVersion("1.5", "200"), 2);
  EXPECT_EQ(QOR_CheckQORVersion("1.5", "201"), 1);
  EXPECT_EQ(QOR_CheckQORVersion("1.6", "0"), 1);
  for (auto [v, b] :
       {std::pair<const char*, const char*>{nullptr, "1"}, {"1", nullptr}, {"", "1"}, {"1", ""}})
    EXPECT_EQ(QOR_CheckQORVersion(v, b), QOR_ERR_ILLEGAL_PARAMETERS);
}

class DefaultTargetTest : public test::IsolatedTest {
 protected:
  ~DefaultTargetTest() override { env::testing::set_free_bytes(std::nullopt); }
  static void target(const std::string& dir) {
    ASSERT_TRUE(env::hive::write_string(env::hive::kWindowsKey, "ProgramFilesDir", dir));
  }
};

TEST_F(DefaultTargetTest, ChecksTheVolumeOfProgramFilesDir) {
  env::testing::set_free_bytes(31457280.0);
  EXPECT_EQ(QOR_CheckDefaultTargetDiskSpace(), 11);  // no value
  target(dir_ / "not/yet/there");
  EXPECT_EQ(QOR_CheckDefaultTargetDiskSpace(), 0);  // exactly the threshold passes
  env::testing::set_free_bytes(31457279.0);
  EXPECT_EQ(QOR_CheckDefaultTargetDiskSpace(), 11);
  env::testing::set_free_bytes(-1.0);  // free space unknown
  EXPECT_EQ(QOR_CheckDefaultTargetDiskSpace(), 11);
}

TEST_F(DefaultTargetTest, ValuesTheCheckCannotUse) {
  env::testing::set_free_bytes(1e12);
  target("opt");
  EXPECT_EQ(QOR_CheckDefaultTargetDiskSpace(), QOR_ERR_NO_DRIVE);
  target("");
  EXPECT_EQ(QOR_CheckDefaultTargetDiskSpace(), QOR_ERR_ILLEGAL_PARAMETERS);
  const std::string root(test::kVolumeRoot);
  target(root + std::string(259 - root.size(), 'd'));  // 259 characters: fits the buffer
  EXPECT_EQ(QOR_CheckDefaultTargetDiskSpace(), 0);
  target(root + std::string(260 - root.size(), 'd'));  // 260: does not, counts as unreadable
  EXPECT_EQ(QOR_CheckDefaultTargetDiskSpace(), 11);
}

}  // namespace
}  // namespace qor::install
