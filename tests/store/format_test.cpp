// The configuration file's text: how lines are classified and loaded, which
// files fail to load, and the exact bytes a set writes back (golden files in
// fixtures/, one per tricky case).
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "store/cfgfile.h"
#include "tests/support/fixture.h"

namespace qor::store {
namespace {

std::string fixture(const std::string& name) {
  return test::read_file(std::string(QOR_TEST_FIXTURES) + "/" + name);
}

struct LineCase {
  const char* text;
  LineKind kind;
  const char* name;
  const char* value;
};

TEST(ConfigLine, ClassifiesEachKindOfLine) {
  const LineCase cases[] = {
      {"", LineKind::comment, "", ""},
      {"  ", LineKind::comment, "", ""},
      {"  # note = x", LineKind::comment, "", ""},
      {"#a=b", LineKind::comment, "", ""},
      {"word", LineKind::other, "", ""},
      {"\t#x=y", LineKind::entry, "\t#x", "y"},  // tabs are not blanks
      {"key = value ", LineKind::entry, "key ", " value "},
      {"   a=b=c", LineKind::entry, "a", "b=c"},
      {"=empty name", LineKind::entry, "", "empty name"},
      {"k=", LineKind::entry, "k", ""},
      {"k=v\r", LineKind::entry, "k", "v"},        // CR before the LF is dropped
      {"k=v\r\r", LineKind::entry, "k", "v"},      // and a CR then last cuts the line
      {"k=v\r\r\r", LineKind::entry, "k", "v\r"},  // but no further one
      {"k=a\rb", LineKind::entry, "k", "a\rb"},    // a CR inside the line stays
      {"  \r\r", LineKind::comment, "", ""},
  };
  for (const LineCase& c : cases) {
    // With its LF, and as the last line without one: read alike.
    for (const std::string& text : {std::string(c.text) + "\n", std::string(c.text)}) {
      Line line = read_line(text, 0);
      EXPECT_EQ(line.kind, c.kind) << ::testing::PrintToString(text);
      EXPECT_EQ(line.name, c.name) << ::testing::PrintToString(text);
      EXPECT_EQ(line.value, c.value) << ::testing::PrintToString(text);
      EXPECT_EQ(line.next, text.size());
    }
  }
}

TEST(ConfigLine, TrailingTabsAndSpacesAreTrimmedForGets) {
  EXPECT_EQ(trim_trailing_blanks(" value \t "), " value");
  EXPECT_EQ(trim_trailing_blanks(" \t"), "");
  EXPECT_EQ(trim_trailing_blanks("a\rb"), "a\rb");
}

TEST(ConfigTable, LoadsEntriesInFileOrderIgnoringOtherLines) {
  std::string text = fixture("mixed.cfg");
  Table t;
  ASSERT_EQ(t.load(text), Load::ok);
  std::vector<std::string> names;
  for (const auto& e : t.entries()) names.emplace_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"key ", "Key", "a", "\tTabbed"}));
  ASSERT_TRUE(t.find("key ").has_value());
  EXPECT_EQ(t.find("key ")->value, " value ");
  EXPECT_FALSE(t.find("key").has_value());  // names are exact: the trailing blank belongs to it
  EXPECT_EQ(t.find("Key")->value, "upper");
}

TEST(ConfigTable, LoadOutcomes) {
  const std::pair<const char*, Load> cases[] = {
      {"duplicate.cfg", Load::duplicate},     {"name_too_long.cfg", Load::too_long},
      {"value_too_long.cfg", Load::too_long}, {"max_fields.cfg", Load::ok},
      {"long_comment.cfg", Load::ok},         {"lf_only.cfg", Load::ok},
  };
  for (const auto& [file, want] : cases) {
    Table t;
    EXPECT_EQ(t.load(fixture(file)), want) << file;
  }
  Table t;
  EXPECT_EQ(t.load(""), Load::ok);
  EXPECT_TRUE(t.entries().empty());
}

TEST(ConfigTable, LineFeedOnlyFileLoadsLikeCrLf) {
  std::string lf = fixture("lf_only.cfg");
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  Table a, b;
  ASSERT_EQ(a.load(lf), Load::ok);
  ASSERT_EQ(b.load(crlf), Load::ok);
  ASSERT_EQ(a.entries().size(), b.entries().size());
  for (std::size_t i = 0; i < a.entries().size(); ++i) {
    EXPECT_EQ(a.entries()[i].name, b.entries()[i].name);
    EXPECT_EQ(a.entries()[i].value, b.entries()[i].value);
  }
}

