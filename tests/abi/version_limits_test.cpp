// The public headers' version macros against the project's version, and
// their named limits against the store's: a value of QOR_CFG_MAX_CHARS
// characters is stored and read back through a buffer of
// QOR_CFG_BUFFER_SIZE bytes, one character more is refused.
#include <gtest/gtest.h>

#include <string>

#include "QOR_api.h"
#include "store/cfgfile.h"
#include "tests/support/fixture.h"

namespace qor {
namespace {

TEST(PublicHeaders, VersionMacrosAreTheProjectsVersion) {
  EXPECT_EQ(QORCFGAPI_VERSION_MAJOR, QOR_PROJECT_VERSION_MAJOR);
  EXPECT_EQ(QORCFGAPI_VERSION_MINOR, QOR_PROJECT_VERSION_MINOR);
  EXPECT_EQ(QORCFGAPI_VERSION_PATCH, QOR_PROJECT_VERSION_PATCH);
  EXPECT_STREQ(QORCFGAPI_VERSION_STRING, QOR_PROJECT_VERSION);
  EXPECT_EQ(QORCFGAPI_VERSION_NUMBER, QOR_PROJECT_VERSION_MAJOR * 10000 +
                                          QOR_PROJECT_VERSION_MINOR * 100 +
                                          QOR_PROJECT_VERSION_PATCH);
}

TEST(PublicHeaders, NamedLimitsAreTheStoresLimits) {
  static_assert(QOR_CFG_MAX_CHARS == store::kMaxField);
  static_assert(QOR_CFG_BUFFER_SIZE == QOR_CFG_MAX_CHARS + 1);
  const test::TempDir dir;
  const std::string file = dir / "QOR.cfg";
  const std::string longest(QOR_CFG_MAX_CHARS, 'v');
  ASSERT_EQ(QOR_setCfgDataEx(file.c_str(), "Longest", longest.c_str()), 0);
  char value[QOR_CFG_BUFFER_SIZE];
  unsigned short len = sizeof value;
  ASSERT_EQ(QOR_getCfgDataEx(file.c_str(), "Longest", value, &len), 0);
  EXPECT_EQ(len, QOR_CFG_MAX_CHARS);
  EXPECT_EQ(std::string(value, len), longest);
  EXPECT_NE(QOR_setCfgDataEx(file.c_str(), "Longer", (longest + "v").c_str()), 0);
}

}  // namespace
}  // namespace qor
