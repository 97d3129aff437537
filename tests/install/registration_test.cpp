// The product registration list "A;B;": how entries are found, what
// register and unregister do to it, its limits, and that installers that
// register at the same moment all stay registered.
#include <memory>
#include <string>
#include <vector>

#include "QOR_api.h"
#include "install/registration.h"
#include "tests/install/store_fixture.h"
#include "tests/support/child_process.h"

namespace qor::install {
namespace {

TEST(RegistrationScan, FindsWholeEntriesOnly) {
  const struct {
    const char* list;
    const char* product;
    long at;  // -1: not found
  } cases[] = {
      {"", "A", -1},    {"A;", "A", 0},   {"A;B;C;", "B", 2}, {"A;B;C;", "C", 4},
      {"AB;", "A", -1}, {"BA;", "A", -1}, {"A;B", "B", -1},  // text after the last ";"
      {"a;A;", "A", 2}, {"A;A;", "A", 0}, {";A;", "A", 1},    {"A B;", "A", -1},
  };
  for (const auto& c : cases) {
    const auto at = find_registered(c.list, c.product);
    EXPECT_EQ(at ? static_cast<long>(*at) : -1L, c.at) << c.list << " / " << c.product;
  }
}

}  // namespace
}  // namespace qor::install

namespace qor::install {
namespace {

class Registration : public test::StoreTest {
 protected:
  [[nodiscard]] static std::string list() {
    return value_of("ProductRegistered").value_or("<none>");
  }
};

TEST_F(Registration, RegisterAddsOnceAndCounts) {
  EXPECT_EQ(QOR_CfgProductNo(), 0);  // no key yet
  EXPECT_EQ(QOR_CfgRegister("A"), 0);
  EXPECT_EQ(QOR_CfgRegister("B"), 0);
  EXPECT_EQ(QOR_CfgRegister("A"), 0);  // already there: nothing written
  EXPECT_EQ(list(), "A;B;");
  EXPECT_EQ(QOR_CfgProductNo(), 2);
}

TEST_F(Registration, UnregisterRemovesTheFirstMatchAndKeepsTheOrder) {
  put("ProductRegistered", "A;B;C;B;");
  EXPECT_EQ(QOR_CfgUnregister("B"), 0);
  EXPECT_EQ(list(), "A;C;B;");
  EXPECT_EQ(QOR_CfgUnregister("X"), QOR_ERR_UNREGISTER);
  EXPECT_EQ(list(), "A;C;B;");
}

TEST_F(Registration, TextAfterTheLastSeparatorIsNoEntry) {
  put("ProductRegistered", "A;B");
  EXPECT_EQ(QOR_CfgProductNo(), 1);
  EXPECT_EQ(QOR_CfgUnregister("B"), QOR_ERR_UNREGISTER);
  EXPECT_EQ(QOR_CfgRegister("B"), 0);  // appended to the list as read
  EXPECT_EQ(list(), "A;BB;");
}

TEST_F(Registration, IllegalNames) {
  for (const char* name : {static_cast<const char*>(nullptr), ""}) {
    EXPECT_EQ(QOR_CfgRegister(name), QOR_ERR_ILLEGAL_PARAMETERS);
    EXPECT_EQ(QOR_CfgUnregister(name), QOR_ERR_ILLEGAL_PARAMETERS);
  }
  EXPECT_EQ(list(), "<none>");
}

TEST_F(Registration, IllegalNamesAreLoggedUnderTheStoreModule) {
  enable_log();
  EXPECT_EQ(QOR_CfgRegister(""), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_TRUE(logged("Illegal parameters", "QOR_config"));
}

TEST_F(Registration, AnAbsentListIsLoggedAsItsReadLogsIt) {
  enable_log();
  // The first register finds no list, as the read of an absent value does.
  EXPECT_EQ(QOR_CfgRegister("prodA"), 0);
  EXPECT_TRUE(logged("getConfigData error!:ProductRegistered", "QOR_config"));
}

TEST_F(Registration, AListThatWouldPassItsLimitIsRefused) {
  const std::string filled(1020, 'x');  // "xxx...;" is 1021 characters
  put("ProductRegistered", filled + ";");
  EXPECT_EQ(QOR_CfgRegister("abc"), QOR_ERR_REGISTER);  // 1025 characters
  EXPECT_EQ(QOR_CfgRegister("a"), 0);                   // exactly 1023
  EXPECT_EQ(list(), filled + ";a;");
  EXPECT_EQ(QOR_CfgRegister("b"), QOR_ERR_REGISTER);
  EXPECT_EQ(QOR_CfgRegister(std::string(2000, 'y').c_str()), QOR_ERR_REGISTER);
  EXPECT_EQ(list(), filled + ";a;");
}

TEST_F(Registration, AnUnreadableListIsNeverOverwritten) {
  // 1024 characters: a store value, but more than the list's buffer holds.
  const std::string too_long = std::string(1023, 'x') + ";";
  put("ProductRegistered", too_long);
  EXPECT_EQ(QOR_CfgRegister("A"), QOR_ERR_REGISTER);
  EXPECT_EQ(QOR_CfgUnregister("x"), QOR_ERR_UNREGISTER);
  EXPECT_EQ(QOR_CfgProductNo(), 0);
  EXPECT_EQ(value_of("ProductRegistered").value_or(""), too_long);

  // A store file that does not load (a name twice): register fails and
  // leaves the file as it was.
  const std::string broken = "ProductRegistered=A;\r\nProductRegistered=B;\r\n";
  test::write_file(store_file(), broken);
  EXPECT_EQ(QOR_CfgRegister("C"), QOR_ERR_REGISTER);
  EXPECT_EQ(QOR_CfgUnregister("A"), QOR_ERR_UNREGISTER);
  EXPECT_EQ(test::read_file(store_file()), broken);
}

TEST_F(Registration, UnregisterWithoutAStoreCreatesNone) {
  EXPECT_EQ(QOR_CfgUnregister("A"), QOR_ERR_UNREGISTER);
  EXPECT_FALSE(test::exists(store_file()));
  EXPECT_EQ(QOR_CfgProductNo(), 0);
}

TEST_F(Registration, InstallersRegisteringAtOnceAllStay) {
  constexpr int kInstallers = 12;
  std::vector<std::unique_ptr<test::ChildProcess>> installers;
  for (int i = 0; i < kInstallers; ++i)
    installers.push_back(std::make_unique<test::ChildProcess>(
        QORCFG_BINARY, std::vector<std::string>{"register", "P" + std::to_string(i)}));
  for (auto& p : installers) EXPECT_EQ(p->wait(), 0) << p->err();
  EXPECT_EQ(QOR_CfgProductNo(), kInstallers);
  for (int i = 0; i < kInstallers; ++i) {
    const std::string name = "P" + std::to_string(i);
    EXPECT_TRUE(find_registered(list(), name)) << name;
  }
}

}  // namespace
}  // namespace qor::install
