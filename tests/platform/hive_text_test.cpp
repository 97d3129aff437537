// Tests of the hive's text format on its own, without files: the line spans
// the parser gives, a set of each value of a hand-edited hive that leaves
// every other line byte for byte and reads back, and the edits it refuses.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hive_list.h"
#include "platform/hive_text.h"
#include "tests/support/fixture.h"

namespace qor {
namespace {

std::string fixture(const std::string& name) {
  return test::read_file(std::string(QOR_TEST_FIXTURES) + "/" + name);
}

// The text's lines without the span [first, end).
std::vector<std::string_view> lines_outside(const regedit::Parsed& p, std::size_t first,
                                            std::size_t end) {
  std::vector<std::string_view> out(p.lines.begin(), p.lines.begin() + first);
  out.insert(out.end(), p.lines.begin() + end, p.lines.end());
  return out;
}

TEST(HiveText, ValueSpansCoverWrappedLines) {
  const std::string text = fixture("mixed.reg");
  const regedit::Parsed p = regedit::parse(text);
  ASSERT_TRUE(p.is_hive);
  const regedit::Value* blob = regedit::lookup(p, "SOFTWARE\\VantorSoft\\QOR", "blob");
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(blob->type, regedit::Type::unknown);
  EXPECT_EQ(blob->end - blob->first, 2u);  // "hex:01,02,03,\" and its next line
  EXPECT_EQ(p.lines[blob->first], "\"Blob\"=hex:01,02,03,\\\r\n");
  EXPECT_TRUE(regedit::has_key(p, "software\\empty\\"));
  EXPECT_FALSE(regedit::has_key(p, "SOFTWARE\\Gone"));  // a deletion section is no key
}

// Every string and dword of the fixture's keys set to a new text in turn:
// the value's own lines are the only ones that change, and it reads back.
TEST(HiveText, SettingOneValueKeepsEveryOtherLine) {
  const std::string text = fixture("mixed.reg");
  const regedit::Parsed before = regedit::parse(text);
  std::vector<regedit::Data> data = {regedit::Data::string("new \"text\" with \\"),
                                     regedit::Data::dword(0xdeadbeef)};
  int edited = 0;
  for (const env::hive::Entry& e : regedit::list(before)) {
    const regedit::Value* old = regedit::lookup(before, e.key, e.name);
    ASSERT_NE(old, nullptr) << e.name;
    for (const regedit::Data& d : data) {
      SCOPED_TRACE(e.key + " " + e.name);
      std::string next;
      ASSERT_EQ(regedit::set_value(text, e.key, e.name, d, next), regedit::Edit::changed);
      const regedit::Parsed after = regedit::parse(next);
      const regedit::Value* now = regedit::lookup(after, e.key, e.name);
      ASSERT_NE(now, nullptr);
      EXPECT_EQ(now->type, d.type);
      EXPECT_TRUE(d.type == regedit::Type::string ? now->text == d.text : now->number == d.number);
      EXPECT_EQ(now->name, old->name);  // the spelling first written
      EXPECT_EQ(lines_outside(after, now->first, now->end),
                lines_outside(before, old->first, old->end));
      ++edited;
    }
  }
  EXPECT_GE(edited, 8);  // the fixture's values were all reached, not none
}

TEST(HiveText, ALastLineEndingInABareCrKeepsItsValue) {
  // A hive whose last line ends in CR with no LF: a value added after it, in
  // its section or in a new one, leaves every other value reading as before.
  const std::string head = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\VantorSoft\\QOR]\r\n";
  const std::string texts[] = {
      head + "\"InstallStatus\"=\"302\"\r\n\"ConfigDir\"=\"/etc/qor\"\r",
      head + "\"ConfigDir\"=\"/etc/qor\"\r\n\"Count\"=dword:0000000a\r",
      head + "\"ConfigDir\"=\"/etc/qor\"\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\r",
  };
  struct Set {
    std::string_view key, name;
  };
  const Set sets[] = {{"SOFTWARE\\VantorSoft\\QOR", "Added"},
                      {"SOFTWARE\\Other", "Added"},
                      {"SOFTWARE\\New", "Added"}};
  for (const std::string& text : texts) {
    const std::vector<env::hive::Entry> before = regedit::list(regedit::parse(text));
    ASSERT_FALSE(before.empty());
    for (const Set& set : sets) {
      SCOPED_TRACE(::testing::PrintToString(text) + " + " + std::string(set.key));
      std::string next;
      ASSERT_EQ(regedit::set_value(text, set.key, set.name, regedit::Data::string("x"), next),
                regedit::Edit::changed);
      const regedit::Parsed after = regedit::parse(next);
      for (const env::hive::Entry& e : before) {
        const regedit::Value* v = regedit::lookup(after, e.key, e.name);
        ASSERT_NE(v, nullptr) << e.name << " vanished from " << ::testing::PrintToString(next);
        EXPECT_EQ(v->type == regedit::Type::dword ? std::string(v->dword_text) : v->text, e.text);
      }
      const regedit::Value* added = regedit::lookup(after, set.key, set.name);
      ASSERT_NE(added, nullptr);
      EXPECT_EQ(added->text, "x");
    }
  }
}

TEST(HiveText, AValueAddedAfterCutShortWrappedDataStaysItsOwn) {
  // The section's last value wraps its data ("\" at the end) but a header or
  // the end of the text follows: a line put after it would be taken as more
  // of its data, so the new value goes before it.
  const std::string head = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\VantorSoft\\QOR]\r\n";
  for (const std::string& text :
       {head + "\"Blob\"=hex:01,02,\\\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\r\n",
        head + "\"Blob\"=hex:01,02,\\\r\n", head + "\"Blob\"=hex:01,02,\\"}) {
    SCOPED_TRACE(::testing::PrintToString(text));
    std::string next;
    ASSERT_EQ(regedit::set_value(text, "SOFTWARE\\VantorSoft\\QOR", "Added",
                                 regedit::Data::string("x"), next),
              regedit::Edit::changed);
    const regedit::Parsed after = regedit::parse(next);
    const regedit::Value* added = regedit::lookup(after, "SOFTWARE\\VantorSoft\\QOR", "Added");
    ASSERT_NE(added, nullptr) << ::testing::PrintToString(next);
    EXPECT_EQ(added->text, "x");
    EXPECT_NE(next.find("\"Blob\"=hex:01,02,\\"), std::string::npos);
  }
}