TEST(ConfigTable, IndexSurvivesGrowthPastItsFirstSize) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "k" + std::to_string(i) + "=" + std::to_string(i) + "\n";
  Table t;
  ASSERT_EQ(t.load(text), Load::ok);
  for (int i = 0; i < 5000; i += 499) ASSERT_TRUE(t.find("k" + std::to_string(i)).has_value());
  EXPECT_EQ(t.load(text + "k4999=again\n"), Load::duplicate);
}

TEST(ConfigTable, TheFirstFailingLineIsToldWhereverTheNamesGoIntoTheIndex) {
  // Names go into the index some entries after their lines were read, and
  // the index is rebuilt larger when the lines are shorter than planned
  // for. A name repeated close behind its first line or far from it,
  // across a rebuild, on a line read the general way (leading blanks), two
  // names repeated, a line too long just before or just after a repeat:
  // the load tells the first failing line and, for a repeat, its first.
  struct Case {
    const char* what;
    int first, second;    // entry numbers of a name's two lines (-1: none)
    int first2, second2;  // a second repeated name (-1: none)
    int too_long;         // the entry whose value is too long (-1: none)
    bool blank;           // the second line leads with blanks
    Load want;
  };
  const Case cases[] = {
      {"next to it", 3, 4, -1, -1, -1, false, Load::duplicate},
      {"just within the wait", 3, 18, -1, -1, -1, false, Load::duplicate},
      {"just past the wait", 3, 19, -1, -1, -1, false, Load::duplicate},
      {"one further", 3, 20, -1, -1, -1, false, Load::duplicate},
      {"across a rebuild", 2, 2900, -1, -1, -1, false, Load::duplicate},
      {"read the general way", 10, 14, -1, -1, -1, true, Load::duplicate},
      {"two names, the later first", 5, 30, 1, 25, -1, false, Load::duplicate},
      {"a long line after", 5, 9, -1, -1, 12, false, Load::duplicate},
      {"a long line before", 5, 12, -1, -1, 9, false, Load::too_long},
      {"none", -1, -1, -1, -1, -1, false, Load::ok},
  };
  for (const Scanner how : {Scanner::widest, Scanner::baseline})
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      std::string text;
      std::vector<std::size_t> at;  // where each entry's line begins
      for (int i = 0; i < 3000; ++i) {
        at.push_back(text.size());
        std::string name = "n" + std::to_string(i);
        if (i == c.second) name = "n" + std::to_string(c.first);
        if (i == c.second2) name = "n" + std::to_string(c.first2);
        if (i == c.second && c.blank) text += "  ";
        text += name + "=" + (i == c.too_long ? std::string(1100, 'v') : "v") + "\r\n";
      }
      Table t;
      ASSERT_EQ(t.load(text, how), c.want);
      if (c.want == Load::ok) {
        for (int i = 0; i < 3000; i += 7) EXPECT_TRUE(t.find("n" + std::to_string(i))) << i;
        EXPECT_FALSE(t.find("n3000"));
        continue;
      }
      const bool dup = c.want == Load::duplicate;
      const int failing = !dup ? c.too_long : c.second2 >= 0 ? c.second2 : c.second;
      EXPECT_EQ(t.failed_at(), at[static_cast<std::size_t>(failing)]);
      if (dup) {
        EXPECT_EQ(t.first_at(), at[static_cast<std::size_t>(c.second2 >= 0 ? c.first2 : c.first)]);
      }
    }
}

