// The manual page and the bash completion against the tool itself: every
// command that `qorcfg --help` lists (and every command of a family) is in
// both, and the completion completes commands, family commands, options and
// the store's entry names.
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/fixture.h"

namespace qor::test {
namespace {

// The page and the completion are read from the source tree, not from an installed copy.
const std::string kSource = QOR_SOURCE_DIR;

// The command names of a help text's "Subcommands:" section.
std::vector<std::string> commands_in_help(const std::string& help) {
  std::vector<std::string> names;
  // A help text without this section gives an empty list. That is the normal case for a command
  // that has no commands of its own.
  const std::size_t at = help.find("Subcommands:\n");
  if (at == std::string::npos) return names;
  // 13 is the length of "Subcommands:\n", so pos starts at the first command's line.
  for (std::size_t pos = at + 13; pos < help.size();) {
    const std::size_t end = help.find('\n', pos);
    const std::string line = help.substr(pos, end - pos);
    // The section ends at the first line not indented by two blanks, an empty line included.
    if (line.rfind("  ", 0) != 0) break;
    // The name runs from column 2 to the next blank: in "  get  ..." that blank is at 5, which
    // gives the 3 characters "get".
    names.push_back(line.substr(2, line.find(' ', 2) - 2));
    pos = end + 1;
  }
  return names;
}

// How a name is written in the manual page's source ("-" as "\-").
std::string in_roff(const std::string& name) {
  std::string out;
  for (char c : name) out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out;
}

// What the completion offers for the words of `line` (the last word being
// completed).
std::string complete(const std::string& line) {
  // The binary's directory goes first on PATH, so that a completion script calling qorcfg gets the
  // tool under test.
  std::string tool_dir = QORCFG_BINARY;
  tool_dir.erase(tool_dir.rfind('/'));
  // Bash itself splits the line into COMP_WORDS, so a line must not contain quotes. "qorcfg ad"
  // completes word 1, "ad". "qorcfg proxy " ends in a blank, so an empty word is added and
  // COMP_CWORD moves from 1 to 2. The offers come back joined by blanks.
  const std::string cmd = "PATH=\"" + tool_dir + ":$PATH\" bash -c 'source \"" + kSource +
                          "/cli/qorcfg.bash\"; COMP_WORDS=(" + line +
                          "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); "
                          "[[ \"" +
                          line +
                          "\" == *\" \" ]] && COMP_WORDS+=(\"\") && "
                          "COMP_CWORD=$((COMP_CWORD + 1)); _qorcfg; echo \"${COMPREPLY[*]}\"'";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  // echo ends its output with a line break even when there are no offers; without it, no offers is
  // the empty string.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(ToolDocs, EveryCommandIsInTheManualPageAndTheCompletion) {
  const std::string man = read_file(kSource + "/cli/qorcfg.1");
  const std::string completion = read_file(kSource + "/cli/qorcfg.bash");
  const std::vector<std::string> commands = commands_in_help(run_tool({"--help"}).out);
  ASSERT_FALSE(commands.empty());
  for (const std::string& c : commands) {
    // The page is searched for the escaped form, the completion for the plain one.
    const std::string roff = in_roff(c);
    // An entry's heading: .B or .BI at the start, or a later "\fPNAME ".
    EXPECT_TRUE(man.find("\n.BI \"" + roff + " ") != std::string::npos ||
                man.find("\n.B " + roff) != std::string::npos ||
                man.find("\\fP" + roff + " ") != std::string::npos)
        << c << " is not in the manual page";
    // Looks for the name as a whole word. For "set" the hit inside "unset" does not count, since
    // an "n" stands before it, and the search goes on to the next hit.
    const bool listed = [&] {
      for (std::size_t at = completion.find(c); at != std::string::npos;
           at = completion.find(c, at + 1)) {
        const char before = at > 0 ? completion[at - 1] : ' ';
        const char after = at + c.size() < completion.size() ? completion[at + c.size()] : ' ';
        if ((before == ' ' || before == '"') && (after == ' ' || after == '\n' || after == '"'))
          return true;
      }
      return false;
    }();
    EXPECT_TRUE(listed) << c << " is not in the completion";
    // Asks each command for its own help. A command without subcommands gives an empty list and is
    // done; for a family, the page must hold the pair, such as "proxy add".
    for (const std::string& sub : commands_in_help(run_tool({c, "--help"}).out))
      EXPECT_NE(man.find(roff + " " + in_roff(sub)), std::string::npos)
          << c << " " << sub << " is not in the manual page";
  }
  for (const char* code : {"\n.B 0\n", "\n.B 5\n", "\n.B 9\n", "QOR_REGISTRY"})
    EXPECT_NE(man.find(code), std::string::npos) << code;
}

TEST(ToolDocs, CompletionOffersCommandsAndOptions) {
  // The offers are compared as one string, so their order counts too. The --registry row shows
  // that an option's value is not taken for the command.
  struct Case {
    std::string line, offers;
  } cases[] = {
      {"qorcfg ad", "addr"},
      {"qorcfg check-", "check-version check-disk"},
      {"qorcfg --registry r.reg un", "unset unseal unregister"},
      {"qorcfg proxy ", "add remove list"},
      {"qorcfg proxy list Proxies --", "--help --json --show-password"},
      {"qorcfg list --j", "--json"},
      {"qorcfg hive set ", "QOR"},
      {"qorcfg hive unset ", "QOR"},
      {"qorcfg get --", "--help --file --default --quiet"},
      {"qorcfg --v", "--version"},
  };
  for (const Case& c : cases) EXPECT_EQ(complete(c.line), c.offers) << c.line;
}

// A suite of its own, because GoogleTest does not allow TEST and TEST_F in the same suite, and
// these cases need a store.
class NameCompletion : public IsolatedTest {};

TEST_F(NameCompletion, GetSetAndUnsetCompleteTheStoresNames) {
  configure_store();
  // The comment line holds "Serv" as well but is no entry, so it must not be offered.
  write_file(store_file(), "ServerName=a\r\nServerPort=1\r\n# Serv\r\nOther=2\r\n");
  const std::string other = dir_ / "other.cfg";
  write_file(other, "Mine=1\r\n");
  // The names come from the store the line itself points to, by --file or --registry. A hive that
  // does not exist gives no offers.
  struct Case {
    std::string line, offers;
  } cases[] = {
      {"qorcfg get Serv", "ServerName ServerPort"},
      {"qorcfg set O", "Other"},
      {"qorcfg unset ", "ServerName ServerPort Other"},
      {"qorcfg get --file " + other + " ", "Mine"},
      {"qorcfg --registry " + hive_path() + " get S", "ServerName ServerPort"},
      {"qorcfg --registry " + (dir_ / "none.reg") + " get S", ""},
      {"qorcfg set ServerName ", ""},  // the value is not completed
  };
  for (const Case& c : cases) EXPECT_EQ(complete(c.line), c.offers) << c.line;
}

}  // namespace
}  // namespace qor::test
