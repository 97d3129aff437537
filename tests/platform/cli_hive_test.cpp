// Tests of the qorcfg hive commands, run as a separate process: set, get and
// list round trips, the hive file they write, their failures (a sentence on
// stderr, exit 1) and --help on every command.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/fixture.h"

extern char** environ;

namespace qor {
namespace {

struct Outcome {
  int code = -1;
  std::string out, err;
};

class CliHiveTest : public test::IsolatedTest {
 protected:
  // Runs qorcfg with `args`, capturing its output; its hive is QOR_REGISTRY
  // (the test's own hive file) unless the arguments say otherwise.
  Outcome qorcfg(std::vector<std::string> args) {
    args.insert(args.begin(), QORCFG_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = dir_ / "stdout", err = dir_ / "stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    Outcome r;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
      int status = 0;
      if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.code = WEXITSTATUS(status);
    }
    posix_spawn_file_actions_destroy(&fa);
    r.out = test::read_file(out);
    r.err = test::read_file(err);
    return r;
  }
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
    const Outcome r = qorcfg(s.args);
    EXPECT_EQ(r.code, 0) << s.args[1] << " " << s.args[2] << ": " << r.err;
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
  ASSERT_EQ(qorcfg({"--registry", other, "hive", "set", "QOR", "InstallStatus", "302"}).code, 0);
  EXPECT_FALSE(test::exists(hive_path()));
  EXPECT_EQ(qorcfg({"--registry", other, "hive", "get", "QOR", "InstallStatus"}).out, "302\n");
  EXPECT_EQ(qorcfg({"hive", "list"}).out, "");  // the test's own hive is still empty
}

TEST_F(CliHiveTest, FailuresSayWhyAndExitOne) {
  test::write_file(hive_path(), "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Empty]\r\n");
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"hive", "get", "SOFTWARE\\Nowhere", "X"}, "no key HKEY_LOCAL_MACHINE\\SOFTWARE\\Nowhere"},
      {{"hive", "get", "SOFTWARE\\Empty", "X"}, "no string or dword value \"X\""},
      {{"hive", "set", "QOR", "N", "12x", "--dword"}, "not a 32-bit number"},
      {{"hive", "set", "QOR", "N", "4294967296", "--dword"}, "not a 32-bit number"},
      {{"hive", "set", "QOR", "N", "-1", "--dword"}, "not a 32-bit number"},
      {{"hive", "set", "QOR", "N", "a\nb"}, "line break"},
      {{"hive", "set", "\\", "N", "x"}, "KEY must be a key path"},
      {{"hive", "set", "QOR", "", "x"}, "VALUE must name a value"},
      {{"--registry", dir_ / "no/dir/r.reg", "hive", "set", "QOR", "N", "x"},
       "cannot write the settings hive"},
  };
  for (const auto& c : cases) {
    const Outcome r = qorcfg(c.args);
    EXPECT_EQ(r.code, 1) << c.says;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("qorcfg: hive ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_EQ(test::read_file(hive_path()),
            "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Empty]\r\n");

  test::write_file(hive_path(), "not a hive\n");
  using Args = std::vector<std::string>;
  for (const Args& args : {Args{"hive", "list"}, Args{"hive", "get", "QOR", "ConfigDir"}}) {
    const Outcome r = qorcfg(args);
    EXPECT_EQ(r.code, 1) << args[1];
    EXPECT_NE(r.err.find("cannot read the settings hive"), std::string::npos) << r.err;
  }
}

TEST_F(CliHiveTest, HelpWorksOnEveryCommand) {
  for (const char* cmd : {"", "get", "set", "list"}) {
    std::vector<std::string> args = {"hive"};
    if (*cmd != '\0') args.emplace_back(cmd);
    args.emplace_back("--help");
    const Outcome r = qorcfg(args);
    EXPECT_EQ(r.code, 0) << cmd;
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << cmd;
  }
}

}  // namespace
}  // namespace qor
