// Table creation: the command file runs from the current directory with the
// command line "CreateTable.bat SERVER DATABASE PRODUCT EXTRA", nothing
// quoted, so that it sees the words of that line as its arguments (%1..%n on
// Windows, argv on POSIX, never through a shell); the characters the command
// interpreter acts on are refused before anything runs; its exit code alone
// decides, and the connection string is refused rather than cut when the
// caller's buffer or the working limits are too small.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "DM_api.h"
#include "tests/install/store_fixture.h"

namespace qor::install {
namespace {

class TablesTest : public test::IsolatedTest {
 protected:
  TablesTest() : old_cwd_(std::filesystem::current_path()) {
    std::filesystem::copy_file(std::string(QOR_TEST_FIXTURES) + kFixture, dir_ / "CreateTable.bat");
    std::filesystem::current_path(dir_.path());
  }
  ~TablesTest() override { std::filesystem::current_path(old_cwd_); }

#ifdef _WIN32
  static constexpr const char* kFixture = "/win32/CreateTable.bat";
#else
  static constexpr const char* kFixture = "/CreateTable.bat";
#endif

  // The arguments the command file received (without its own name), or
  // nothing when it did not run. POSIX: each followed by a NUL; Windows: one
  // line each, between brackets.
  [[nodiscard]] std::vector<std::string> recorded() const {
    std::vector<std::string> args;
    if (!test::exists(dir_ / "argv.log")) return args;
    const std::string text = test::read_file(dir_ / "argv.log");
#ifdef _WIN32
    for (std::size_t start = 0, end; (end = text.find("]\r\n", start)) != std::string::npos;
         start = end + 3)
      args.push_back(text.substr(start + 1, end - start - 1));
#else
    for (std::size_t start = 0, nul; (nul = text.find('\0', start)) != std::string::npos;
         start = nul + 1)
      args.push_back(text.substr(start, nul - start));
#endif
    return args;
  }

  void exit_with(const char* code) { test::write_file(dir_ / "exit_code", code); }

