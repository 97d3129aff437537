// The qorcfg commands of this family, run as a user runs them: their output,
// messages and exit codes.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/env.h"
#include "tests/install/store_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/fixture.h"

namespace qor::install {
namespace {

class Cli : public test::StoreTest {
 protected:
  [[nodiscard]] static test::ToolRun qorcfg(const std::vector<std::string>& args) {
    return test::run_tool(args);
  }
  static bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }
};

TEST_F(Cli, RegistrationCommands) {
  EXPECT_EQ(qorcfg({"register", "A"}).exit_code, 0);
  EXPECT_EQ(qorcfg({"register", "B"}).exit_code, 0);
  EXPECT_EQ(qorcfg({"products"}).out, "2\nA\nB\n");
  EXPECT_EQ(qorcfg({"unregister", "A"}).exit_code, 0);
  const auto missing = qorcfg({"unregister", "A"});
  EXPECT_EQ(missing.exit_code, 1);  // absent
  EXPECT_TRUE(has(missing.err, "QOR_ERR_UNREGISTER (-2016)")) << missing.err;
  EXPECT_EQ(qorcfg({"products"}).out, "1\nB\n");
}

TEST_F(Cli, VersionCommands) {
  const auto none = qorcfg({"version"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_TRUE(has(none.err, "(23)")) << none.err;
  EXPECT_EQ(qorcfg({"check-version", "1.0", "1"}).exit_code, 1);

  put("QORVersion", "1.5");
  put("BuildNo", "20");
  EXPECT_EQ(qorcfg({"version"}).out, "QORVersion: 1.5\nBuildNo: 20\n");
  EXPECT_EQ(qorcfg({"check-version", "1.10", "99"}).exit_code, 0);
  const auto older = qorcfg({"check-version", "1.5", "21"});
  EXPECT_EQ(older.exit_code, 8);
  EXPECT_TRUE(has(older.out, "older")) << older.out;
}

TEST_F(Cli, DiskCommands) {
  const std::string root(test::kVolumeRoot);
  EXPECT_EQ(qorcfg({"check-disk", root}).exit_code, 0);  // the build machine has 30 MiB
  const auto relative = qorcfg({"check-disk", "opt"});
  EXPECT_EQ(relative.exit_code, 2);
  EXPECT_TRUE(has(relative.err, "QOR_ERR_NO_DRIVE")) << relative.err;
  const auto no_default = qorcfg({"check-disk", "--default"});
  EXPECT_EQ(no_default.exit_code, 8);
  EXPECT_TRUE(has(no_default.err, "(11)")) << no_default.err;
  ASSERT_TRUE(env::hive::write_string(env::hive::kWindowsKey, "ProgramFilesDir", root));
  EXPECT_EQ(qorcfg({"check-disk", "--default"}).exit_code, 0);
  EXPECT_NE(qorcfg({"check-disk"}).exit_code, 0);
  EXPECT_NE(qorcfg({"check-disk", root, "--default"}).exit_code, 0);
}

TEST_F(Cli, SetupCommands) {
  const std::string file = dir_ / "setup.iss";
  EXPECT_EQ(qorcfg({"response-file", file}).exit_code, 0);
  EXPECT_EQ(test::read_file(file).rfind("[InstallShield Silent]\r\nVersion=v5.00.000\r\n", 0), 0u);

  EXPECT_EQ(qorcfg({"install-result"}).out, "0\n");
  ASSERT_TRUE(env::hive::write_string(env::hive::kProductKey, "InstallStatus", "302"));
  EXPECT_EQ(qorcfg({"install-result"}).out, "302\n");
  EXPECT_EQ(qorcfg({"install-result", "--reset"}).exit_code, 0);
  EXPECT_EQ(qorcfg({"install-result"}).out, "0\n");
}

TEST_F(Cli, CreateTables) {
  const auto old_cwd = std::filesystem::current_path();
#ifdef _WIN32
  std::filesystem::copy_file(std::string(QOR_TEST_FIXTURES) + "/win32/CreateTable.bat",
                             dir_ / "CreateTable.bat");
#else
  std::filesystem::copy_file(std::string(QOR_TEST_FIXTURES) + "/CreateTable.bat",
                             dir_ / "CreateTable.bat");
#endif
  std::filesystem::current_path(dir_.path());
  const auto ok =
      qorcfg({"create-tables", "prodA", "db1", "sales", "--extra", "-U sa", "--driver", "Drv"});
  const std::string argv = test::read_file(dir_ / "argv.log");
  test::write_file(dir_ / "exit_code", "2");
  const auto failed = qorcfg({"create-tables", "p", "s", "d"});
  std::filesystem::current_path(old_cwd);
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, "SERVER=db1;DATABASE=sales;DRIVER=Drv\n");
#ifdef _WIN32
  EXPECT_EQ(argv, "[db1]\r\n[sales]\r\n[prodA]\r\n[-U]\r\n[sa]\r\n");
#else
  EXPECT_EQ(argv, std::string("db1\0sales\0prodA\0-U\0sa\0", 22));
#endif
  EXPECT_EQ(failed.exit_code, 9);
}

TEST_F(Cli, StartAndStopAgainstTheService) {
  put("QORVersion", "1.0");
  test::write_file(dir_ / "hook_refuse", "no licence\n");
  test::ChildProcess service(QORCFG_BINARY, {"serve", "--interval", "5", "--hook", QOR_TEST_HOOK},
                             test::ChildOptions::with_env({"QOR_TEST_HOOK_DIR=" + dir_.path()}));
  const auto refused = qorcfg({"start", "prodA", "opt/a", "1.0"});
  EXPECT_EQ(refused.exit_code, 8);
  EXPECT_TRUE(has(refused.err, "the service answered \"refused: no licence\"")) << refused.err;
  std::filesystem::remove(dir_ / "hook_refuse");
  const auto stopped = qorcfg({"stop", "prodA"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "stop prodA: OK\n");
  EXPECT_EQ(service.stop(), 0) << service.err();
  EXPECT_TRUE(has(service.err(), "qorcfg serve: stopped")) << service.err();
}

// Products started by `qorcfg start` at the same moment take turns: every
// start is answered and every record is in the list.
TEST_F(Cli, ProductsStartedAtOnceAreAllRecordedAndAnswered) {
  put("QORVersion", "1.0");
  test::ChildProcess service(QORCFG_BINARY, {"serve", "--interval", "5", "--accept-all"});
  constexpr int kProducts = 8;
  std::vector<std::unique_ptr<test::ChildProcess>> starts;
  for (int i = 0; i < kProducts; ++i)
    starts.push_back(std::make_unique<test::ChildProcess>(
        QORCFG_BINARY,
        std::vector<std::string>{"start", "prod" + std::to_string(i), "opt/p", "1"}));
  for (int i = 0; i < kProducts; ++i)
    EXPECT_EQ(starts[i]->wait(), 0) << i << ": " << starts[i]->err();
  const std::string list = value_of("ProductInfo").value_or("");
  for (int i = 0; i < kProducts; ++i)
    EXPECT_TRUE(has(list, "\tprod" + std::to_string(i) + ";CM;1;CM;opt/p")) << i << ": " << list;
  EXPECT_EQ(service.stop(), 0) << service.err();
}

}  // namespace
}  // namespace qor::install
