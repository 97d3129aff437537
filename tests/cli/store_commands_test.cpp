// qorcfg's store commands end to end: init, where, set, get, list, backup,
// restore, and how failures are reported.
#include <string>

#include "platform/env.h"
#include "tests/support/fixture.h"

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
