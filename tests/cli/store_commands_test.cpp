// qorcfg's store commands end to end: init, where, set, get, list, backup,
// restore, and how failures are reported; the forms of get that the static
// program answers itself read the same as those it hands to the full tool.
#include <string>
#include <vector>

#include "platform/env.h"
#include "tests/support/fixture.h"

#ifdef QORCFG_COMMANDS_PATH
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#endif

namespace qor::test {
namespace {

class StoreCommands : public IsolatedTest {};

TEST_F(StoreCommands, InitSetGetListRoundTrip) {
  const std::string cfg = dir_ / "etc/qor";
  ToolRun init = run_tool({"init", cfg});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  const std::string file = env::join_path(cfg, "QOR.cfg");
  EXPECT_EQ(init.out, file + "\n");
  EXPECT_EQ(read_file(file), "");

  EXPECT_EQ(run_tool({"set", "ServerName", "mail.example.com"}).exit_code, 0);
  EXPECT_EQ(run_tool({"set", "Empty", ""}).exit_code, 0);
  EXPECT_EQ(run_tool({"get", "ServerName"}).out, "mail.example.com\n");
  EXPECT_EQ(run_tool({"list"}).out, "ServerName=mail.example.com\nEmpty=\n");
  EXPECT_EQ(run_tool({"list", "--json"}).out,
            "[\n {\"name\": \"ServerName\", \"value\": \"mail.example.com\"},\n"
            " {\"name\": \"Empty\", \"value\": \"\"}\n]\n");
  ToolRun where = run_tool({"where"});
  EXPECT_NE(where.out.find("store:     " + file + "\n"), std::string::npos) << where.out;
}

#ifndef _WIN32
// (POSIX: the hive is a file that --registry names.)
TEST_F(StoreCommands, RegistryOptionOverridesTheEnvironment) {
  const std::string other = dir_ / "other.reg";
  ASSERT_EQ(run_tool({"--registry", other, "init", dir_ / "o"}).exit_code, 0);
  EXPECT_NE(read_file(other).find("\"ConfigDir\"=\"" + (dir_ / "o") + "\""), std::string::npos);
  EXPECT_FALSE(exists(hive_path()));
}
#endif

TEST_F(StoreCommands, FileOptionUsesTheGivenFile) {
  const std::string file = dir_ / "x.cfg";
  ASSERT_EQ(run_tool({"set", "--file", file, "a", "1"}).exit_code, 0);
  EXPECT_EQ(read_file(file), "\r\na=1\r\n");
  EXPECT_EQ(run_tool({"get", "--file", file, "a"}).out, "1\n");
}

TEST_F(StoreCommands, FailuresNameTheStatusAndExitNonZero) {
  ToolRun none = run_tool({"get", "a"});
  EXPECT_EQ(none.exit_code, 3);
  EXPECT_NE(none.err.find("QOR_ERR_NO_STORE (-2019)"), std::string::npos) << none.err;
  configure_store();
  ToolRun bad = run_tool({"set", "a=b", "c"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("QOR_ERR_ILLEGAL_PARAMETERS (-2008)"), std::string::npos) << bad.err;
  EXPECT_NE(run_tool({"get"}).exit_code, 0);  // a missing argument
  EXPECT_EQ(run_tool({"get", "--help"}).exit_code, 0);
}

// Each form of get, and its neighbours that only the full tool parses.
TEST_F(StoreCommands, GetReadsTheSameInEveryForm) {
  const std::string file = dir_ / "x.cfg";
  write_file(file, "a=1\r\n-b=2\r\n");
  configure_store();
  write_file(store_file(), "a=store\r\n");
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string out, says;  // standard output; a part of standard error
  } cases[] = {
      {{"get", "a"}, 0, "store\n", ""},
      {{"get", "--file", file, "a"}, 0, "1\n", ""},
      {{"get", "a", "--file", file}, 0, "1\n", ""},
      {{"get", "--file=" + file, "a"}, 0, "1\n", ""},
      {{"--registry", hive_path(), "get", "a"}, 0, "store\n", ""},
      {{"--registry=" + hive_path(), "get", "a"}, 0, "store\n", ""},
      {{"get", "--file", file, "nope"}, 1, "", "QOR_ERR_NO_ENTRY (-2010)"},
      {{"get", "--file", dir_ / "none.cfg", "a"}, 4, "", "none.cfg"},
      {{"get", "--file", file, "--", "-b"}, 0, "2\n", ""},
      {{"get", "--file", file, "a", "b"}, 2, "", "not expected: b"},
      {{"get", "--file", file, "--file", file, "a"}, 2, "", "--file: At Most 1"},
      {{"get", "--file", file}, 2, "", "NAME is required"},
      {{"get", "a", "--file"}, 2, "", "--file: 1 required PATH missing"},
  };
  for (const Case& c : cases) {
    const ToolRun r = run_tool(c.args);
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    EXPECT_EQ(r.exit_code, c.exit) << shown << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << shown;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << shown << ": " << r.err;
  }
}

#ifdef QORCFG_COMMANDS_PATH
// The static program answers a get without the full tool, and says plainly
// when the full tool it hands other commands to is not where it belongs.
TEST_F(StoreCommands, GetNeedsNoFullToolAndAMissingOneIsNamed) {
  const std::string alone = dir_ / "qorcfg";
  std::filesystem::copy_file(QORCFG_BINARY, alone);
  const std::string file = dir_ / "x.cfg";
  write_file(file, "a=1\r\n");
  const auto run = [&](const std::string& args) {
    ToolRun r;
    const std::string out = dir_ / "out", err = dir_ / "err";
    const int status =
        std::system(("'" + alone + "' " + args + " >'" + out + "' 2>'" + err + "'").c_str());
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
  };
  const ToolRun get = run("get --file '" + file + "' a");
  EXPECT_EQ(get.exit_code, 0) << get.err;
  EXPECT_EQ(get.out, "1\n");
  const ToolRun list = run("list --file '" + file + "'");
  EXPECT_EQ(list.exit_code, 9);
  EXPECT_NE(list.err.find("cannot run " + (dir_ / QORCFG_COMMANDS_PATH)), std::string::npos)
      << list.err;
}
#endif

TEST_F(StoreCommands, BackupAndRestore) {
  configure_store();
  ASSERT_EQ(run_tool({"set", "a", "1"}).exit_code, 0);
  ASSERT_EQ(run_tool({"backup", dir_ / "saved.cfg"}).exit_code, 0);
  ASSERT_EQ(run_tool({"set", "a", "2"}).exit_code, 0);
  ASSERT_EQ(run_tool({"restore", dir_ / "saved.cfg"}).exit_code, 0);
  EXPECT_EQ(run_tool({"get", "a"}).out, "1\n");
}

}  // namespace
}  // namespace qor::test