TEST(ConfigTable, LinesReadAlikeWhereverTheScanCutsTheText) {
  // The text is scanned in blocks of 64 bytes: line ends, CRs and "=" on
  // either side of a block's edge, lines longer than a block, and an "=" in
  // the block after a line without one read as anywhere else.
  // Both scanners (the widest the processor has, and the baseline's) read
  // them alike.
  for (const Scanner how : {Scanner::widest, Scanner::baseline})
    for (std::size_t pad = 0; pad < 140; ++pad) {
      SCOPED_TRACE(pad);
      const std::string x(pad, 'x');
      const std::string text = x + "\n" + "k" + x + "=v" + x + "\r\r\n" + "  " + x + "\r\n" + "#" +
                               x + "=no\n" + "e=" + x + "\r";
      Table t;
      ASSERT_EQ(t.load(text, how), Load::ok);
      ASSERT_EQ(t.entries().size(), 2u);
      EXPECT_EQ(t.entries()[0].name, "k" + x);
      EXPECT_EQ(t.entries()[0].value, "v" + x);
      EXPECT_EQ(t.entries()[0].line_begin, pad + 1);
      EXPECT_EQ(t.entries()[1].name, "e");
      EXPECT_EQ(t.entries()[1].value, x);
      EXPECT_EQ(t.entries()[1].line_next, text.size());
      EXPECT_FALSE(t.in_written_form());
      const std::string written = "a=" + x + "\r\n" + x + "\r\r\n" + "b=1\r\n";
      ASSERT_EQ(t.load(written, how), Load::ok);
      EXPECT_TRUE(t.in_written_form());
      EXPECT_EQ(t.find("b")->line_begin, written.size() - 5);
    }
}

TEST(ConfigTable, APieceByPieceLoadMatchesAWholeLoadWhereverThePiecesEnd) {
  // A text read in pieces is loaded after each one: a line cut by a piece's
  // end, a CR LF cut in two, a line longer than the 64 bytes a line is read
  // from at once (its "=" beyond them) and a last line without an LF load
  // as in a single piece; so do the failures, a duplicate and a long value.
  const std::string lng(70, 'n');
  const std::string ok =
      "a=1\r\n  " + lng + "=v\r\n#c=1\r\nb\r\r\n" + lng + "b=" + lng + "\r\nx=OK\r\r\nlast=" + lng;
  const std::string dup = "a=1\r\n" + lng + "=2\r\na=3\r\n" + "v=" + std::string(1100, 'v');
  const std::string too_long = "a=1\r\nv=" + std::string(1100, 'v') + "\r\na=3\r\n";
  for (const Scanner how : {Scanner::widest, Scanner::baseline})
    for (const std::string* text : {&ok, &dup, &too_long}) {
      Table whole;
      const Load want = whole.load(*text);
      for (std::size_t cut = 0; cut <= text->size(); ++cut) {
        SCOPED_TRACE(cut);
        Table t;
        t.load_begin(text->data(), text->size(), how);
        t.load_more(cut);
        t.load_more(cut + (text->size() - cut) / 2);
        ASSERT_EQ(t.load_end(text->size()), want);
        EXPECT_EQ(t.failed_at(), whole.failed_at());
        EXPECT_EQ(t.first_at(), whole.first_at());
        EXPECT_EQ(t.in_written_form(), whole.in_written_form());
        ASSERT_EQ(t.entries().size(), whole.entries().size());
        for (std::size_t i = 0; i < whole.entries().size(); ++i) {
          EXPECT_EQ(t.entries()[i].name.data(), whole.entries()[i].name.data());
          EXPECT_EQ(t.entries()[i].value, whole.entries()[i].value);
          EXPECT_EQ(t.entries()[i].line_next, whole.entries()[i].line_next);
        }
      }
    }
  Table t;
  ASSERT_EQ(t.load(ok), Load::ok);
  EXPECT_EQ(t.entries().size(), 5u);
  EXPECT_EQ(t.find("a")->value, "1");
  EXPECT_EQ(t.find(lng)->value, "v");
  EXPECT_EQ(t.find(lng + "b")->value, lng);
  EXPECT_EQ(t.find("x")->value, "OK");
  EXPECT_EQ(t.find("last")->value, lng);
}

struct Golden {
  const char* input;
  const char* name;
  const char* value;
  const char* golden;
};

TEST(ConfigRewrite, MatchesGoldenFiles) {
  const Golden cases[] = {
      {"mixed.cfg", "a", "new", "mixed.set_a.golden"},
      {"lf_only.cfg", "two", "22", "lf_only.set_two.golden"},
      {"long_comment.cfg", "k", "w", "long_comment.set_k.golden"},
      {"no_final_newline.cfg", "c", "3", "no_final_newline.append_c.golden"},
  };
  for (const Golden& g : cases) {
    std::string text = fixture(g.input);
    Table t;
    ASSERT_EQ(t.load(text), Load::ok) << g.input;
    const std::optional<Table::Entry> e = t.find(g.name);
    std::string out = e ? with_replaced(text, *e, g.value) : with_appended(text, g.name, g.value);
    EXPECT_EQ(out, fixture(g.golden)) << g.input;
  }
}

