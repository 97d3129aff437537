// qorcfg as scripts use it: an exit code for each kind of outcome (one
// table, which the help and the manual page follow), the real reason in
// messages (permission problems, an unreadable hive), lists that need no key
// material to be shown, unset and apply (all or nothing), restore that refuses
// a source that is not a store, "-" for standard input and output, JSON that
// stays valid for bytes that are not UTF-8, and output errors that are not
// swallowed.
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/outcome.h"
#include "tests/support/fixture.h"

namespace qor::test {
namespace {

// Fixture of the tests below. GoogleTest builds a new object for each test, so configure_store()
// in the constructor runs before each test body, and commands given without --file work on
// store_file(). Tests that write no store text of their own start from what configure_store()
// left.
class ToolConventions : public IsolatedTest {
 protected:
  ToolConventions() { configure_store(); }
#ifndef _WIN32
  // Runs a shell command line with the tool's path in front; its exit code.
  static int shell(const std::string& args) {
    // The binary's path is quoted so that blanks in it do not split it, while args goes in as it
    // stands, so that it can carry redirections.
    const int status = std::system(("'" QORCFG_BINARY "' " + args).c_str());
    // system() gives a wait status, not an exit code, so the macros have to take it apart. A shell
    // that did not exit normally gives -1, which no expected code equals.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
#endif
};

// Each failure class run through the tool: its exit code and the message
// that names the real cause.
TEST_F(ToolConventions, ExitCodesTellTheKindOfOutcome) {
  // The second entry's name is `ServerName ` with the blank before "=" as part of it. That makes
  // `get ServerName` fail with exit 1 and the hint about a trailing blank.
  write_file(store_file(), "a=1\r\nServerName =x\r\nQORVersion=1.0\r\n");
  // The same file serves two rows: a get has to load it and exits 4 at the second x, while check
  // reports the duplicate as a finding and exits 8.
  write_file(dir_ / "dup.cfg", "x=1\r\nx=2\r\n");
  // A hive with its heading but no values can be read, yet names no directory: exit 3. junk.reg
  // lacks the heading, so reading it already fails: exit 4.
  write_file(dir_ / "bare.reg", "REGEDIT4\r\n");
  write_file(dir_ / "junk.reg", "[x]\r\n");
  struct Case {
    std::vector<std::string> args;
    int exit;
    // Looked for anywhere in standard error. An empty text is found at position 0 of any string,
    // so such a row checks its exit code alone.
    std::string says;  // on standard error
  } cases[] = {
      {{"get", "a"}, 0, ""},
      {{"get", "b"}, 1, "there is no entry \"b\""},
      {{"get", "ServerName"}, 1, "did you mean `ServerName ` (with a trailing blank)?"},
      {{"unset", "b"}, 1, "there is no entry \"b\""},
      {{"addr", "remove", "Relays", "mail9", "25"}, 1, "QOR_ERR_ITEM_NOT_FOUND"},
      {{"product", "remove", "Nope"}, 1, "QOR_ERR_ITEM_NOT_FOUND"},
      {{"unregister", "Nope"}, 1, "QOR_ERR_UNREGISTER"},
      {{"stop", "Nope"}, 1, "no record of \"Nope\" in the product information list"},
      {{"hive", "unset", "QOR", "Nope"}, 1, "there is no value \"Nope\""},
      {{}, 2, "no command given"},
      {{"frobnicate", "a"}, 2, "unknown command 'frobnicate'"},
      {{"addr", "frobnicate"}, 2, "unknown command 'addr frobnicate'"},
      {{"hive"}, 2, "'hive' needs one of its commands: get set unset list"},
      {{"get"}, 2, "NAME is required"},
      {{"get", "--no-such-option", "a"}, 2, ""},
      {{"--no-such-option", "get", "a"}, 2, "unknown option '--no-such-option'"},
      {{"set", "a=b", "1"}, 2, "a name cannot hold \"=\""},
      {{"register", "A;B"}, 2, "cannot hold \";\""},
      {{"export-e2e", "two words", "w", dir_ / "e2e"}, 2, "no white space"},
      {{"addr", "add", "Relays", "", "25"}, 2, "the host cannot be empty"},
      {{"set", "--file", "-", "a", "1"}, 2, "standard input can be read but not changed"},
      {{"hive", "set", "HKEY_CURRENT_USER\\X", "a", "b"}, 2, "holds HKEY_LOCAL_MACHINE only"},
      {{"init", "-"}, 2, "- is not taken"},
      {{"--registry", "-", "get", "a"}, 2, "- is not taken"},
#ifndef _WIN32  // (a hive file of its own)
      {{"--registry", dir_ / "bare.reg", "get", "a"}, 3, "names no configuration directory"},
      {{"--registry", dir_ / "none.reg", "get", "a"}, 3, "none.reg does not exist"},
      {{"--registry", dir_ / "junk.reg", "get", "a"}, 4, "junk.reg is not a REGEDIT4 file"},
      {{"--registry", dir_ / "junk.reg", "hive", "list"}, 4, "junk.reg is not a REGEDIT4 file"},
#endif
      {{"get", "--file", dir_ / "dup.cfg", "x"},
       4,
       "line 2: the name \"x\" occurs a second time (first on line 1)"},
      {{"seal", "someone"}, 6, "names no key file"},
      {{"proxy", "add", "Proxies", "p1", "8080", "0", "--credentials"}, 6, "names no key file"},
      {{"outproxy", "add", "Out", "p1", "8080", "1"}, 6, "names no key file"},
      {{"export-e2e", "server01", "alpha", dir_ / "srv.e2e"}, 6, "names no key file"},
#ifndef _WIN32
      {{"--registry", dir_ / "no/such/dir/r.reg", "hive", "set", "QOR", "N", "x"},
       7,
       "cannot write the settings hive"},
#endif
      {{"check-disk", "--default"}, 8, "LOW_DISK_SPACE (11)"},
      {{"check", "--file", dir_ / "dup.cfg"}, 8, "1 problem in"},
  };
  // The rows run one after another against the same store and hive, so a row added here must leave
  // both as they were or the rows after it may change their outcome.
  for (const Case& c : cases) {
    const ToolRun r = run_tool(c.args, "pw\npw\n");
    // The row without arguments has no args[0] to read, so it needs a label of its own.
    const std::string shown = c.args.empty() ? "(nothing)" : c.args[0];
    EXPECT_EQ(r.exit_code, c.exit) << shown << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << shown << ": " << r.err;
  }
  // One comparison after all rows: none of the refused set, unset and add commands may have
  // altered a byte of the store.
  EXPECT_EQ(read_file(store_file()), "a=1\r\nServerName =x\r\nQORVersion=1.0\r\n");
  // The export that exits 6 for want of a key file must not leave an output file behind.
  EXPECT_FALSE(exists(dir_ / "srv.e2e"));
}

// The list commands read elements that carry no credentials, and show
// those that do as (sealed), without key material; only unsealing needs it.
TEST_F(ToolConventions, ListsNeedKeyMaterialOnlyToShowPasswords) {
  // No key file is registered in this test, so a list that tried to unseal anything would exit 6.
  // In Proxies "|" parts the elements: p1 carries the sealed part 0011 after "#", p2 carries none.
  // Out holds one element of host, port, number and sealed part.
  write_file(store_file(), "Proxies=p1:8080#0011&|p2:3128~\r\nOut=\tp3 25 7 0011\r\n");
  ToolRun r = run_tool({"proxy", "list", "Proxies"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "p1\t8080\t&\t(sealed)\np2\t3128\t~\n");
  r = run_tool({"outproxy", "list", "Out", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[\n {\"host\": \"p3\", \"port\": 25, \"number\": 7, \"sealed\": true}\n]\n");
  for (const char* family : {"proxy", "outproxy"}) {
    // family is a plain character pointer, and comparing it with a literal would compare
    // addresses. The std::string on one side makes it a comparison of text.
    const std::string name = family == std::string("proxy") ? "Proxies" : "Out";
    r = run_tool({family, "list", name, "--show-password"});
    EXPECT_EQ(r.exit_code, 6) << family;
    EXPECT_NE(r.err.find("names no key file"), std::string::npos) << r.err;
    // p2 has no credentials and could be shown without a key, yet nothing is printed: a list that
    // cannot be unsealed fails before its first row goes out.
    EXPECT_EQ(r.out, "");
  }
}

// The help's table of exit codes is the tool's one table, and the manual
// page gives each code with the same words.
TEST_F(ToolConventions, TheExitCodeTableIsOneTable) {
  const ToolRun help = run_tool({"--help"});
  const std::string man = read_file(std::string(QOR_SOURCE_DIR) + "/cli/qorcfg.1");
  for (const qor::cli::ExitRow& row : qor::cli::exit_table()) {
    const std::string code = std::to_string(row.code);
    // The line break and two blanks in front and the line break behind make this a match of a
    // whole help line, so a meaning that was only lengthened in the help is noticed too.
    EXPECT_NE(help.out.find("\n  " + code + "  " + row.meaning + "\n"), std::string::npos)
        << row.meaning;
    // This searches the page's roff source, not its rendered text, so a meaning must stand there
    // without roff escapes, on the line right after its ".B" line. More text may follow it.
    EXPECT_NE(man.find("\n.B " + code + "\n" + row.meaning), std::string::npos) << row.meaning;
  }
  // The loop above checks just the rows that exist and would not notice a lost one. Adding or
  // removing a code means changing this number as well.
  EXPECT_EQ(qor::cli::exit_table().size(), 10u);
}

#ifndef _WIN32
// (POSIX: run as another user, or with the permission bits taken away.)
// Permission problems exit 4 whatever step meets them, with the system's
// reason and the file named.
TEST_F(ToolConventions, PermissionProblemsExit4WithTheReasonAndTheFile) {
  // Permission bits do not stop root. Run as root, the test therefore starts the tool as user
  // 65534 through setpriv; otherwise the tool runs as the test's own user.
  const bool root = ::geteuid() == 0;
  // The other user must reach the files: the test's directory is opened up.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  // With 0755 the other user can enter the directory and read from it but cannot create or replace
  // files there, which is what the refused writes at the end of this test depend on.
  ASSERT_EQ(::chmod(store_dir().c_str(), 0755), 0);
  const std::string as_other =
      root ? "setpriv --reuid=65534 --regid=65534 --clear-groups '" QORCFG_BINARY "' "
           : "'" QORCFG_BINARY "' ";
  // As root, 0600 is enough to shut out the other user. Without root the tool runs as the files'
  // owner, so the owner's bits must go too: 0000.
  const unsigned closed = root ? 0600 : 0000;
  // Does the work of run_tool() through a shell, because the command may have to start with
  // setpriv. The hive is named by QOR_REGISTRY in the command's environment.
  const auto run = [&](const std::string& args) {
    ToolRun r;
    const std::string out = dir_ / "out", err = dir_ / "err";
    // The shell opens the two output files before setpriv changes the user. They are thus created
    // with the test's rights, in a directory where the other user could not create them.
    const int status = std::system(("QOR_REGISTRY='" + hive_path() + "' " + as_other + args +
                                    " >'" + out + "' 2>'" + err + "' </dev/null")
                                       .c_str());
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
  };
  set_mode(hive_path(), 0644);
  struct Case {
    std::string args, says;
    std::string closed;  // the file whose permission is taken away
  } cases[] = {
      {"get a", "QOR.cfg: cannot open the file: Permission denied", store_file()},
      {"list", "QOR.cfg: cannot open the file: Permission denied", store_file()},
      {"get a", "cannot read the settings hive " + hive_path() + ": Permission denied",
       hive_path()},
      {"check", "QOR.cfg: Permission denied", store_file()},
  };
  for (const Case& c : cases) {
    // Both files are opened up again before one is closed, so that what the previous row closed
    // cannot be the cause of this row's failure.
    write_file(store_file(), "a=1\r\n", 0644);
    set_mode(hive_path(), 0644);
    set_mode(c.closed, closed);
    const ToolRun r = run(c.args);
    EXPECT_EQ(r.exit_code, 4) << c.args << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << ": " << r.err;
  }
  // Writes refused by the system: the store's directory, the hive's.
  set_mode(hive_path(), 0644);
  set_mode(store_file(), 0644);
  // Without a second user the tool would own these directories and the writes would succeed, so
  // this part needs root.
  if (root) {
    // The files are readable here, so the commands get past reading and fail at writing: set in
    // the store's directory, hive set in the hive's, and init when it has to create a new
    // directory.
    for (const std::string& args :
         {std::string("set a 2"), std::string("hive set QOR X 1"), "init " + (dir_ / "other")}) {
      const ToolRun r = run(args);
      EXPECT_EQ(r.exit_code, 4) << args << ": " << r.err;
      EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << args << ": " << r.err;
    }
    EXPECT_EQ(read_file(store_file()), "a=1\r\n");
  }
}
#endif

TEST_F(ToolConventions, HelpAndVersion) {
  const ToolRun help = run_tool({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  // rfind() with position 0 can match only at the start of the text, so this asks whether the help
  // begins with the words.
  EXPECT_EQ(help.out.rfind("qorcfg - ", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("Usage: qorcfg "), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("Exit codes:"), std::string::npos);
  for (const char* command : {"unset", "apply", "hive", "addr", "serve"})
    EXPECT_NE(help.out.find(command), std::string::npos) << command;
  // A get without its NAME exits 2, but --help is answered first and exits 0.
  const ToolRun sub = run_tool({"get", "--help"});
  EXPECT_EQ(sub.exit_code, 0);
  EXPECT_NE(sub.out.find("Usage: qorcfg get "), std::string::npos) << sub.out;
  const ToolRun version = run_tool({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out.rfind("qorcfg ", 0), 0u) << version.out;
  EXPECT_NE(version.out.find("\nQORCfgApi "), std::string::npos) << version.out;
}

TEST_F(ToolConventions, UnsetRemovesOneLineAndKeepsEveryOtherByte) {
  // The text mixes what a rewrite could easily normalise: a comment, an indented entry, an empty
  // line, both kinds of line end, and a last line with no line end at all.
  const std::string text = "# settings\r\n  a=1\r\n\r\nb = two \nc=3";
  write_file(store_file(), text);
  // The name is `b ` with its blank, as the line reads "b = two ". Asking for `b` would find no
  // entry.
  ToolRun r = run_tool({"unset", "b "});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(store_file()), "# settings\r\n  a=1\r\n\r\nc=3");
  ASSERT_EQ(run_tool({"unset", "c"}).exit_code, 0);
  // The last line had no line end of its own. The line end and the empty line in front of it
  // belong to what stays.
  EXPECT_EQ(read_file(store_file()), "# settings\r\n  a=1\r\n\r\n");
  // Once the entry is gone a second unset exits 1, and the store is still the same.
  EXPECT_EQ(run_tool({"unset", "c"}).exit_code, 1);
  EXPECT_EQ(read_file(store_file()), "# settings\r\n  a=1\r\n\r\n");

  const std::string other = dir_ / "other.cfg";
  write_file(other, "x=1\r\ny=2\r\n");
  ASSERT_EQ(run_tool({"unset", "x", "--file", other}).exit_code, 0);
  EXPECT_EQ(read_file(other), "y=2\r\n");
}

TEST_F(ToolConventions, ApplySetsEverythingOrNothing) {
  write_file(store_file(), "# kept\r\nkeep=1\r\nport=25\r\n");
  // Comments and empty lines in the input are skipped, "\n" and "\r\n" both end a line, and the
  // blanks before "spaced" are dropped.
  write_file(dir_ / "good", "# install\n\nport=587\r\nhost=mail.example.com\n  spaced=a b\n");
  ToolRun r = run_tool({"apply", dir_ / "good"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // port exists and is changed in its place, from 25 to 587. host and spaced are new: each goes to
  // the end after an empty line, with "\r\n" whatever the input used.
  const std::string after =
      "# kept\r\nkeep=1\r\nport=587\r\n\r\nhost=mail.example.com\r\n\r\nspaced=a b\r\n";
  EXPECT_EQ(read_file(store_file()), after);

  // A refused line anywhere leaves the store byte for byte as it was.
  struct Case {
    std::string input;
    int exit;
    std::string says;
  } cases[] = {
      {"a=1\nno equals sign\n", 2, "line 2: no \"=\""},
      {"a=1\n#\nb=" + std::string(1025, 'v') + "\n", 2, "line 3: a value holds at most 1024"},
      {"a=1\nHomeDirectory=relative/path\n", 2, "QOR_ERR_NO_DRIVE"},
  };
  for (const Case& c : cases) {
    r = run_tool({"apply", "-"}, c.input);
    EXPECT_EQ(r.exit_code, c.exit) << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(read_file(store_file()), after);
  }
  // A store that holds a name twice does not load, but an input for apply may repeat one: a=1 and
  // a=3 end up as a single entry.
  ASSERT_EQ(run_tool({"apply", "-"}, "a=1\nb=2\na=3\n").exit_code, 0);
  EXPECT_EQ(run_tool({"get", "a"}).out, "3\n");  // a later line of the same name wins
  EXPECT_EQ(run_tool({"apply", dir_ / "missing"}).exit_code, 4);
}

TEST_F(ToolConventions, RestoreRefusesASourceThatIsNotAStore) {
  write_file(store_file(), "a=1\r\n");
  write_file(dir_ / "bad.cfg", "b=1\nb=2\n");
  // The element type of the braced list is deduced from its first entry, which is why only that
  // one spells out its type.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"restore", dir_ / "bad.cfg"}, {"restore", "-"}}) {
    // Both forms get the same bad text on standard input; the one that names bad.cfg reads it from
    // the file instead.
    const ToolRun r = run_tool(args, "b=1\nb=2\n");
    EXPECT_EQ(r.exit_code, 4) << args[1];
    EXPECT_NE(r.err.find("not a store: line 2: the name \"b\" occurs a second time"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(store_file()), "a=1\r\n");
  }
}

TEST_F(ToolConventions, DashMeansStandardInputAndOutput) {
  write_file(store_file(), "a=1\r\n# note\r\n");
  ToolRun r = run_tool({"backup", "-"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "a=1\r\n# note\r\n");
  // restore replaces the whole text and does not merge: the entry a and the comment are gone
  // afterwards.
  ASSERT_EQ(run_tool({"restore", "-"}, "b=2\r\n").exit_code, 0);
  EXPECT_EQ(read_file(store_file()), "b=2\r\n");

  // export-e2e needs a registered key file and exits 6 without one, so this has to come first.
  ASSERT_EQ(run_tool({"keygen", dir_ / "seal.key", "--register"}).exit_code, 0);
  ASSERT_EQ(
      run_tool({"export-e2e", "server01", "alpha", dir_ / "srv.e2e", "--type", "R"}).exit_code, 0);
  r = run_tool({"import-e2e", "-"}, read_file(dir_ / "srv.e2e"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "word1: server01\nword2: alpha\ntype:  R\n");
  // This input has the form of a data file, so it is read and then fails at its digest with exit
  // 6. The empty input below is not recognised as a data file at all and exits 4.
  r = run_tool({"import-e2e", "-"}, "server01 alpha R\n[EncryptedDigest]\n0011\n");
  EXPECT_EQ(r.exit_code, 6) << r.err;
  EXPECT_NE(r.err.find("the digest does not match"), std::string::npos) << r.err;
  r = run_tool({"import-e2e", "-"}, "");
  EXPECT_EQ(r.exit_code, 4) << r.err;
  EXPECT_NE(r.err.find("not an end-to-end data file"), std::string::npos) << r.err;
}

TEST_F(ToolConventions, JsonStaysValidForBytesThatAreNotUtf8) {
  // A lone Latin-1 byte, valid UTF-8, a control character, a quote, a
  // truncated sequence at the end.
  write_file(store_file(), "k=caf\xe9 \xc3\xa9 \x01 \"q\" \xe2\x82\r\n");
  ToolRun r = run_tool({"list", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "[\n {\"name\": \"k\", \"value\": \"caf\\u00e9 \xc3\xa9 \\u0001 \\\"q\\\" "
            "\\u00e2\\u0082\"}\n]\n");

  ASSERT_EQ(run_tool({"register", "A\xff"}).exit_code, 0);
  EXPECT_EQ(run_tool({"products", "--json"}).out, "{\"count\": 1, \"products\": [\"A\\u00ff\"]}\n");
  ASSERT_EQ(run_tool({"addr", "add", "Relays", "mail1", "25"}).exit_code, 0);
  EXPECT_EQ(run_tool({"addr", "list", "Relays", "--json"}).out,
            "[\n {\"host\": \"mail1\", \"port\": 25}\n]\n");
  // The key is given as QOR and listed with its full path. A value set with --dword comes out as a
  // JSON number, without quotes.
  ASSERT_EQ(run_tool({"hive", "set", "QOR", "Count", "10", "--dword"}).exit_code, 0);
  r = run_tool({"hive", "list", "--json"});
  EXPECT_NE(r.out.find("{\"key\": \"SOFTWARE\\\\VantorSoft\\\\QOR\", \"name\": \"Count\", "
                       "\"type\": \"dword\", \"value\": 10}"),
            std::string::npos)
      << r.out;
  // Values of the store are text, so BuildNo stays the string "20" in JSON, unlike the hive's
  // dword.
  ASSERT_EQ(run_tool({"apply", "-"}, "QORVersion=1.5\nBuildNo=20\n").exit_code, 0);
  EXPECT_EQ(run_tool({"version", "--json"}).out,
            "{\"QORVersion\": \"1.5\", \"BuildNo\": \"20\"}\n");
}

#ifndef _WIN32
// (POSIX: /dev/full.)
TEST_F(ToolConventions, AWriteErrorOnStandardOutputFails) {
  write_file(store_file(), "a=1\r\n");
  // /dev/full can be opened, but writes to it fail for lack of space. Output as short as this
  // usually waits in a buffer, so the error may not appear until the flush.
  EXPECT_EQ(shell("list >/dev/full 2>/dev/null"), 4);
  EXPECT_EQ(shell("get a >/dev/full 2>" + (dir_ / "err")), 4);
  EXPECT_NE(read_file(dir_ / "err").find("cannot write the output"), std::string::npos);
  // The counterpart with a working output: the 4 above comes from the write and not from the list
  // itself.
  EXPECT_EQ(shell("list >/dev/null"), 0);
}
#endif

#ifndef _WIN32
// (POSIX: the hive is a file whose directory init creates.)
TEST_F(ToolConventions, InitMakesTheDirectoryAbsoluteAndCreatesTheHivesDirectory) {
  // The working directory belongs to the whole process and is inherited by the tool. It is put
  // back right after the run, before an ASSERT can leave the function and strand later tests in a
  // temporary directory.
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  // Neither etc nor etc/qor exists yet, so init has to create them before it can write the hive.
  const std::string hive = dir_ / "etc/qor/registry.reg";
  const ToolRun r = run_tool({"--registry", hive, "init", "./conf/qor"});
  std::filesystem::current_path(old_cwd);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The tool resolves "./conf/qor" against its working directory, which the system reports without
  // symbolic links. canonical() gives the same form if the temporary directory is reached through
  // a link.
  const std::string dir = std::filesystem::canonical(dir_.path()).string() + "/conf/qor";
  EXPECT_EQ(r.out, dir + "/QOR.cfg\n");
  EXPECT_NE(read_file(hive).find("\"ConfigDir\"=\"" + dir + "\""), std::string::npos);
  EXPECT_NE(r.err.find("created " + (dir_ / "etc/qor")), std::string::npos) << r.err;
  EXPECT_TRUE(exists(dir + "/QOR.cfg"));
}
#endif

}  // namespace
}  // namespace qor::test
