// The qorcfg list commands end to end: each edits one store value through
// its codec, credentials come from standard input, and listing shows them
// sealed unless asked otherwise.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "QOR_api.h"
#include "tests/codecs/codec_fixture.h"

namespace qor::test {
namespace {

class CodecCommands : public CodecTest {
 protected:
  struct Result {
    int rc;
    std::string out, err;
  };

  // Runs qorcfg with `args` (shell words) and `input` on standard input.
  Result qorcfg(const std::string& args, const std::string& input = "") {
    ToolRun r = run_tool(words(args), input);
    return {r.exit_code, r.out, r.err};
  }

  static std::string stored(const char* name) {
    char value[1025] = {};
    unsigned short len = sizeof value;
    const int rc = QOR_getCfgData(name, value, &len);
    return rc == 0 ? value : "<" + std::to_string(rc) + ">";
  }
};

TEST_F(CodecCommands, AddressLists) {
  EXPECT_EQ(qorcfg("addr add Relays mail1 25").rc, 0);
  EXPECT_EQ(qorcfg("addr add Relays mail2 587").rc, 0);
  EXPECT_EQ(qorcfg("addr add Relays mail1 25").rc, 0);  // already there: unchanged
  EXPECT_EQ(stored("Relays"), "mail1:25|mail2:587");
  EXPECT_EQ(qorcfg("addr list Relays").out, "mail1\t25\nmail2\t587\n");

  const Result absent = qorcfg("addr remove Relays mail1 250");
  EXPECT_EQ(absent.rc, 1);
  EXPECT_NE(absent.err.find("QOR_ERR_ITEM_NOT_FOUND (-2100)"), std::string::npos) << absent.err;
  EXPECT_EQ(qorcfg("addr remove Relays mail1 25").rc, 0);
  EXPECT_EQ(stored("Relays"), "mail2:587");

  EXPECT_NE(qorcfg("addr add Relays mail3 70000").rc, 0);
  EXPECT_EQ(qorcfg("addr add Relays 'a|b' 1").rc, 2);
  EXPECT_EQ(stored("Relays"), "mail2:587");
  // A list that is not there yet is empty.
  const Result missing = qorcfg("addr list Nothing");
  EXPECT_EQ(missing.rc, 0) << missing.err;
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(qorcfg("addr list Nothing --json").out, "[]\n");
}

TEST_F(CodecCommands, ProxyListsReadCredentialsFromStandardInput) {
  EXPECT_EQ(qorcfg("proxy add Proxies proxy1 8080 0").rc, 0);
  EXPECT_EQ(qorcfg("proxy add Proxies proxy2 3128 '~' --credentials", "abc\n12345\n").rc, 0);
  EXPECT_EQ(stored("Proxies"), std::string("proxy1:8080&|proxy2:3128#") + kSealedAbc + "~");
  EXPECT_EQ(qorcfg("proxy list Proxies").out, "proxy1\t8080\t&\nproxy2\t3128\t~\t(sealed)\n");
  EXPECT_EQ(qorcfg("proxy list Proxies --show-password").out,
            "proxy1\t8080\t&\nproxy2\t3128\t~\tabc\t12345\n");
  // Replacing keeps the element's place.
  EXPECT_EQ(qorcfg("proxy add Proxies proxy1 8080 2 --credentials", "\n\n").rc, 0);
  EXPECT_EQ(stored("Proxies"),
            std::string("proxy1:8080#") + kSealedEmpty + "*|proxy2:3128#" + kSealedAbc + "~");
  EXPECT_EQ(qorcfg("proxy remove Proxies proxy1 8080").rc, 0);
  EXPECT_NE(qorcfg("proxy add Proxies proxy3 1 5").rc, 0);  // not a type
  EXPECT_EQ(qorcfg("proxy add Proxies proxy3 1 0 --credentials", "only-an-id").rc, 2);
  EXPECT_EQ(stored("Proxies"), std::string("proxy2:3128#") + kSealedAbc + "~");
}

TEST_F(CodecCommands, OutboundProxies) {
  EXPECT_EQ(qorcfg("outproxy add Out gw 3128 7", "abc\n12345\n").rc, 0);
  EXPECT_EQ(stored("Out"), std::string("\tgw 3128 7 ") + kSealedAbc);
  EXPECT_EQ(qorcfg("outproxy list Out").out, "gw\t3128\t7\t(sealed)\n");
  EXPECT_EQ(qorcfg("outproxy list Out --show-password").out, "gw\t3128\t7\tabc\t12345\n");
  EXPECT_EQ(qorcfg("outproxy remove Out gw 3128").rc, 0);
  EXPECT_EQ(stored("Out"), "");
}

TEST_F(CodecCommands, ProductsAndPublicKeys) {
  EXPECT_EQ(qorcfg("product add prodA 1.0 'C:\\prodA'").rc, 0);
  EXPECT_EQ(qorcfg("product add prodB 2.0 opt/b").rc, 0);
  EXPECT_EQ(qorcfg("product add prodA 1.1 opt/a").rc, 0);
  EXPECT_EQ(stored("ProductInfo"), "\tprodA;CM;1.1;CM;opt/a\tprodB;CM;2.0;CM;opt/b");
  EXPECT_EQ(qorcfg("product list").out, "prodA\t1.1\topt/a\nprodB\t2.0\topt/b\n");
  EXPECT_EQ(qorcfg("product remove prodA").rc, 0);
  EXPECT_EQ(qorcfg("product remove prodA").rc, 1);
  EXPECT_EQ(stored("ProductInfo"), "\tprodB;CM;2.0;CM;opt/b");

  EXPECT_EQ(qorcfg("pubkey add Keys srv1 k1 AAAA").rc, 0);
  EXPECT_EQ(qorcfg("pubkey add Keys srv1 k10 BBBB").rc, 0);
  EXPECT_EQ(qorcfg("pubkey list Keys").out, "srv1\tk1\tAAAA\nsrv1\tk10\tBBBB\n");
  EXPECT_EQ(qorcfg("pubkey remove Keys srv1 k1").rc, 0);
  EXPECT_EQ(stored("Keys"), "\tsrv1;CM;k10;CM;BBBB");
  EXPECT_EQ(qorcfg("pubkey add Keys '' k1 AAAA").rc, 2);
}

}  // namespace
}  // namespace qor::test