TEST(ConfigRewrite, AppendKeepsTheOldBytesAndAddsALineEndFirst) {
  EXPECT_EQ(with_appended("a=1\r\n", "b", "2"), "a=1\r\n\r\nb=2\r\n");
  EXPECT_EQ(with_appended("", "b", "2"), "\r\nb=2\r\n");
  EXPECT_EQ(with_appended("a=1", "b", "2"), "a=1\r\nb=2\r\n");
  EXPECT_EQ(with_appended("a=1\r", "b", "2"), "a=1\r\nb=2\r\n");  // its CR LF completed
}

// An append followed by a removal gives back the old bytes; a blank line
// that no append put there stays.
TEST(ConfigRewrite, RemovalTakesTheSeparatorAnAppendAdded) {
  for (const std::string before : {"", "a=1\r\n", "# s\nfirst=1\n", "a=1\r\n\r\n# end\r\n"}) {
    const std::string added = with_appended(before, "n", "v");
    Table t;
    ASSERT_EQ(t.load(added), Load::ok);
    EXPECT_EQ(with_removed(added, *t.find("n")), before) << before;
  }
  struct Case {
    std::string text, name, after;
  } cases[] = {
      // A blank line before an entry that is followed by another line stays.
      {"a=1\r\n\r\nb=2\r\nc=3\r\n", "b", "a=1\r\n\r\nc=3\r\n"},
      // Two appended entries: the first goes with its separator, one blank is left.
      {"a=1\r\n\r\nb=2\r\n\r\nc=3\r\n", "b", "a=1\r\n\r\nc=3\r\n"},
      // A last line without a line end was not written by an append.
      {"a=1\r\n\r\nc=3", "c", "a=1\r\n\r\n"},
      // Nor is an entry after a blank line of LF alone.
      {"a=1\n\nc=3\r\n", "c", "a=1\n\n"},
      {"  b=2\r\nc=3\r\n", "b", "c=3\r\n"},
  };
  for (const Case& c : cases) {
    Table t;
    ASSERT_EQ(t.load(c.text), Load::ok) << c.text;
    EXPECT_EQ(with_removed(c.text, *t.find(c.name)), c.after) << c.text;
  }
}

TEST(ConfigRewrite, NoChangeAltersWhatAnUntouchedLineSays) {
  // Last lines ending in bare CRs, lines already ending in CR CR LF, bare
  // LFs: after an append of a new name and after a change of another entry,
  // every other entry reads as before and lines already ending in CR LF are
  // there byte for byte.
  const std::string texts[] = {
      "a=1\r\nb=2\r",      "a=1\r\nb=2\r\r", "a=1\r\nb=2\r\r\r",     "a=1\nb=2\r\r\n",
      "a=OK\r\r\nb=2\r\n", "a=x\ry\r\nb=2",  "b=2\r\n#c\r\r\na=1\r", "b=2\r\n\r\r\r\na=1\r\n",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    Table before;
    ASSERT_EQ(before.load(text), Load::ok);
    const std::optional<Table::Entry> b = before.find("b");
    ASSERT_TRUE(b.has_value());
    for (const std::string& next :
         {with_appended(text, "n", "new"), with_replaced(text, *b, "3")}) {
      Table after;
      ASSERT_EQ(after.load(next), Load::ok) << ::testing::PrintToString(next);
      for (const Table::Entry e : before.entries()) {
        if (e.name == "b" && next.find("b=3") != std::string::npos) continue;
        const std::optional<Table::Entry> now = after.find(e.name);
        ASSERT_TRUE(now.has_value()) << e.name;
        EXPECT_EQ(now->value, e.value) << e.name << " in " << ::testing::PrintToString(next);
      }
      for (std::size_t pos = 0; pos < text.size();) {
        const Line line = read_line(text, pos);
        const std::string_view raw = std::string_view(text).substr(pos, line.next - pos);
        pos = line.next;
        if (raw.size() >= 2 && raw.substr(raw.size() - 2) == "\r\n" && line.name != "b") {
          EXPECT_NE(next.find(raw), std::string::npos) << ::testing::PrintToString(raw);
        }
      }
    }
  }
}

