// Tests of the qorcfg hive commands, run as a separate process: set, get and
// list round trips, the hive file they write, their failures (a sentence on
// stderr, exit 1) and --help on every command.
#include <string>
#include <vector>

#include "tests/support/fixture.h"

namespace qor {
namespace {

// The tool runs with the test's environment, so its hive is the test's own
// QOR_REGISTRY file unless the arguments name another.
class CliHiveTest : public test::IsolatedTest {
 protected:
  static test::ToolRun qorcfg(const std::vector<std::string>& args) { return test::run_tool(args); }
};

TEST_F(CliHiveTest, SetGetListRoundTrip) {
  struct Step {
    std::vector<std::string> args;
    std::string out;
  } steps[] = {
      {{"hive", "set", "QOR", "ConfigDir", "/etc/qor"}, ""},
      {{"hive", "set", "SOFTWARE\\VantorSoft\\QOR", "ProductInfoChanged", "1", "--dword"}, ""},
      {{"hive", "set", "--dword", "SOFTWARE\\Microsoft\\Windows\\CurrentVersion", "Mask",
        "0xFFFFFFFF"},
       ""},
      {{"hive", "set", "HKEY_LOCAL_MACHINE\\software\\microsoft\\windows\\currentversion\\",
        "ProgramFilesDir", "C:\\Program Files \"x86\""},
       ""},
      {{"hive", "get", "qor", "configdir"}, "/etc/qor\n"},
      {{"hive", "get", "QOR", "ProductInfoChanged"}, "1\n"},
      {{"hive", "get", "SOFTWARE\\Microsoft\\Windows\\CurrentVersion", "Mask"}, "4294967295\n"},
      {{"hive", "get", "SOFTWARE\\Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir"},
       "C:\\Program Files \"x86\"\n"},
      {{"hive", "list"},
       "SOFTWARE\\VantorSoft\\QOR\tConfigDir\t/etc/qor\n"
       "SOFTWARE\\VantorSoft\\QOR\tProductInfoChanged\tdword:00000001\n"
       "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\tMask\tdword:ffffffff\n"
       "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\tProgramFilesDir\tC:\\Program Files "
       "\"x86\"\n"},
  };
  for (const auto& s : steps) {
    const test::ToolRun r = qorcfg(s.args);
    EXPECT_EQ(r.exit_code, 0) << s.args[1] << " " << s.args[2] << ": " << r.err;
    EXPECT_EQ(r.out, s.out) << s.args[1] << " " << s.args[2];
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(
      test::read_file(hive_path()),
      "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\VantorSoft\\QOR]\r\n"
      "\"ConfigDir\"=\"/etc/qor\"\r\n\"ProductInfoChanged\"=dword:00000001\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion]\r\n"
      "\"Mask\"=dword:ffffffff\r\n\"ProgramFilesDir\"=\"C:\\\\Program Files \\\"x86\\\"\"\r\n");
}

TEST_F(CliHiveTest, RegistryOptionNamesTheHiveFile) {
  const std::string other = dir_ / "other.reg";
  ASSERT_EQ(qorcfg({"--registry", other, "hive", "set", "QOR", "InstallStatus", "302"}).exit_code,
            0);
  EXPECT_FALSE(test::exists(hive_path()));
  EXPECT_EQ(qorcfg({"--registry", other, "hive", "get", "QOR", "InstallStatus"}).out, "302\n");
  EXPECT_EQ(qorcfg({"hive", "list"}).out, "");  // the test's own hive is still empty
}

TEST_F(CliHiveTest, FailuresSayWhyAndExitWithTheirKind) {
  test::write_file(hive_path(), "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Empty]\r\n");
  struct Case {
    std::vector<std::string> args;
    std::string says;
    int exit;
  } cases[] = {
      {{"hive", "get", "SOFTWARE\\Nowhere", "X"},
       "no key HKEY_LOCAL_MACHINE\\SOFTWARE\\Nowhere",
       1},
      {{"hive", "get", "SOFTWARE\\Empty", "X"}, "no string or dword value \"X\"", 1},
      {{"hive", "set", "QOR", "N", "12x", "--dword"}, "not a 32-bit number", 2},
      {{"hive", "set", "QOR", "N", "4294967296", "--dword"}, "not a 32-bit number", 2},
      {{"hive", "set", "QOR", "N", "-1", "--dword"}, "not a 32-bit number", 2},
      {{"hive", "set", "QOR", "N", "a\nb"}, "line break", 2},
      {{"hive", "set", "\\", "N", "x"}, "KEY must be a key path", 2},
      {{"hive", "set", "QOR", "", "x"}, "VALUE must name a value", 2},
      {{"--registry", dir_ / "no/dir/r.reg", "hive", "set", "QOR", "N", "x"},
       "cannot write the settings hive",
       7},
  };
  for (const auto& c : cases) {
    const test::ToolRun r = qorcfg(c.args);
    EXPECT_EQ(r.exit_code, c.exit) << c.says;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("qorcfg: hive ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_EQ(test::read_file(hive_path()),
            "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Empty]\r\n");

  test::write_file(hive_path(), "not a hive\n");
  using Args = std::vector<std::string>;
  for (const Args& args : {Args{"hive", "list"}, Args{"hive", "get", "QOR", "ConfigDir"}}) {
    const test::ToolRun r = qorcfg(args);
    EXPECT_EQ(r.exit_code, 4) << args[1];
    EXPECT_NE(r.err.find("cannot read the settings hive"), std::string::npos) << r.err;
  }
}

TEST_F(CliHiveTest, HelpWorksOnEveryCommand) {
  for (const char* cmd : {"", "get", "set", "list"}) {
    std::vector<std::string> args = {"hive"};
    if (*cmd != '\0') args.emplace_back(cmd);
    args.emplace_back("--help");
    const test::ToolRun r = qorcfg(args);
    EXPECT_EQ(r.exit_code, 0) << cmd;
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << cmd;
  }
}

}  // namespace
}  // namespace qor
