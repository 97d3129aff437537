// The installer's response file (its exact bytes, and that nothing of an
// earlier file survives) and the install status kept in the settings hive.
#include <sys/stat.h>

#include <climits>
#include <string>

#include "QOR_api.h"
#include "install/response.h"
#include "platform/env.h"
#include "tests/support/fixture.h"

namespace qor::install {
namespace {

constexpr const char* kExpected =
    "[InstallShield Silent]\r\n"
    "Version=v5.00.000\r\n"
    "File=Response File\r\n"
    "[File Transfer]\r\n"
    "OverwriteReadOnly=NoToAll\r\n"
    "[DlgOrder]\r\n"
    "Dlg0=SetupType-0\r\n"
    "Count=1\r\n"
    "[SetupType-0]\r\n"
    "Result=302\r\n"
    "[Application]\r\n"
    "Name=VantorSoft Infrastructure\r\n"
    "Version=1.000\r\n"
    "Company=Vantor\r\n"
    "Lang=0009\r\n";

class ResponseFileTest : public test::IsolatedTest {};

TEST_F(ResponseFileTest, WritesTheTenEntriesAsTheProfileWriterDoes) {
  const std::string file = dir_ / "setup.iss";
  ASSERT_EQ(QOR_CreateResponseFile(file.c_str()), 0);
  EXPECT_EQ(test::read_file(file), kExpected);
}

TEST_F(ResponseFileTest, ReplacesAnEarlierFileEntirely) {
  const std::string file = dir_ / "setup.iss";
  test::write_file(file, "[Other]\r\nKey=1\r\n[Application]\r\nName=old\r\nExtra=2\r\n");
  ASSERT_EQ(QOR_CreateResponseFile(file.c_str()), 0);
  EXPECT_EQ(test::read_file(file), kExpected);
}

TEST_F(ResponseFileTest, FailuresAndBadNames) {
  EXPECT_EQ(QOR_CreateResponseFile(nullptr), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(QOR_CreateResponseFile(""), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(QOR_CreateResponseFile((dir_ / "no/such/dir/setup.iss").c_str()),
            QOR_ERR_RESPONSE_FILE);
  const std::string directory = dir_ / "taken";
  ASSERT_TRUE(test::make_dir(directory));
  EXPECT_EQ(QOR_CreateResponseFile(directory.c_str()), QOR_ERR_RESPONSE_FILE);
}

TEST(InstallStatusText, ReadsLikeTheStandardDecimalConversion) {
  const struct {
    const char* text;
    int value;
  } cases[] = {
      {"302", 302},
      {"302abc", 302},
      {"abc", 0},
      {"", 0},
      {"  \t-7", -7},
      {"+12", 12},
      {"- 3", 0},
      {"0x1A", 0},
      {"2147483647", INT_MAX},
      {"99999999999", INT_MAX},
      {"-99999999999", INT_MIN},
      {"-2147483648", INT_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(decimal_prefix(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace
}  // namespace qor::install

namespace qor::install {
namespace {

class InstallStatus : public test::IsolatedTest {
 protected:
  static void status(const std::string& text) {
    ASSERT_TRUE(env::hive::write_string(env::hive::kProductKey, "InstallStatus", text));
  }
};

TEST_F(InstallStatus, ReadsTheRecordedStatus) {
  EXPECT_EQ(QOR_GetInstallResult(), 0);  // no hive at all
  status("302 done");
  EXPECT_EQ(QOR_GetInstallResult(), 302);
  status("failed");
  EXPECT_EQ(QOR_GetInstallResult(), 0);
  status(std::string(1023, '5'));  // fits the 1024-byte buffer; saturates
  EXPECT_EQ(QOR_GetInstallResult(), INT_MAX);
  status(std::string(1024, '5'));  // does not fit: unreadable
  EXPECT_EQ(QOR_GetInstallResult(), 0);
  ASSERT_TRUE(env::hive::write_dword(env::hive::kProductKey, "InstallStatus", 7));
  EXPECT_EQ(QOR_GetInstallResult(), 0);  // not a string
}

TEST_F(InstallStatus, ResetWritesZeroButNeverCreatesTheKey) {
  EXPECT_EQ(QOR_ResetInstallResult(), QOR_ERR_SET_FAILED);
  EXPECT_FALSE(env::hive::key_exists(env::hive::kProductKey));
  EXPECT_FALSE(test::exists(hive_path()));

  status("-5");
  EXPECT_EQ(QOR_GetInstallResult(), -5);
  ASSERT_EQ(QOR_ResetInstallResult(), 0);
  std::string text;
  ASSERT_TRUE(env::hive::read_string(env::hive::kProductKey, "InstallStatus", text));
  EXPECT_EQ(text, "0");
  EXPECT_EQ(QOR_GetInstallResult(), 0);
}

}  // namespace
}  // namespace qor::install
