// The codecs that carry sealed credentials (proxy lists, outbound proxies,
// private keys), checked against the sealing vectors of the example key
// material, and the error log records of every codec family.
#include <gtest/gtest.h>

#include <string>

#include "CM_api.h"
#include "MR_api.h"
#include "tests/codecs/buffers.h"
#include "tests/codecs/codec_fixture.h"

namespace qor::test {
namespace {

using Strings = std::vector<std::string>;
const std::string kIllegal = "Illegal parameters!, [QOR_configL2(";
const std::string kEncrypt = "CM_encryptIDPW(), [QOR_configL2(";
const std::string kDecrypt = "CM_decryptIDPW(), [QOR_configL2(";
const std::string kFormat = "Error format! No '&' '~' or'*', [QOR_configL2(";

class Sealed : public CodecTest {};

TEST_F(Sealed, ExampleVectors) {
  Buf out;
  ASSERT_EQ(CM_encryptIDPW("abc", "12345", out, 1024), 0);
  EXPECT_EQ(out.str(), kSealedAbc);
  ASSERT_EQ(CM_encryptIDPW("", "", out, 1024), 0);
  EXPECT_EQ(out.str(), kSealedEmpty);
}

TEST_F(Sealed, ProxyAddBuildsElementsAndKeepsTheirPlace) {
  const std::string abc = kSealedAbc;
  struct Case {
    std::string list;
    const char* host;
    unsigned short port, type;
    const char *id, *password;
    std::string expected;
  };
  const Case cases[] = {
      {"", "proxy1", 8080, 0, nullptr, nullptr, "proxy1:8080&"},
      {"", "proxy1", 8080, 1, "abc", "12345", "proxy1:8080#" + abc + "~"},
      {"a:1&", "p", 2, 2, "", "", std::string("a:1&|p:2#") + kSealedEmpty + "*"},
      {"a:1&|p:1#" + abc + "~|b:2*", "p", 1, 0, nullptr, nullptr, "a:1&|p:1&|b:2*"},
      {"a:1&|p:1~|b:2*", "p", 1, 2, "abc", "12345", "a:1&|p:1#" + abc + "*|b:2*"},
      // Whole elements only: "p:10" is not "p:1", "xp:1" is not "p:1".
      {"p:10&", "p", 1, 0, nullptr, nullptr, "p:10&|p:1&"},
      {"xp:1&", "p", 1, 1, nullptr, nullptr, "xp:1&|p:1~"},
  };
  for (const Case& c : cases) {
    Buf list(c.list);
    EXPECT_EQ(MR_addProxyToProxyHost(c.host, c.port, c.type, c.id, c.password, list), 0) << c.list;
    EXPECT_EQ(list.str(), c.expected) << c.list;
  }
  EXPECT_EQ(log_lines(), Strings{});
}

TEST_F(Sealed, ProxyAddRefusals) {
  Buf list("a:1&");
  EXPECT_EQ(MR_addProxyToProxyHost("p", 1, 3, nullptr, nullptr, list), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(MR_addProxyToProxyHost("p", 1, 0, "abc", nullptr, list), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(MR_addProxyToProxyHost("p", 1, 0, nullptr, "pw", list), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(MR_addProxyToProxyHost(nullptr, 1, 0, nullptr, nullptr, list),
            QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(MR_addProxyToProxyHost("p", 1, 0, nullptr, nullptr, nullptr),
            QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(MR_addProxyToProxyHost("p|q", 1, 0, nullptr, nullptr, list),
            QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(MR_addProxyToProxyHost("a:1&z", 5, 0, nullptr, nullptr, list),
            QOR_ERR_ILLEGAL_PARAMETERS);
  // An ID of 256 characters cannot be sealed.
  EXPECT_EQ(MR_addProxyToProxyHost("p", 1, 0, std::string(256, 'i').c_str(), "", list), -1);
  // Nothing past 1023 characters: "|p:1#" + 32 digits + "&" is 38 characters.
  auto list_of = [](std::size_t length) { return std::string(length - 3, 'a') + ":1&"; };
  list.set(list_of(1023 - 38 + 1));
  EXPECT_EQ(MR_addProxyToProxyHost("p", 1, 0, "abc", "12345", list), -1);
  EXPECT_EQ(list.str(), list_of(1023 - 38 + 1));
  list.set(list_of(1023 - 38));
  EXPECT_EQ(MR_addProxyToProxyHost("p", 1, 0, "abc", "12345", list), 0);
  EXPECT_EQ(list.str().size(), 1023u);
  EXPECT_EQ(log_lines(), (Strings{kIllegal, kIllegal, kIllegal, kIllegal, kIllegal, kIllegal,
                                  kIllegal, kEncrypt}));
}

TEST_F(Sealed, ProxyRemove) {
  struct Case {
    const char *list, *host;
    unsigned short port;
    int rc;
    const char* expected;
  };
  const Case cases[] = {
      {"p:1&", "p", 1, 0, ""},
      {"p:1#aceca98d7513df6d&|q:2~", "p", 1, 0, "q:2~"},
      {"q:2~|p:1*", "p", 1, 0, "q:2~"},
      {"xp:1&|p:1&", "p", 1, 0, "xp:1&"},
      {"p:10&", "p", 1, -2100, "p:10&"},
      {"p:1", "p", 1, -2100, "p:1"},  // an element without its type is no proxy
  };
  for (const Case& c : cases) {
    Buf list(c.list);
    EXPECT_EQ(MR_removeProxyFromProxyHost(c.host, c.port, list), c.rc) << c.list;
    EXPECT_EQ(list.str(), c.expected) << c.list;
  }
  EXPECT_EQ(MR_queryProxyNo("a:1&|b:2~"), 2);
  EXPECT_EQ(MR_queryProxyNo(""), 0);
  EXPECT_EQ(MR_queryProxyNo(nullptr), QOR_ERR_ILLEGAL_PARAMETERS);
}

TEST_F(Sealed, ProxyQuery) {
  const std::string abc = kSealedAbc;
  std::string upper = abc;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    unsigned short index;
    std::string list;
    int rc;
    const char* host;
    unsigned short port, type;
    const char *id, *password;
    std::string logged;
  };
  const char* u = "<untouched>";
  const Case cases[] = {
      {1, "proxy1:8080&", 0, "proxy1", 8080, 0, u, u, ""},
      {2, "a:1&|proxy2:3128#" + abc + "~", 0, "proxy2", 3128, 1, "abc", "12345", ""},
      {1, "p:1#" + upper + "*", 0, "p", 1, 2, "abc", "12345", ""},
      {1, std::string("p:1#") + kSealedEmpty + "&", 0, "p", 1, 0, "", "", ""},
      // The type is looked for past the element's end, as stored lists are read.
      {1, "a:1|b:2~", 0, "a", 1, 1, u, u, ""},
      {1, "p:1", -1, u, 7, 7, u, u, kFormat},
      {1, "p:0&", -2100, u, 7, 7, u, u, ""},
      {1, "p&", -2100, u, 7, 7, u, u, ""},
      {3, "a:1&|b:2&", -2100, u, 7, 7, u, u, ""},
      {1, "p:1#0123&", -1, u, 7, 7, u, u, kDecrypt},
      {1, "p:1#" + abc.substr(0, 16) + "&", -1, u, 7, 7, u, u, kDecrypt},
      {0, "p:1&", -2008, u, 7, 7, u, u, kIllegal},
  };
  for (const Case& c : cases) {
    Buf host, id, password;
    unsigned short port = 7, type = 7;
    const auto before = log_lines().size();
    EXPECT_EQ(MR_queryProxy(c.index, host, &port, &type, id, password, c.list.c_str()), c.rc)
        << c.list;
    EXPECT_EQ(host.str(), c.host) << c.list;
    EXPECT_EQ(port, c.port) << c.list;
    EXPECT_EQ(type, c.type) << c.list;
    EXPECT_EQ(id.str(), c.id) << c.list;
    EXPECT_EQ(password.str(), c.password) << c.list;
    const auto lines = log_lines();
    EXPECT_EQ(lines.size(), before + (c.logged.empty() ? 0 : 1)) << c.list;
    if (!c.logged.empty() && !lines.empty()) {
      EXPECT_EQ(lines.back(), c.logged) << c.list;
    }
  }
}

TEST_F(Sealed, OutProxyAddReplaceRemove) {
  const std::string abc = kSealedAbc;
  Buf list("");
  ASSERT_EQ(MR_addOutProxy("gw", 3128, 7, "abc", "12345", list), 0);
  EXPECT_EQ(list.str(), "\tgw 3128 7 " + abc);
  ASSERT_EQ(MR_addOutProxy("gw2", 80, 0, "", "", list), 0);
  ASSERT_EQ(MR_addOutProxy("gw", 3128, 9, "", "", list), 0);
  EXPECT_EQ(list.str(), std::string("\tgw 3128 9 ") + kSealedEmpty + "\tgw2 80 0 " + kSealedEmpty);
  EXPECT_EQ(MR_queryOutProxyNo(list), 2);

  // Whole keys only: "gw 31280" is not "gw 3128".
  list.set("\tgw 31280 1 " + abc);
  ASSERT_EQ(MR_addOutProxy("gw", 3128, 2, "abc", "12345", list), 0);
  EXPECT_EQ(list.str(), "\tgw 31280 1 " + abc + "\tgw 3128 2 " + abc);
  EXPECT_EQ(MR_removeOutProxy("gw", 3128, list), 0);
  EXPECT_EQ(list.str(), "\tgw 31280 1 " + abc);
  EXPECT_EQ(MR_removeOutProxy("gw", 3128, list), QOR_ERR_ITEM_NOT_FOUND);
  EXPECT_EQ(MR_removeOutProxy("gw", 31280, list), 0);
  EXPECT_EQ(list.str(), "");

  list.set("\ta 1 1 x");
  for (const char* host : {"g w", "g\tw", ""})
    EXPECT_EQ(MR_addOutProxy(host, 1, 1, "abc", "12345", list), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(MR_addOutProxy("gw", 1, 1, nullptr, "12345", list), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(MR_addOutProxy("gw", 1, 1, "abc", nullptr, list), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(MR_addOutProxy("gw", 1, 1, std::string(300, 'p').c_str(), "", list), -1);
  EXPECT_EQ(MR_addOutProxy(std::string(1000, 'h').c_str(), 1, 1, "abc", "12345", list), -1);
  EXPECT_EQ(list.str(), "\ta 1 1 x");
  EXPECT_EQ(MR_removeOutProxy(nullptr, 1, list), QOR_ERR_ILLEGAL_PARAMETERS);
}

TEST_F(Sealed, OutProxyQueryAndFind) {
  const std::string abc = kSealedAbc;
  const char* u = "<untouched>";
  struct Case {
    unsigned short index;
    std::string list;
    int rc;
    const char* host;
    unsigned short port, second;
    const char *id, *password;
  };
  const Case cases[] = {
      {1, "\tgw 3128 7 " + abc, 0, "gw", 3128, 7, "abc", "12345"},
      {2, "\ta 1 1 " + abc + "\tb 2 65535 " + abc, 0, "b", 2, 65535, "abc", "12345"},
      {1, "\tgw 70000 -1 " + abc, 0, "gw", 4464, 65535, "abc", "12345"},  // 16-bit numbers
      {1, "\tgw 3128 7", -1, u, 9, 9, u, u},
      {1, "\tgw x 7 " + abc, -1, u, 9, 9, u, u},
      {1, "\tgw 3128 7 0123", -1, u, 9, 9, u, u},
      {2, "\tgw 3128 7 " + abc, -2100, u, 9, 9, u, u},
      {0, "\tgw 3128 7 " + abc, -2008, u, 9, 9, u, u},
  };
  for (const Case& c : cases) {
    Buf host, id, password;
    unsigned short port = 9, second = 9;
    EXPECT_EQ(MR_queryOutProxy(c.index, host, &port, &second, id, password, c.list.c_str()), c.rc)
        << c.list;
    EXPECT_EQ(host.str(), c.host) << c.list;
    EXPECT_EQ(port, c.port) << c.list;
    EXPECT_EQ(second, c.second) << c.list;
    EXPECT_EQ(id.str(), c.id) << c.list;
    EXPECT_EQ(password.str(), c.password) << c.list;
  }
  EXPECT_EQ(log_lines(), (Strings{kDecrypt, kIllegal}));

  const std::string list = "\tgw 31280 1 " + abc + "\tgw 3128 2 " + abc;
  Buf id, password;
  unsigned short second = 9;
  EXPECT_EQ(MR_findOutProxy("gw", 3128, &second, id, password, list.c_str()), 0);
  EXPECT_EQ(second, 2);
  EXPECT_EQ(id.str() + "/" + password.str(), "abc/12345");
  Buf id2, password2;
  EXPECT_EQ(MR_findOutProxy("gw", 312, &second, id2, password2, list.c_str()),
            QOR_ERR_ITEM_NOT_FOUND);
  EXPECT_EQ(MR_findOutProxy("gw", 3128, nullptr, id2, password2, list.c_str()),
            QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_TRUE(id2.untouched() && password2.untouched());
}

TEST_F(Sealed, PrivateKeys) {
  Buf sealed;
  ASSERT_EQ(CM_encryptIDPW("nonesenseID", "KEYTEXT", sealed, 1024), 0);
  for (auto compose : {MR_composeE2EPrivateKey, MR_composeSSLPrivateKey}) {
    Buf out;
    ASSERT_EQ(compose("srv1", "KEYTEXT", out), 0);
    EXPECT_EQ(out.str(), "srv1;CM;" + sealed.str());
  }
  for (auto decompose : {MR_decomposeE2EPrivateKey, MR_decomposeSSLPrivateKey}) {
    Buf name, key;
    ASSERT_EQ(decompose(name, key, ("srv1;CM;" + sealed.str()).c_str()), 0);
    EXPECT_EQ(name.str() + "/" + key.str(), "srv1/KEYTEXT");
    // Readers ignore the sealed ID: the "abc"/"12345" vector gives the key "12345".
    ASSERT_EQ(decompose(name, key, (std::string("n;CM;") + kSealedAbc + "\tmore").c_str()), 0);
    EXPECT_EQ(name.str() + "/" + key.str(), "n/12345");
    Buf n2, k2;
    EXPECT_EQ(decompose(n2, k2, "srv1"), -1);  // no sealed text
    EXPECT_EQ(decompose(n2, k2, "srv1;CM;0123"), -1);
    EXPECT_EQ(decompose(n2, nullptr, "srv1;CM;0123"), QOR_ERR_ILLEGAL_PARAMETERS);
    EXPECT_TRUE(n2.untouched() && k2.untouched());
  }
  Buf out;
  EXPECT_EQ(MR_composeE2EPrivateKey("srv1", std::string(256, 'k').c_str(), out), -1);
  EXPECT_EQ(MR_composeE2EPrivateKey(std::string(1000, 'n').c_str(), "KEY", out), -1);
  EXPECT_EQ(MR_composeSSLPrivateKey(nullptr, "KEY", out), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_TRUE(out.untouched());
  EXPECT_EQ(log_lines(), (Strings{kDecrypt, kDecrypt, kIllegal, kDecrypt, kDecrypt, kIllegal,
                                  kEncrypt, kIllegal}));
}

class SealedWithoutKeys : public CodecTest {
 protected:
  SealedWithoutKeys() { setup(false); }
};

TEST_F(SealedWithoutKeys, SealingFailuresChangeNothing) {
  Buf list("a:1&");
  EXPECT_EQ(MR_addProxyToProxyHost("p", 1, 0, "abc", "12345", list), -1);
  EXPECT_EQ(MR_addOutProxy("p", 1, 0, "abc", "12345", list), -1);
  EXPECT_EQ(list.str(), "a:1&");
  EXPECT_EQ(MR_addProxyToProxyHost("p", 1, 0, nullptr, nullptr, list), 0);
  EXPECT_EQ(list.str(), "a:1&|p:1&");
  Buf out;
  EXPECT_EQ(MR_composeE2EPrivateKey("n", "k", out), -1);
  EXPECT_TRUE(out.untouched());
  EXPECT_EQ(log_lines(), (Strings{kEncrypt, kEncrypt, kEncrypt}));
}

// Every family logs its parameter errors under the codecs' source name and
// nothing for an item that is not there.
TEST_F(Sealed, ParameterErrorsAreLoggedAndMissingItemsAreNot) {
  Buf a, b, c;
  unsigned short n = 0;
  EXPECT_EQ(MR_composeHostID(nullptr, nullptr, nullptr, a), -2008);
  EXPECT_EQ(MR_queryAddr(0, a, &n, "x:1"), -2008);
  EXPECT_EQ(MR_composeOutboundPath(nullptr, nullptr, a), -2008);
  EXPECT_EQ(MR_decomposeArticulationPoint(a, b, ""), -2008);
  EXPECT_EQ(MR_addE2EPublicKey("", "b", "c", a), -2008);
  EXPECT_EQ(CM_queryProduct(0, a, b, c, "\tA"), -2008);
  EXPECT_EQ(CM_queryProductNo(nullptr), -2008);
  EXPECT_EQ(log_lines(), Strings(7, kIllegal));
  a.set("x:1");
  EXPECT_EQ(MR_removeAddrFromHost("y", 1, a), -2100);
  EXPECT_EQ(CM_findProduct("A", b, c, "\tB;CM;1;CM;2"), -2100);
  EXPECT_EQ(MR_queryE2EPublicKey(2, a, b, c, "\tA;CM;1;CM;2"), -2100);
  EXPECT_EQ(log_lines().size(), 7u);
}

}  // namespace
}  // namespace qor::test