TEST(HiveText, EditsThatAreRefusedOrChangeNothing) {
  const std::string text = fixture("mixed.reg");
  struct Case {
    std::string_view text, key, name;
    regedit::Data data;
    regedit::Edit want;
  };
  const Case cases[] = {
      {text, "SOFTWARE\\VantorSoft\\QOR", "configdir", regedit::Data::string("/etc/qor"),
       regedit::Edit::unchanged},
      {text, "SOFTWARE\\VantorSoft\\QOR", "Count", regedit::Data::dword(10),
       regedit::Edit::unchanged},
      {"REGEDIT5\r\n", "SOFTWARE\\X", "a", regedit::Data::string("b"), regedit::Edit::refused},
      {text, "SOFTWARE\\\\X", "a", regedit::Data::string("b"), regedit::Edit::refused},
      {text, "\\SOFTWARE", "a", regedit::Data::string("b"), regedit::Edit::refused},
      {text, "SOFTWARE\\X", "a\nb", regedit::Data::string("b"), regedit::Edit::refused},
      {text, "SOFTWARE\\X", "", regedit::Data::string("b"), regedit::Edit::refused},
      {text, "SOFTWARE\\X", "a", regedit::Data::string("b\rc"), regedit::Edit::refused},
      {"", "SOFTWARE\\X", "a", regedit::Data::string("b"), regedit::Edit::changed},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(regedit::set_value(c.text, c.key, c.name, c.data, out), c.want)
        << c.key << " " << c.name;
  }
  std::string out;
  ASSERT_EQ(regedit::set_value("", "SOFTWARE\\X\\", "a", regedit::Data::dword(1), out),
            regedit::Edit::changed);
  EXPECT_EQ(out, "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\r\n\"a\"=dword:00000001\r\n");
}

}  // namespace
}  // namespace qor
