// The product information list and the two-field values.
#include <gtest/gtest.h>

#include <string>

#include "CM_api.h"
#include "tests/codecs/buffers.h"

namespace qor::test {
namespace {

TEST(QORInfo, ComposeAndDecompose) {
  Buf out;
  EXPECT_EQ(CM_composeQORInfo("a", "b", out), 0);
  EXPECT_EQ(out.str(), "a;CM;b");
  EXPECT_EQ(CM_composeQORInfo("", "", out), 0);
  EXPECT_EQ(out.str(), ";CM;");
  out.set(kSentinel);
  EXPECT_EQ(CM_composeQORInfo(std::string(1020, 'a').c_str(), "b", out), -1);
  EXPECT_TRUE(out.untouched());
  EXPECT_EQ(CM_composeQORInfo(nullptr, "b", out), QOR_ERR_ILLEGAL_PARAMETERS);

  struct Case {
    const char *value, *first, *second;
  };
  const Case cases[] = {
      {"a;CM;b", "a", "b"}, {"abc", "abc", "<untouched>"},  {"a;CM;b\tc", "a", "b"},
      {";CM;", "", ""},     {"a;CM;b;CM;c", "a", "b;CM;c"},
  };
  for (const Case& c : cases) {
    Buf first, second;
    EXPECT_EQ(CM_decomposeQORInfo(first, second, c.value), 0) << c.value;
    EXPECT_EQ(first.str(), c.first) << c.value;
    EXPECT_EQ(second.str(), c.second) << c.value;
  }
  Buf a;
  EXPECT_EQ(CM_decomposeQORInfo(a, nullptr, "x"), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(CM_decomposeQORInfo(a, a, nullptr), QOR_ERR_ILLEGAL_PARAMETERS);
}

TEST(ProductList, AddReplacesInPlaceOrAppends) {
  struct Case {
    const char *list, *name, *second, *third, *expected;
  };
  const Case cases[] = {
      {"", "prodA", "1.0", "C:\\prodA", "\tprodA;CM;1.0;CM;C:\\prodA"},
      {"\tA;CM;1;CM;a\tB;CM;2;CM;b", "A", "9", "z", "\tA;CM;9;CM;z\tB;CM;2;CM;b"},
      {"\tA;CM;1;CM;a\tB;CM;2;CM;b", "B", "9", "z", "\tA;CM;1;CM;a\tB;CM;9;CM;z"},
      {"\tbA;CM;1;CM;a", "A", "2", "b", "\tbA;CM;1;CM;a\tA;CM;2;CM;b"},  // "A" ends "bA" only
      {"\tA;CM;1;CM;a", "a", "2", "b", "\tA;CM;1;CM;a\ta;CM;2;CM;b"},    // case-sensitive
  };
  for (const Case& c : cases) {
    Buf list(c.list);
    EXPECT_EQ(CM_addProductInfo(c.name, c.second, c.third, list), 0) << c.name;
    EXPECT_EQ(list.str(), c.expected) << c.name;
  }
  // Adding the same name twice keeps one record with the second call's fields.
  Buf list("");
  ASSERT_EQ(CM_addProductInfo("A", "1", "a", list), 0);
  ASSERT_EQ(CM_addProductInfo("B", "2", "b", list), 0);
  ASSERT_EQ(CM_addProductInfo("A", "3", "c", list), 0);
  EXPECT_EQ(list.str(), "\tA;CM;3;CM;c\tB;CM;2;CM;b");
  EXPECT_EQ(CM_queryProductNo(list), 2);
}

TEST(ProductList, AddRefusesTabsMissingArgumentsAndOverlongLists) {
  Buf list("\tA;CM;1;CM;a");
  EXPECT_EQ(CM_addProductInfo("B\tC", "1", "x", list), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(CM_addProductInfo("B", "1\t", "x", list), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(CM_addProductInfo("B", "1", "\tx", list), QOR_ERR_ILLEGAL_PARAMETERS);
  // A name holding ";CM;" would be taken for another product's record.
  // A name holding ";CM;", or ending in ";CM" (whose record "\tx;CM;CM;..." starts with
  // the key of "x"), would be taken for another product's record.
  EXPECT_EQ(CM_addProductInfo("A;CM;1", "2", "b", list), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(CM_addProductInfo("A;CM", "2", "b", list), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(CM_addProductInfo(nullptr, "1", "x", list), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(CM_addProductInfo("B", nullptr, "x", list), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(CM_addProductInfo("B", "1", nullptr, list), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(CM_addProductInfo("B", "1", "x", nullptr), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(list.str(), "\tA;CM;1;CM;a");

  // "\tB;CM;1;CM;" is 11 characters: a third field of 1023 - 12 - 11 fills the buffer.
  const std::string fits(1023 - 12 - 11, 'd');
  EXPECT_EQ(CM_addProductInfo("B", "1", (fits + "d").c_str(), list), -1);
  EXPECT_EQ(list.str(), "\tA;CM;1;CM;a");
  EXPECT_EQ(CM_addProductInfo("B", "1", fits.c_str(), list), 0);
  EXPECT_EQ(list.str().size(), 1023u);
  // Replacing with a longer record that would no longer fit is refused too.
  const std::string before = list.str();
  EXPECT_EQ(CM_addProductInfo("A", "12", "a", list), -1);
  EXPECT_EQ(list.str(), before);
  EXPECT_EQ(CM_addProductInfo("A", "2", "a", list), 0);
}

TEST(ProductList, Remove) {
  struct Case {
    const char *list, *name;
    int rc;
    const char* expected;
  };
  const Case cases[] = {
      {"\tA;CM;1;CM;a", "A", 0, ""},
      {"\tA;CM;1;CM;a\tB;CM;2;CM;b", "A", 0, "\tB;CM;2;CM;b"},
      {"\tA;CM;1;CM;a\tB;CM;2;CM;b", "B", 0, "\tA;CM;1;CM;a"},
      {"\tA;CM;1\tB;CM;2\tC;CM;3", "B", 0, "\tA;CM;1\tC;CM;3"},
      {"\tbA;CM;1;CM;a", "A", -2100, "\tbA;CM;1;CM;a"},
      {"", "A", -2100, ""},
  };
  for (const Case& c : cases) {
    Buf list(c.list);
    EXPECT_EQ(CM_removeProductInfo(c.name, list), c.rc) << c.list;
    EXPECT_EQ(list.str(), c.expected) << c.list;
  }
  Buf list("\tA;CM;1");
  EXPECT_EQ(CM_removeProductInfo(nullptr, list), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(CM_removeProductInfo("A", nullptr), QOR_ERR_ILLEGAL_PARAMETERS);
}

TEST(ProductList, CountQueryAndFind) {
  EXPECT_EQ(CM_queryProductNo(""), 0);
  EXPECT_EQ(CM_queryProductNo("\tx"), 1);
  EXPECT_EQ(CM_queryProductNo(nullptr), QOR_ERR_ILLEGAL_PARAMETERS);

  const char* two = "\tA;CM;1.0;CM;dirA\tB;CM;2.0;CM;dirB";
  struct Case {
    unsigned short index;
    const char* list;
    int rc;
    const char *name, *second, *third;
  };
  const Case cases[] = {
      {1, two, 0, "A", "1.0", "dirA"},
      {2, two, 0, "B", "2.0", "dirB"},
      {3, two, -2100, "<untouched>", "<untouched>", "<untouched>"},
      {0, two, -2008, "<untouched>", "<untouched>", "<untouched>"},
      {1, "\tonly", 0, "only", "<untouched>", "<untouched>"},
      {1, "\tA;CM;x", 0, "A", "x", "<untouched>"},
      // Separators are looked for past the record, as stored lists are read.
      {1, "\tA;CM;x\tB;CM;y;CM;z", 0, "A", "x\tB", "y;CM;z"},
  };
  for (const Case& c : cases) {
    Buf name, second, third;
    EXPECT_EQ(CM_queryProduct(c.index, name, second, third, c.list), c.rc) << c.index;
    EXPECT_EQ(name.str(), c.name);
    EXPECT_EQ(second.str(), c.second);
    EXPECT_EQ(third.str(), c.third);
  }

  Buf second, third;
  EXPECT_EQ(CM_findProduct("B", second, third, two), 0);
  EXPECT_EQ(second.str(), "2.0");
  EXPECT_EQ(third.str(), "dirB");
  Buf s2, t2;
  EXPECT_EQ(CM_findProduct("b", s2, t2, two), QOR_ERR_ITEM_NOT_FOUND);
  EXPECT_EQ(CM_findProduct("A", s2, t2, "\tbA;CM;1;CM;2"), QOR_ERR_ITEM_NOT_FOUND);
  EXPECT_TRUE(s2.untouched() && t2.untouched());
  EXPECT_EQ(CM_findProduct(nullptr, s2, t2, two), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(CM_findProduct("A", s2, t2, nullptr), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(CM_queryProduct(1, nullptr, s2, t2, two), QOR_ERR_ILLEGAL_PARAMETERS);
}

}  // namespace
}  // namespace qor::test