// The rewrite written the plain way, line by line, as the independent oracle
// for the splice that reuses bytes already in written form.
std::string rewrite_every_line(const std::string& text, const std::string& name,
                               const std::string& value) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    Line line = read_line(text, pos);
    pos = line.next;
    if (line.kind == LineKind::entry && line.name == name) {
      out += name + "=" + value + "\r\n";
      continue;
    }
    // The line's bytes as they are, its end made CR LF.
    std::string raw = text.substr(line.begin, line.next - line.begin);
    if (!raw.empty() && raw.back() == '\n') raw.pop_back();
    if (raw.empty() || raw.back() != '\r') raw += '\r';
    out += raw + "\n";
  }
  return out;
}

TEST(ConfigRewrite, SpliceIsByteIdenticalToTheFullRewrite) {
  std::mt19937 rng(42);
  const char* pieces[] = {"a", "b", "=", " ", "#", "\r", "\n", "\r\n", "\t", "x=y"};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) text += pieces[rng() % std::size(pieces)];
    text += "\ntarget=old";
    if (rng() % 2) text += "\r\n";
    int tail = static_cast<int>(rng() % 20);
    for (int i = 0; i < tail; ++i) text += pieces[rng() % std::size(pieces)];
    Table t;
    if (t.load(text) != Load::ok) continue;
    const std::optional<Table::Entry> e = t.find("target");
    if (!e) continue;
    ASSERT_EQ(with_replaced(text, *e, "new"), rewrite_every_line(text, "target", "new"))
        << "input: " << ::testing::PrintToString(text);
  }
}

// A set's new table, made from the old one, must read exactly as a load of
// the new text: every entry (name, value, line) and every lookup.
TEST(ConfigTable, TableOfAReplacedValueMatchesALoadOfTheNewText) {
  std::mt19937 rng(7);
  const char* lines[] = {"a=1\r\n", "#c\r\n", "\r\n", "  b = 2 \r\n", "other\r\n", "c==\r\n"};
  const char* targets[] = {"target=old\r\n", "   target=\r\n",
                           "target=a much longer old value\r\n"};
  const char* values[] = {"", "x", "old", "a value longer than any before it"};
  for (int round = 0; round < 500; ++round) {
    std::string text;
    const auto piece = [&] { return lines[rng() % std::size(lines)]; };
    for (int i = static_cast<int>(rng() % 6); i > 0; --i) text += piece();
    text += targets[rng() % std::size(targets)];
    for (int i = static_cast<int>(rng() % 6); i > 0; --i) text += piece();
    Table old;
    if (old.load(text) != Load::ok) continue;  // a repeated name
    const std::string_view value = values[rng() % std::size(values)];
    std::string next;
    replace_into(next, text, *old.find("target"), value, old.in_written_form());
    Table made, loaded;
    ASSERT_TRUE(made.load_replaced(old, "target", value.size(), next));
    ASSERT_EQ(loaded.load(next), Load::ok);
    ASSERT_EQ(made.entries().size(), loaded.entries().size());
    for (std::size_t i = 0; i < loaded.entries().size(); ++i) {
      const Table::Entry a = made.entries()[i], b = loaded.entries()[i];
      ASSERT_EQ(a.name, b.name) << next;
      ASSERT_EQ(a.value, b.value) << next;
      ASSERT_EQ(a.line_begin, b.line_begin) << next;
      ASSERT_EQ(a.line_next, b.line_next) << next;
      ASSERT_TRUE(made.find(b.name).has_value()) << b.name;
    }
    EXPECT_TRUE(made.in_written_form());
  }
  // Not in written form (a bare LF), or no such entry: nothing is made.
  Table old, made;
  ASSERT_EQ(old.load("a=1\ntarget=old\r\n"), Load::ok);
  EXPECT_FALSE(made.load_replaced(old, "target", 3, "a=1\r\ntarget=new\r\n"));
  ASSERT_EQ(old.load("a=1\r\n"), Load::ok);
  EXPECT_FALSE(made.load_replaced(old, "target", 3, "a=1\r\ntarget=new\r\n"));
}

}  // namespace
}  // namespace qor::store
