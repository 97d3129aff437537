// Tests of the qorcfg hive commands, run as a separate process: set, get,
// unset and list round trips, the hive file they write, the forms a key is
// written in (and keys of other hives refused), their failures (a sentence
// on stderr, the exit code of its kind, which of the hive's troubles it is)
// and --help on every command.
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
  for (const Args& args : {Args{"hive", "list"}, Args{"hive", "get", "QOR", "ConfigDir"},
                           Args{"hive", "unset", "QOR", "ConfigDir"}}) {
    const test::ToolRun r = qorcfg(args);
    EXPECT_EQ(r.exit_code, 4) << args[1];
    EXPECT_NE(r.err.find(hive_path() + " is not a REGEDIT4 file"), std::string::npos) << r.err;
  }
  EXPECT_EQ(test::read_file(hive_path()), "not a hive\n");
}

TEST_F(CliHiveTest, UnsetRemovesAValueOrAKeyWithEverythingBelowIt) {
  const std::string other = "[HKEY_CURRENT_USER\\SOFTWARE\\VantorSoft\\QOR]\r\n\"Keep\"=\"1\"\r\n";
  test::write_file(
      hive_path(),
      "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\VantorSoft\\QOR]\r\n"
      "\"ConfigDir\"=\"/etc/qor\"\r\n\"Gone\"=\"a\"\r\n; note\r\n\"gone\"=dword:00000002\r\n"
      "\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\VantorSoft\\QOR\\Sub]\r\n\"X\"=\"1\"\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VantorSoft\\QORx]\r\n\"Y\"=\"2\"\r\n" +
          other);
  // Every spelling of the name goes: an earlier one would count once the last is gone.
  test::ToolRun r = qorcfg({"hive", "unset", "HKLM\\SOFTWARE\\VantorSoft\\QOR", "GONE"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(qorcfg({"hive", "get", "QOR", "Gone"}).exit_code, 1);
  r = qorcfg({"hive", "unset", "QOR", "Gone"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("there is no value \"Gone\" under"), std::string::npos) << r.err;
  // The key and the keys below it go; a key whose name only begins the same stays.
  ASSERT_EQ(qorcfg({"hive", "unset", "QOR"}).exit_code, 0);
  EXPECT_EQ(test::read_file(hive_path()),
            "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\VantorSoft\\QORx]\r\n"
            "\"Y\"=\"2\"\r\n" +
                other);
  r = qorcfg({"hive", "unset", "QOR"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("there is no key HKEY_LOCAL_MACHINE\\SOFTWARE\\VantorSoft\\QOR in"),
            std::string::npos)
      << r.err;
  // Nothing to remove from a hive that is not there, and none is made.
  test::ToolRun none = qorcfg({"--registry", dir_ / "none.reg", "hive", "unset", "QOR", "A"});
  EXPECT_EQ(none.exit_code, 1) << none.err;
  EXPECT_FALSE(test::exists(dir_ / "none.reg"));
}

TEST_F(CliHiveTest, KeysAreOfTheLocalMachineOnly) {
  for (const char* key : {"HKLM\\SOFTWARE\\A", "hklm\\SOFTWARE\\A",
                          "HKEY_LOCAL_MACHINE\\SOFTWARE\\A", "SOFTWARE\\A"}) {
    ASSERT_EQ(qorcfg({"hive", "set", key, "N", key}).exit_code, 0) << key;
    EXPECT_EQ(qorcfg({"hive", "get", "SOFTWARE\\A", "N"}).out, std::string(key) + "\n");
  }
  for (const char* key : {"HKEY_CURRENT_USER\\X", "HKCU\\X", "hkey_users\\X", "HKCR\\X"}) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"hive", "set", key, "N", "1"},
          {"hive", "get", key, "N"},
          {"hive", "unset", key}}) {
      const test::ToolRun r = qorcfg(args);
      EXPECT_EQ(r.exit_code, 2) << key;
      EXPECT_NE(r.err.find("the settings hive holds HKEY_LOCAL_MACHINE only"), std::string::npos)
          << r.err;
    }
  }
  EXPECT_EQ(test::read_file(hive_path()).find("HKEY_CURRENT_USER"), std::string::npos);
  EXPECT_EQ(test::read_file(hive_path()).find("HKLM"), std::string::npos);
}

// A hive that cannot be read is named with the trouble it has, for the hive
// commands and for every command that needs the store it names.
TEST_F(CliHiveTest, AnUnreadableHiveSaysWhich) {
  using Args = std::vector<std::string>;
  struct Case {
    std::string text;  // "" for no file
    unsigned mode;
    Args args;
    int exit;
    std::string says;
  } cases[] = {
      {"", 0644, {"get", "A"}, 3, "the settings hive " + hive_path() + " does not exist"},
      {"[x]\n", 0644, {"get", "A"}, 4, hive_path() + " is not a REGEDIT4 file"},
      {"[x]\n", 0644, {"set", "A", "1"}, 4, hive_path() + " is not a REGEDIT4 file"},
      {"[x]\n", 0644, {"init", dir_ / "cfg"}, 4, hive_path() + " is not a REGEDIT4 file"},
      {"REGEDIT4\r\n", 0644, {"get", "A"}, 3, "names no configuration directory"},
  };
  for (const Case& c : cases) {
    if (!c.text.empty()) test::write_file(hive_path(), c.text, c.mode);
    const test::ToolRun r = qorcfg(c.args);
    EXPECT_EQ(r.exit_code, c.exit) << c.args[0] << " " << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

TEST_F(CliHiveTest, HelpWorksOnEveryCommand) {
  for (const char* cmd : {"", "get", "set", "unset", "list"}) {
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