  std::filesystem::path old_cwd_;
  char connection[256] = "untouched";
  int len = sizeof connection;
};

TEST_F(TablesTest, RunsTheCommandFileAndGivesTheConnectionString) {
  ASSERT_EQ(DM_CreateSQLTable("prodA", "-v", "db1", "sales", "ODBC Driver 17", connection, &len),
            0);
  EXPECT_EQ(recorded(), (std::vector<std::string>{"db1", "sales", "prodA", "-v"}));
  EXPECT_STREQ(connection, "SERVER=db1;DATABASE=sales;DRIVER=ODBC Driver 17");
  EXPECT_EQ(len, static_cast<int>(std::strlen(connection)));
}

TEST_F(TablesTest, TheCommandFileSeesTheWordsOfTheLine) {
  // A blank separates two arguments, a null or empty extra gives none (so
  // the file's fourth argument is empty), a null driver is "SQL Server", and
  // what a shell would act on reaches the file as it stands.
  struct Case {
    const char *product, *extra, *server, *database;
    std::vector<std::string> seen;
  } const cases[] = {
      {"p", "-U sa", "s", "d", {"s", "d", "p", "-U", "sa"}},
      {"p", nullptr, "s", "d", {"s", "d", "p"}},
      {"p", "", "s", "d", {"s", "d", "p"}},
      {"p", "x", "my server", "d", {"my", "server", "d", "p", "x"}},
      {"p(1)", "`id`", "$HOME", "d*", {"$HOME", "d*", "p(1)", "`id`"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.seen));
    std::filesystem::remove(dir_ / "no_fourth");
    len = sizeof connection;
    ASSERT_EQ(
        DM_CreateSQLTable(c.product, c.extra, c.server, c.database, nullptr, connection, &len), 0);
    EXPECT_EQ(recorded(), c.seen);
    EXPECT_EQ(test::exists(dir_ / "no_fourth"), c.seen.size() < 4);
    EXPECT_EQ(std::string(connection),
              std::string("SERVER=") + c.server + ";DATABASE=" + c.database + ";DRIVER=SQL Server");
  }
}

TEST_F(TablesTest, CharactersTheInterpreterActsOnAreRefusedBeforeAnythingRuns) {
  // In any of the four arguments: nothing runs, -1, the buffer untouched.
  for (const char* bad :
       {"a&b", "a|b", "a<b", "a>b", "a^b", "%PATH%", "a!b!", "a\"b", "a\rb", "a\nb"}) {
    SCOPED_TRACE(bad);
    for (int where = 0; where < 4; ++where) {
      const char* arg[4] = {"p", "x", "s", "d"};
      arg[where] = bad;
      EXPECT_EQ(DM_CreateSQLTable(arg[0], arg[1], arg[2], arg[3], nullptr, connection, &len), -1);
      EXPECT_FALSE(test::exists(dir_ / "argv.log")) << where;
      EXPECT_STREQ(connection, "untouched");
    }
  }
}

TEST_F(TablesTest, AFailingCommandLeavesTheBufferAlone) {
#ifdef _WIN32
  const char* codes[] = {"1", "255"};
#else
  const char* codes[] = {"1", "255", "kill"};
#endif
  for (const char* code : codes) {
    SCOPED_TRACE(code);
    exit_with(code);
    EXPECT_EQ(DM_CreateSQLTable("p", "", "s", "d", nullptr, connection, &len), -1);
    EXPECT_STREQ(connection, "untouched");
    EXPECT_EQ(len, static_cast<int>(sizeof connection));
  }
}

TEST_F(TablesTest, NoCommandFileIsAFailure) {
  std::filesystem::remove(dir_ / "CreateTable.bat");
  EXPECT_EQ(DM_CreateSQLTable("p", "", "s", "d", nullptr, connection, &len), -1);
#ifndef _WIN32
  test::write_file(dir_ / "CreateTable.bat", "#!/bin/sh\nexit 0\n", 0644);  // not executable
  EXPECT_EQ(DM_CreateSQLTable("p", "", "s", "d", nullptr, connection, &len), -1);
#endif
}

TEST_F(TablesTest, TheBufferMustHoldTheStringAndItsTerminator) {
  const std::string expected = "SERVER=s;DATABASE=d;DRIVER=SQL Server";
  const int need = static_cast<int>(expected.size()) + 1;
  len = need - 1;
  EXPECT_EQ(DM_CreateSQLTable("p", nullptr, "s", "d", nullptr, connection, &len), -1);
  EXPECT_EQ(len, need - 1);
  EXPECT_STREQ(connection, "untouched");
  for (int size : {0, -5}) {
    len = size;
    EXPECT_EQ(DM_CreateSQLTable("p", nullptr, "s", "d", nullptr, connection, &len), -1);
  }
  len = need;
  ASSERT_EQ(DM_CreateSQLTable("p", nullptr, "s", "d", nullptr, connection, &len), 0);
  EXPECT_EQ(connection, expected);
  EXPECT_EQ(len, need - 1);
}

TEST_F(TablesTest, MissingArgumentsAreRefused) {
  struct Case {
    const char* product;
    const char* server;
    const char* database;
    char* conn;
    int* conn_len;
  } cases[] = {{nullptr, "s", "d", connection, &len},
               {"p", nullptr, "d", connection, &len},
               {"p", "s", nullptr, connection, &len},
               {"p", "s", "d", nullptr, &len},
               {"p", "s", "d", connection, nullptr}};
  for (const Case& c : cases) {
    EXPECT_EQ(DM_CreateSQLTable(c.product, "x", c.server, c.database, "drv", c.conn, c.conn_len),
              QOR_ERR_ILLEGAL_PARAMETERS);
  }
  EXPECT_TRUE(recorded().empty());
}

TEST_F(TablesTest, StringsBeyondTheWorkingLimitsAreRefusedWithoutRunning) {
  const std::string at_limit(4095, 'x');
  const std::string over(4096, 'x');
  const std::string half(2040, 'x');
  struct Case {
    const char* what;
    std::string product, extra, server, database, driver;
  } cases[] = {
      {"product", over, "", "s", "d", "v"},
      {"extra", "p", over, "s", "d", "v"},
      {"server", "p", "", over, "d", "v"},
      {"database", "p", "", "s", over, "v"},
      {"command line", half, half, "s", "d", "v"},
      {"connection string", "p", "", "s", "d", at_limit},
  };
  std::vector<char> big(8192, 'u');
  int big_len = static_cast<int>(big.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DM_CreateSQLTable(c.product.c_str(), c.extra.c_str(), c.server.c_str(),
                                c.database.c_str(), c.driver.c_str(), big.data(), &big_len),
              -1);
    EXPECT_TRUE(recorded().empty());
    EXPECT_EQ(big[0], 'u');
  }
}

TEST(OracleTable, IsAnEntryPointOnly) { EXPECT_EQ(DM_CreateOracleTable(), -1); }

class TablesLog : public test::StoreTest {};

TEST_F(TablesLog, IllegalParametersAreLoggedUnderTheSecondModule) {
  enable_log();
  int len = 10;
  EXPECT_EQ(DM_CreateSQLTable(nullptr, nullptr, "s", "d", nullptr, nullptr, &len),
            QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_TRUE(logged("Illegal parameters!", "QOR_configL2"));
}

}  // namespace
}  // namespace qor::install
