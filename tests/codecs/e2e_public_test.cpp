// End-to-end public key lists.
#include <gtest/gtest.h>

#include <string>

#include "MR_api.h"
#include "tests/codecs/buffers.h"

namespace qor::test {
namespace {

TEST(PublicKeys, AddReplaceAndRemoveByTheFirstTwoFields) {
  struct Case {
    const char *list, *f1, *f2;
    const char *after_add, *after_remove;
    int remove_rc;
  };
  const Case cases[] = {
      {"", "s1", "k1", "\ts1;CM;k1;CM;NEW", "", -2100},
      {"\ts1;CM;k1;CM;old\ts2;CM;k2;CM;v", "s1", "k1", "\ts1;CM;k1;CM;NEW\ts2;CM;k2;CM;v",
       "\ts2;CM;k2;CM;v", 0},
      {"\ts1;CM;k1;CM;old", "s1", "k", "\ts1;CM;k1;CM;old\ts1;CM;k;CM;NEW", "\ts1;CM;k1;CM;old",
       -2100},
      // Whole fields only: "k1" is not "k10", and "xs1" is not "s1".
      {"\ts1;CM;k10;CM;v", "s1", "k1", "\ts1;CM;k10;CM;v\ts1;CM;k1;CM;NEW", "\ts1;CM;k10;CM;v",
       -2100},
      {"\txs1;CM;k1;CM;v\ts1;CM;k1;CM;w", "s1", "k1", "\txs1;CM;k1;CM;v\ts1;CM;k1;CM;NEW",
       "\txs1;CM;k1;CM;v", 0},
  };
  for (const Case& c : cases) {
    Buf list(c.list);
    EXPECT_EQ(MR_addE2EPublicKey(c.f1, c.f2, "NEW", list), 0) << c.list;
    EXPECT_EQ(list.str(), c.after_add) << c.list;
    list.set(c.list);
    EXPECT_EQ(MR_removeE2EPublicKey(c.f1, c.f2, list), c.remove_rc) << c.list;
    EXPECT_EQ(list.str(), c.after_remove) << c.list;
  }
}

TEST(PublicKeys, AddRefusesEmptyFieldsTabsAndOverlongLists) {
  // A ";CM;" in the first two fields would make the key of another record:
  // f1 "a;CM;b" with f2 "c" has the key of f1 "a", f2 "b" followed by f3 "c...".
  Buf list("\ta;CM;b;CM;c");
  for (auto [f1, f2, f3] : {std::tuple{"", "b", "c"},
                            {"a", "", "c"},
                            {"a", "b", ""},
                            {"a\t", "b", "c"},
                            {"a", "b\t", "c"},
                            {"a", "b", "c\td"},
                            {"a;CM;b", "c", "d"},
                            {"a", "b;CM;c", "d"}})
    EXPECT_EQ(MR_addE2EPublicKey(f1, f2, f3, list), QOR_ERR_ILLEGAL_PARAMETERS) << f1 << f2 << f3;
  EXPECT_EQ(MR_addE2EPublicKey(nullptr, "b", "c", list), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(MR_addE2EPublicKey("a", "b", "c", nullptr), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(MR_removeE2EPublicKey("a", nullptr, list), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(MR_addE2EPublicKey("x", "y", std::string(1023 - 12 - 11 + 1, 'z').c_str(), list), -1);
  EXPECT_EQ(list.str(), "\ta;CM;b;CM;c");
  EXPECT_EQ(MR_addE2EPublicKey("x", "y", std::string(1023 - 12 - 11, 'z').c_str(), list), 0);
  EXPECT_EQ(list.str().size(), 1023u);
}

TEST(PublicKeys, CountAndQuery) {
  const char* two = "\ts1;CM;k1;CM;AAAA\ts2;CM;k2;CM;BBBB";
  EXPECT_EQ(MR_queryE2EPublicKeyNo(two), 2);
  EXPECT_EQ(MR_queryE2EPublicKeyNo(""), 0);
  EXPECT_EQ(MR_queryE2EPublicKeyNo(nullptr), QOR_ERR_ILLEGAL_PARAMETERS);
  Buf f1, f2, f3;
  EXPECT_EQ(MR_queryE2EPublicKey(2, f1, f2, f3, two), 0);
  EXPECT_EQ(f1.str() + "|" + f2.str() + "|" + f3.str(), "s2|k2|BBBB");
  Buf g1, g2, g3;
  EXPECT_EQ(MR_queryE2EPublicKey(3, g1, g2, g3, two), QOR_ERR_ITEM_NOT_FOUND);
  EXPECT_EQ(MR_queryE2EPublicKey(0, g1, g2, g3, two), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(MR_queryE2EPublicKey(1, g1, nullptr, g3, two), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_TRUE(g1.untouched() && g2.untouched() && g3.untouched());
}

}  // namespace
}  // namespace qor::test
