// The shared list steps: counting, indexing, whole-element key lookup,
// add-or-replace, removal, the field scans and the 1023-character limit.
#include "codecs/list.h"

#include <gtest/gtest.h>

#include <string>

namespace qor::codec {
namespace {

bool ends_here(std::string_view after) noexcept { return after.empty(); }
bool ends_at_sep(std::string_view after) noexcept { return after.starts_with(kFieldSep); }

std::string elem(std::string_view list, std::optional<Span> s) {
  return s ? std::string(text_of(list, *s)) : std::string("<none>");
}

TEST(ListCount, BarAndTab) {
  EXPECT_EQ(count(Shape::bar, ""), 0);
  EXPECT_EQ(count(Shape::bar, "a:1"), 1);
  EXPECT_EQ(count(Shape::bar, "a:1|b:2|"), 3);
  EXPECT_EQ(count(Shape::tab, ""), 0);
  EXPECT_EQ(count(Shape::tab, "\tx"), 1);
  EXPECT_EQ(count(Shape::tab, "\tx\ty"), 2);
}

TEST(ListNth, FindsElementsAndStopsPastTheEnd) {
  constexpr std::string_view bar = "a:1|b:2|c:3";
  EXPECT_EQ(elem(bar, nth(Shape::bar, bar, 1)), "a:1");
  EXPECT_EQ(elem(bar, nth(Shape::bar, bar, 3)), "c:3");
  EXPECT_EQ(elem(bar, nth(Shape::bar, bar, 4)), "<none>");
  EXPECT_EQ(elem(bar, nth(Shape::bar, bar, 0)), "<none>");
  constexpr std::string_view tab = "\tA;CM;1\tB;CM;2";
  EXPECT_EQ(elem(tab, nth(Shape::tab, tab, 1)), "\tA;CM;1");
  EXPECT_EQ(elem(tab, nth(Shape::tab, tab, 2)), "\tB;CM;2");
  EXPECT_EQ(elem(tab, nth(Shape::tab, tab, 3)), "<none>");
  EXPECT_EQ(elem("", nth(Shape::tab, "", 1)), "<none>");
}

TEST(ListFind, MatchesWholeElementsOnly) {
  struct Case {
    std::string_view list, key, found;
  };
  const Case cases[] = {
      {"mail1:250", "mail1:25", "<none>"},             // key is a prefix of an element
      {"xmail1:25", "mail1:25", "<none>"},             // key is a suffix of an element
      {"xmail1:25|mail1:25", "mail1:25", "mail1:25"},  // the second element is the match
      {"mail1:250|mail1:25|z:1", "mail1:25", "mail1:25"},
      {"a|b", "a|b", "<none>"},  // a key never spans elements
      {"", "a:1", "<none>"},
  };
  for (const Case& c : cases) {
    const auto at = find(Shape::bar, c.list, c.key, ends_here);
    EXPECT_EQ(elem(c.list, at), c.found) << c.list << " / " << c.key;
    if (at) {
      EXPECT_EQ(c.list.substr(at->begin, c.key.size()), c.key);
    }
  }
  // In a tab list the key starts at its record's own tab.
  constexpr std::string_view tab = "\tbA;CM;x;CM;1\tA;CM;y;CM;2";
  EXPECT_EQ(elem(tab, find(Shape::tab, tab, "\tA;CM;y", ends_at_sep)), "\tA;CM;y;CM;2");
  EXPECT_EQ(elem(tab, find(Shape::tab, tab, "\tA;CM;x", ends_at_sep)), "<none>");
  EXPECT_EQ(elem(tab, find(Shape::tab, tab, "\tbA;CM;x\tA", ends_at_sep)), "<none>");
}

TEST(ListPutRemove, KeepPlaceAppendAndCut) {
  struct Case {
    Shape shape;
    std::string_view list, key, element, put_result, remove_result;
  };
  const Case cases[] = {
      {Shape::bar, "", "a:1", "a:1", "a:1", "<none>"},
      {Shape::bar, "a:1", "a:1", "a:1", "a:1", ""},
      {Shape::bar, "a:1|b:2|c:3", "b:2", "b:2", "a:1|b:2|c:3", "a:1|c:3"},
      {Shape::bar, "a:1|b:2", "b:2", "b:2", "a:1|b:2", "a:1"},
      {Shape::bar, "a:1|b:2", "a:1", "a:1", "a:1|b:2", "b:2"},
      {Shape::bar, "a:1|b:2", "c:3", "c:3", "a:1|b:2|c:3", "<none>"},
      {Shape::tab, "\tA;CM;1\tB;CM;2", "\tA;CM;", "\tA;CM;9", "\tA;CM;9\tB;CM;2", "\tB;CM;2"},
      {Shape::tab, "\tA;CM;1\tB;CM;2", "\tB;CM;", "\tB;CM;9", "\tA;CM;1\tB;CM;9", "\tA;CM;1"},
      {Shape::tab, "\tA;CM;1", "\tC;CM;", "\tC;CM;3", "\tA;CM;1\tC;CM;3", "<none>"},
  };
  auto any = [](std::string_view) noexcept { return true; };
  for (const Case& c : cases) {
    Text out;
    ASSERT_TRUE(put(c.shape, c.list, c.key, any, c.element, out));
    EXPECT_EQ(out.view(), c.put_result) << c.list;
    const auto at = find(c.shape, c.list, c.key, any);
    if (!at) {
      EXPECT_EQ(c.remove_result, "<none>") << c.list;
      continue;
    }
    Text cut;
    ASSERT_TRUE(remove(c.shape, c.list, *at, cut));
    EXPECT_EQ(cut.view(), c.remove_result) << c.list;
  }
}

TEST(ListSplit, TwoAndThreeFields) {
  auto show = [](const Fields& f) {
    std::string s;
    for (const auto& x : f) s += (x ? "[" + std::string(*x) + "]" : std::string("-"));
    return s;
  };
  EXPECT_EQ(show(split_two("abc")), "[abc]--");
  EXPECT_EQ(show(split_two("a;CM;b")), "[a][b]-");
  EXPECT_EQ(show(split_two("a;CM;b\tc;CM;d")), "[a][b]-");
  EXPECT_EQ(show(split_two("a;CM;b;CM;c")), "[a][b;CM;c]-");
  EXPECT_EQ(show(split_three("a;CM;b;CM;c")), "[a][b][c]");
  EXPECT_EQ(show(split_three("a;CM;b;CM;c\td")), "[a][b][c]");
  EXPECT_EQ(show(split_three("a;CM;;CM;")), "[a][][]");
  EXPECT_EQ(show(split_three("abc")), "[abc]--");
  EXPECT_EQ(show(split_three("a;CM;b")), "[a][b]-");
  // The separators are looked for past the record's end, as stored lists are read.
  EXPECT_EQ(show(split_three("A\tB;CM;x;CM;y")), "[A\tB][x][y]");
  EXPECT_EQ(show(split_three("A;CM;x\tB;CM;y;CM;z")), "[A][x\tB][y;CM;z]");
}

TEST(ListSplit, SeparableFields) {
  for (std::string_view f : {"", "abc", "a;", "a;C", ";", "CM;", "a;CMx", "M;"})
    EXPECT_TRUE(separable(f)) << f;
  for (std::string_view f : {";CM;", "a;CM;b", "a;CM", ";CM"}) EXPECT_FALSE(separable(f)) << f;
}

TEST(ListText, HoldsAtMost1023Characters) {
  Text t;
  EXPECT_TRUE(t.add(std::string(1022, 'x')).add('y').ok());
  EXPECT_EQ(t.view().size(), 1023u);
  EXPECT_FALSE(t.add('z').ok());
  EXPECT_EQ(t.view().size(), 1023u);
  Text n;
  EXPECT_EQ(n.add_decimal(65535).view(), "65535");
}

TEST(ListOutputs, AllOrNothing) {
  char a[1024] = "A";
  char b[1024] = "B";
  const std::string big(1024, 'x');
  EXPECT_FALSE(write_outputs({{a, "new"}, {b, big}}));
  EXPECT_STREQ(a, "A");
  EXPECT_STREQ(b, "B");
  EXPECT_TRUE(write_outputs({{a, "new"}, {b, std::nullopt}}));
  EXPECT_STREQ(a, "new");
  EXPECT_STREQ(b, "B");
  EXPECT_TRUE(write_outputs({{a, std::string(1023, 'y')}}));
  EXPECT_EQ(std::string(a).size(), 1023u);
}

TEST(ListNumber, DecimalKeptTo16Bits) {
  EXPECT_EQ(leading_number("25"), 25);
  EXPECT_EQ(leading_number("587|x"), 587);
  EXPECT_EQ(leading_number("65536"), 0);
  EXPECT_EQ(leading_number("65561"), 25);
  EXPECT_EQ(leading_number("x1"), 0);
  EXPECT_EQ(leading_number(""), 0);
}

}  // namespace
}  // namespace qor::codec
