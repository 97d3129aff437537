// Tests of the settings hive: reading a hand-edited REGEDIT4 file, rewrites
// that keep every line they do not change (checked against golden files),
// the missing and unreadable file, bad input, concurrent writers in two
// processes, a hive reached through a symbolic link, and a write whose new
// text is in place but not durable.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/common.h"
#include "platform/env.h"
#include "platform/hive_list.h"
#include "platform/testing.h"
#include "tests/support/fixture.h"

namespace qor {
namespace {

namespace hive = env::hive;
using test::read_file;
using test::write_file;

// Most tests write under this key. The text expected after a first write shows it spelled
// SOFTWARE\VantorSoft\QOR below HKEY_LOCAL_MACHINE.
constexpr std::string_view kQor = hive::kProductKey;

// Fixtures are compared byte for byte and deliberately mix line ends, so an editor or checkout
// that normalises them breaks the golden tests.
std::string fixture(const std::string& name) {
  return read_file(std::string(QOR_TEST_FIXTURES) + "/" + name);
}

// Folds a refused read into a marker text, so one table column can expect either outcome. A stored
// empty string still comes back as "" and stays distinct from a value that is absent or not a
// string.
std::string string_or(std::string_view key, std::string_view name,
                      std::string_view none = "<none>") {
  std::string out;
  return hive::read_string(key, name, out) ? out : std::string(none);
}

// A replace by rename gives the path a new inode, so an unchanged number shows that no rewrite
// took place. Gives 0 if the path cannot be examined.
ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Keeps the permission, set-id and sticky bits and drops the file type. A failed stat gives 0,
// which matches none of the modes expected here.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A test starts with no file at hive_path(); those that need content write it first, and the
// missing-file test relies on its absence.
class HiveTest : public test::IsolatedTest {};

// ---------------------------------------------------------------------------
// Reading a hand-edited file.

// A rename whose directory sync fails leaves the new text in place: the
// write does not count (it may not survive a crash), and the message says
// just that, never that the hive could not be written. Any other failure
// says that it could not.
TEST_F(HiveTest, ATextInPlaceWhoseSyncFailedSaysOnlyItsDurabilityFailed) {
  ASSERT_TRUE(hive::write_string(kQor, "Name", "old"));
  struct Case {
    long fsync;  // which fsync of the write fails: 1 the new file's, 2 its directory's
    const char* value_after;
    const char* says;
  } cases[] = {
      {2, "new", "is in place, but its directory could not be synced"},
      {1, "old", "cannot write the settings hive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fsync);
    // Puts "old" back, since the first case leaves "new" in place. Without this the second case
    // would write the value already stored, which leaves the file alone, so no fsync would run and
    // none could fail.
    ASSERT_TRUE(hive::write_string(kQor, "Name", "old"));
    // Only calls named fsync are counted here, so the number picks a stage of the write whatever
    // other system calls surround it. It is armed after the reset above so that the reset does not
    // use up the count.
    env::testing::fail_syscall_at(c.fsync, EIO, "fsync");
    EXPECT_FALSE(hive::write_string(kQor, "Name", "new"));
    env::testing::fail_syscall_at(0, 0);
    EXPECT_EQ(string_or(kQor, "Name"), c.value_after);
    int exit = 0;
    // The reason is asked for after a successful read of the hive, so the failure recorded by the
    // write has to outlast that read.
    const std::string why = cli::hive_write_failure(exit);
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
    EXPECT_NE(why.find("Input/output error"), std::string::npos) << why;
  }
}

TEST_F(HiveTest, ReadsStringsFromHandEditedFile) {
  write_file(hive_path(), fixture("mixed.reg"));
  // Reads do not convert between types: Count is a well-formed dword, yet asking for it as a
  // string gives nothing. Keys and names are matched without regard to case.
  struct Case {
    std::string_view key, name, want;
  } cases[] = {
      {kQor, "ConfigDir", "/etc/qor"},
      {"software\\vantorsoft\\qor\\", "CONFIGDIR", "/etc/qor"},  // case, trailing backslash
      {kQor, "Path", "C:\\Program Files\\QOR"},                  // LF-only line, escapes
      {kQor, "Quote", "say \"hi\""},
      {kQor, "Na\"me", "odd name"},  // escape in the name
      {kQor, "Empty", ""},
      {hive::kWindowsKey, "ProgramFilesDir", "/opt"},  // header in lower case with a backslash
      // Not strings, not understood, or not ours:
      {kQor, "Count", "<none>"},
      {kQor, "Blob", "<none>"},
      {kQor, "Trailing", "<none>"},
      {kQor, "Unterminated=", "<none>"},
      {kQor, "UserOnly", "<none>"},  // only under HKEY_CURRENT_USER
      {"SOFTWARE\\Gone", "Ghost", "<none>"},
      {kQor, "Missing", "<none>"},
      {"SOFTWARE\\Nowhere", "ConfigDir", "<none>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(string_or(c.key, c.name), c.want) << c.key << " / " << c.name;
}

TEST_F(HiveTest, ReadsDwordsOnlyWhenWellFormed) {
  write_file(hive_path(), fixture("mixed.reg"));
  std::uint32_t n = 0;
  EXPECT_TRUE(hive::read_dword(kQor, "count", n));
  EXPECT_EQ(n, 10u);
  // A refusal covers a malformed number, a value of another type and a name that is not there; the
  // caller gets the same false for each.
  for (std::string_view name : {"Bad", "BadHex", "ConfigDir", "Blob", "Missing"})
    EXPECT_FALSE(hive::read_dword(kQor, name, n)) << name;
}

TEST_F(HiveTest, KeyExistsForEveryOwnSectionEvenEmpty) {
  write_file(hive_path(), fixture("mixed.reg"));
  EXPECT_TRUE(hive::key_exists(kQor));
  // Existence follows the same key rules as reads: case is ignored and one trailing backslash is
  // dropped.
  EXPECT_TRUE(hive::key_exists("software\\EMPTY\\"));
  EXPECT_TRUE(hive::key_exists(hive::kWindowsKey));
  EXPECT_FALSE(hive::key_exists("SOFTWARE"));  // a parent without its own section
  EXPECT_FALSE(hive::key_exists("SOFTWARE\\Gone"));
  EXPECT_FALSE(hive::key_exists(""));
}

TEST_F(HiveTest, ListsUnderstoodValuesInFileOrderKeepingFirstCase) {
  write_file(hive_path(), fixture("mixed.reg"));
  std::vector<hive::Entry> got;
  ASSERT_TRUE(hive::list(got));
  const std::string qor = "SOFTWARE\\VantorSoft\\QOR";
  // An entry's key is spelled as in the file's header, not as in the constant used to look it up,
  // hence the lower case here.
  const std::string win = "software\\microsoft\\windows\\currentversion";
  std::vector<std::string> want = {
      qor + "|ConfigDir|/etc/qor",      qor + "|Path|C:\\Program Files\\QOR",
      qor + "|Quote|say \"hi\"",        qor + "|Na\"me|odd name",
      qor + "|Count|dword:0000000A=10", qor + "|Empty|",
      win + "|ProgramFilesDir|/opt",
  };
  std::vector<std::string> seen;
  // Flattens each entry to key|name|text, plus the number for a dword, so Count becomes
  // dword:0000000A=10. One comparison then checks order, spelling and type, and also that values
  // not understood, such as Blob, are left out.
  for (const auto& e : got)
    seen.push_back(e.key + "|" + e.name + "|" + e.text +
                   (e.is_dword ? "=" + std::to_string(e.number) : ""));
  EXPECT_EQ(seen, want);
}

TEST_F(HiveTest, LastOfRepeatedValuesCountsAndIsTheOneChanged) {
  // The two headers differ only in case and so form one key, as "v" and "V" form one name. The
  // later section therefore decides both values.
  const std::string text =
      "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"first\"\n\"x\"=\"1\"\n\n"
      "[HKEY_LOCAL_MACHINE\\a]\n\"V\"=\"second\"\n\"x\"=hex:00\n";
  write_file(hive_path(), text);
  EXPECT_EQ(string_or("A", "v"), "second");
  EXPECT_EQ(string_or("A", "x"), "<none>");  // shadowed by a value not understood
  std::vector<hive::Entry> got;
  ASSERT_TRUE(hive::list(got));
  // Of four value lines only one is listed: the first "v" is overridden, and the last "x" is hex,
  // which hides the earlier "1" instead of falling back to it.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].key, "a");
  EXPECT_EQ(got[0].text, "second");

  ASSERT_TRUE(hive::write_string("A", "v", "third"));
  // Only the later line changes. It keeps its own spelling "V" and gets a CRLF end, while the
  // neighbouring lines keep their bare LF.
  EXPECT_EQ(read_file(hive_path()),
            "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"first\"\n\"x\"=\"1\"\n\n"
            "[HKEY_LOCAL_MACHINE\\a]\n\"V\"=\"third\"\r\n\"x\"=hex:00\n");
}

// ---------------------------------------------------------------------------
// Rewrites: one change, every other byte kept.

TEST_F(HiveTest, RewritesMatchGoldenFiles) {
  struct Case {
    const char* golden;
    // A plain function pointer is enough because the lambdas capture nothing; a case that needs a
    // local variable would not convert to it.
    bool (*change)();
  } cases[] = {
      // A changed value replaces its own line, keeping the name's first case.
      {"set_existing.golden",
       [] { return hive::write_string("software\\vantorsoft\\QOR", "CONFIGDIR", "/srv/qor"); }},
      // A new value goes after the key's last value, here one wrapped over two lines.
      {"add_after_wrapped.golden",
       [] { return hive::write_string(hive::kWindowsKey, "CommonFilesDir", "/opt/common"); }},
      // Into a key that has no values yet: right after its header.
      {"add_to_empty_key.golden",
       [] { return hive::write_string("SOFTWARE\\Empty\\", "A\\B", "x\"y"); }},
      // A new key: a new section at the end, dword in lower-case hex.
      {"add_key.golden",
       [] { return hive::write_dword("SOFTWARE\\VantorSoft\\QOR\\Sub", "Level", 0xABCDEF01u); }},
      // Setting a value that was not understood replaces all its lines.
      {"replace_wrapped.golden", [] { return hive::write_dword(kQor, "Blob", 7); }},
  };
  for (const auto& c : cases) {
    // Starts each case from the same text, as each golden file holds the result of one change
    // alone.
    write_file(hive_path(), fixture("mixed.reg"));
    ASSERT_TRUE(c.change()) << c.golden;
    EXPECT_EQ(read_file(hive_path()), fixture(c.golden)) << c.golden;
  }
}

TEST_F(HiveTest, ChangedValueReadsBackAndOthersStay) {
  write_file(hive_path(), fixture("mixed.reg"));
  // Bad cannot be read as a dword, but its line still carries the name, so the write takes over
  // that line.
  ASSERT_TRUE(hive::write_dword(kQor, "Bad", 0xffffffffu));  // malformed dword replaced
  ASSERT_TRUE(hive::write_string(hive::kWindowsKey, "ProgramFilesDir", "/usr/local"));
  std::uint32_t n = 0;
  EXPECT_TRUE(hive::read_dword(kQor, "Bad", n));
  EXPECT_EQ(n, 0xffffffffu);
  EXPECT_EQ(string_or(hive::kWindowsKey, "ProgramFilesDir"), "/usr/local");
  EXPECT_EQ(string_or(kQor, "Path"), "C:\\Program Files\\QOR");
  EXPECT_TRUE(hive::read_dword(kQor, "Count", n));
  EXPECT_EQ(n, 10u);
}

TEST_F(HiveTest, WritingTheStoredValueLeavesTheFileAlone) {
  write_file(hive_path(), fixture("mixed.reg"));
  // Comparing text alone could not tell an untouched file from one replaced by identical bytes, so
  // the inode is compared as well.
  const ino_t before = inode_of(hive_path());
  // Values are compared by meaning, not by line text: the file has COUNT as Count and its digits
  // as 0000000A, where the writer would put 0000000a, and still nothing is rewritten.
  EXPECT_TRUE(hive::write_dword(kQor, "COUNT", 10));
  EXPECT_TRUE(hive::write_string(kQor, "ConfigDir", "/etc/qor"));
  EXPECT_EQ(inode_of(hive_path()), before);
  EXPECT_EQ(read_file(hive_path()), fixture("mixed.reg"));
}

TEST_F(HiveTest, StringsRoundTripThroughEscapes) {
  const std::string texts[] = {"",
                               "a\\b",
                               "\"",
                               "\\\"\\",
                               "tab\there",
                               "end\\",
                               "8-bit \xe9\xff",
                               "[HKEY_LOCAL_MACHINE\\X]",
                               "=\"=\""};
  for (const auto& t : texts) {
    // The text also goes into the name, so names are escaped too. The leading V keeps the name
    // from being empty, which a write refuses.
    ASSERT_TRUE(hive::write_string(kQor, "V" + t, t)) << t;
    EXPECT_EQ(string_or(kQor, "V" + t), t);
  }
  // One of the texts looks like a section header; inside quotes it must stay data and open no key.
  EXPECT_FALSE(hive::key_exists("X"));
  for (std::uint32_t n : {0u, 1u, 0x7fffffffu, 0xffffffffu}) {
    ASSERT_TRUE(hive::write_dword(kQor, "N", n));
    // The start value is none of the numbers written, so a read that reports success without
    // setting it would be noticed.
    std::uint32_t got = 1234;
    ASSERT_TRUE(hive::read_dword(kQor, "N", got));
    EXPECT_EQ(got, n);
  }
}

TEST_F(HiveTest, LastLineWithoutLineEndGetsOneBeforeAdditions) {
  write_file(hive_path(), "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\A]\n\"x\"=\"1\"");
  ASSERT_TRUE(hive::write_string("A", "y", "2"));
  ASSERT_TRUE(hive::write_string("B", "z", "3"));
  // The line for "x" gets its missing end first, or "y" would run on in the same line. The new
  // section is set off by a blank line, and the old LF ends stay.
  EXPECT_EQ(read_file(hive_path()),
            "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\A]\n\"x\"=\"1\"\r\n\"y\"=\"2\"\r\n"
            "\r\n[HKEY_LOCAL_MACHINE\\B]\r\n\"z\"=\"3\"\r\n");
}

// ---------------------------------------------------------------------------
// Missing, unreadable and foreign files; bad input.

TEST_F(HiveTest, MissingFileIsEmptyHiveAndFirstWriteCreatesIt) {
  // Starts with one blank entry, so finding the vector empty afterwards shows that list discards
  // what the caller had in it.
  std::vector<hive::Entry> got{{}};
  EXPECT_TRUE(hive::list(got));
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(string_or(kQor, "ConfigDir"), "<none>");
  EXPECT_FALSE(hive::key_exists(kQor));
  EXPECT_FALSE(test::exists(hive_path()));  // reads create nothing

  ASSERT_TRUE(hive::write_string(kQor, "ConfigDir", "/etc/qor"));
  ASSERT_TRUE(hive::write_string(hive::kWindowsKey, "ProgramFilesDir", "/opt"));
  EXPECT_EQ(read_file(hive_path()),
            "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\VantorSoft\\QOR]\r\n"
            "\"ConfigDir\"=\"/etc/qor\"\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion]\r\n"
            "\"ProgramFilesDir\"=\"/opt\"\r\n");
  // A new hive gets 0644 less the umask: 022 leaves 0644, and 077 leaves 0600.
  EXPECT_EQ(
      mode_of(hive_path()) & 0777, 0644u & ~[] {
        // The umask can only be read by setting it, so it is set to 0 and put back at once. It
        // belongs to the whole process, so no other thread may create files in between.
        mode_t m = ::umask(0);
        ::umask(m);
        return static_cast<unsigned>(m);
      }());
}

TEST_F(HiveTest, EmptyFileIsEmptyHive) {
  write_file(hive_path(), "");
  std::vector<hive::Entry> got;
  EXPECT_TRUE(hive::list(got));
  EXPECT_FALSE(hive::key_exists(kQor));
  // A file of no bytes lacks the REGEDIT4 line but is not refused as foreign; the first write
  // supplies that line.
  ASSERT_TRUE(hive::write_dword(kQor, "ProductInfoChanged", 1));
  EXPECT_EQ(read_file(hive_path()),
            "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\VantorSoft\\QOR]\r\n"
            "\"ProductInfoChanged\"=dword:00000001\r\n");
}

TEST_F(HiveTest, WriteIntoMissingDirectoryFailsAndCreatesNothing) {
  test::ScopedEnv reg("QOR_REGISTRY", dir_ / "no/such/registry.reg");
  EXPECT_FALSE(hive::write_string(kQor, "ConfigDir", "/etc/qor"));
  // Checks the topmost missing directory, so creating even a part of the path would be caught.
  EXPECT_FALSE(test::exists(dir_ / "no"));
}

TEST_F(HiveTest, FileThatIsNotAHiveIsNeitherReadNorOverwritten) {
  // The section and value below the first line are well formed, so a reader that skipped the
  // foreign line would find "1". The missing REGEDIT4 line must rule out the whole file.
  const std::string not_hive =
      "root:x:0:0:root:/root:/bin/bash\n[HKEY_LOCAL_MACHINE\\A]\n\"x\"=\"1\"\n";
  write_file(hive_path(), not_hive);
  EXPECT_EQ(string_or("A", "x"), "<none>");
  std::vector<hive::Entry> got;
  EXPECT_FALSE(hive::list(got));
  EXPECT_FALSE(hive::write_string("A", "x", "2"));
  EXPECT_EQ(read_file(hive_path()), not_hive);
}

TEST_F(HiveTest, UnreadableHiveCountsAsMissingForReadsAndFailsWrites) {
  // A directory stands in the way even for root, whom permission bits would not stop.
  ASSERT_TRUE(test::make_dir(hive_path()));  // a directory where the file should be
  EXPECT_EQ(string_or(kQor, "ConfigDir"), "<none>");
  EXPECT_FALSE(hive::key_exists(kQor));
  std::vector<hive::Entry> got;
  // Only list tells this state from a missing hive, for which it returns true with no entries;
  // single reads and key_exists answer alike in both.
  EXPECT_FALSE(hive::list(got));
  EXPECT_FALSE(hive::write_string(kQor, "ConfigDir", "/etc/qor"));
  EXPECT_EQ(env::kind_of(hive_path()), env::Kind::directory);
}

TEST_F(HiveTest, RefusesInputThatWouldBreakTheFile) {
  write_file(hive_path(), fixture("mixed.reg"));
  struct Case {
    // The name with a NUL is given its length of 3, as a view made from the bare literal would end
    // at "V", a valid name.
    std::string_view key, name, text;
  } cases[] = {
      {kQor, "V", "a\r\n[HKEY_LOCAL_MACHINE\\Evil]\r\n\"x\"=\"y\""},  // line break in the text
      {kQor, "V", "a\nb"},
      {kQor, "V\nW", "x"},
      {kQor, std::string_view("V\0W", 3), "x"},
      {kQor, "", "x"},
      {"", "V", "x"},
      {"\\", "V", "x"},
      {"\\SOFTWARE", "V", "x"},
      {"SOFTWARE\\\\X", "V", "x"},
      {"SOFT\nWARE", "V", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(hive::write_string(c.key, c.name, c.text)) << c.key << " / " << c.name;
    // Rows with the text "x" are refused for their key or name, so a dword must be refused too. In
    // the other rows only the text is bad, and a dword write there would succeed and change the
    // file.
    if (c.text == "x") {
      EXPECT_FALSE(hive::write_dword(c.key, c.name, 1)) << c.key << " / " << c.name;
    }
  }
  EXPECT_EQ(read_file(hive_path()), fixture("mixed.reg"));
  EXPECT_FALSE(hive::key_exists("Evil"));
}

// ---------------------------------------------------------------------------
// Several writers, links, modes, leftovers.

TEST_F(HiveTest, TwoProcessesWritingAtOnceKeepEveryValue) {
  constexpr int kEach = 200;
  // Each process uses its own letter, so no name is written twice, as in c7 with "value c7". If a
  // writer read the hive before the other's replace and wrote after it, the other's value would be
  // lost.
  auto write_all = [](char who) {
    for (int i = 0; i < kEach; ++i) {
      const std::string n = std::string(1, who) + std::to_string(i);
      if (!hive::write_string(kQor, n, "value " + n)) return false;
    }
    return true;
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit skips the destructors and exit handlers inherited from the test process, so the child
  // cannot clean up what the parent still uses.
  if (child == 0) ::_exit(write_all('c') ? 0 : 1);
  const bool parent_ok = write_all('p');
  int status = 0;
  // The child is collected before the parent's own result is asserted, so a failed write here does
  // not leave it running.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(parent_ok);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::vector<hive::Entry> got;
  ASSERT_TRUE(hive::list(got));
  EXPECT_EQ(got.size(), 2u * kEach);
  for (char who : {'c', 'p'})
    for (int i = 0; i < kEach; ++i) {
      const std::string n = std::string(1, who) + std::to_string(i);
      EXPECT_EQ(string_or(kQor, n), "value " + n);
    }
}

TEST_F(HiveTest, SymlinkedHiveIsReplacedThroughItsTargetKeepingMode) {
  const std::string real_dir = dir_ / "real";
  ASSERT_TRUE(test::make_dir(real_dir));
  const std::string target = real_dir + "/registry.reg";
  // 0640 differs from the 0644 a new hive starts from, so a mode that was not carried over would
  // show.
  write_file(target, fixture("mixed.reg"), 0640);
  ASSERT_EQ(::symlink(target.c_str(), hive_path().c_str()), 0);

  ASSERT_TRUE(hive::write_string(kQor, "ConfigDir", "/srv/qor"));
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and could not tell whether the link had
  // been replaced by a file.
  ASSERT_EQ(::lstat(hive_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(mode_of(target), 0640u);
  EXPECT_EQ(read_file(target), fixture("set_existing.golden"));
}

TEST_F(HiveTest, WriteKeepsModeAndRemovesLeftoverTemporaries) {
  write_file(hive_path(), fixture("mixed.reg"), 0600);
  // The name follows the pattern of the replace's temporaries: a dot, the hive's file name,
  // ".tmp-" and hex digits. It has to fit this hive's name to count as its leftover.
  const std::string leftover = dir_ / ".registry.reg.tmp-0123456789abcdef";
  write_file(leftover, "half a hive");
  ASSERT_TRUE(hive::write_string(kQor, "ConfigDir", "/srv/qor"));
  EXPECT_EQ(mode_of(hive_path()), 0600u);
  EXPECT_FALSE(test::exists(leftover));
}

}  // namespace
}  // namespace qor
