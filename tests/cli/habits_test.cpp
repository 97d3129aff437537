// qorcfg for the habits people bring from git config, crudini and visudo:
// get --default and --quiet, the hint for a name that differs only by blanks
// or case, check, edit, "-" for every file argument, and a set and unset of
// a new name that leave the store as it was.
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/fixture.h"

namespace qor::test {
namespace {

class ToolHabits : public IsolatedTest {
 protected:
  ToolHabits() { configure_store(); }
};

TEST_F(ToolHabits, GetWithADefaultOrQuietlyLogsNothing) {
  write_file(store_file(), "a=1\r\nCFG_CFG_DEBUG_LOG_ON=1\r\nDebugLogPath=" + store_dir() + "\r\n");
  const std::string log = store_dir() + "/CFG_error.log";
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string out;
    bool says;  // something on standard error
  } cases[] = {
      {{"get", "a", "--default", "x"}, 0, "1\n", false},
      {{"get", "b", "--default", "x"}, 0, "x\n", false},
      {{"get", "b", "--default", ""}, 0, "\n", false},
      {{"get", "--quiet", "b"}, 1, "", false},
      {{"get", "-q", "a"}, 0, "1\n", false},
  };
  for (const Case& c : cases) {
    const ToolRun r = run_tool(c.args);
    EXPECT_EQ(r.exit_code, c.exit) << c.args[1] << " " << c.args[2];
    EXPECT_EQ(r.out, c.out) << c.args[1] << " " << c.args[2];
    EXPECT_EQ(!r.err.empty(), c.says) << r.err;
  }
  EXPECT_EQ(exists(log) ? read_file(log) : "", "");
  // A plain get of an absent name is a failure of the library's, logged.
  EXPECT_EQ(run_tool({"get", "b"}).exit_code, 1);
  EXPECT_NE(read_file(log).find("getConfigData error!:b"), std::string::npos);
}

// A name that differs from the one asked for only by blanks or case is
// named, in every form of get (the quick one included), unset and set.
TEST_F(ToolHabits, ALookAlikeNameIsNamed) {
  write_file(store_file(), "ServerName = mail\r\n\tPort=25\r\nrelay=x\r\n");
  const std::string file = dir_ / "x.cfg";
  write_file(file, read_file(store_file()));
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"get", "ServerName"}, "did you mean `ServerName ` (with a trailing blank)?"},
      {{"get", "--file", file, "ServerName"},
       "did you mean `ServerName ` (with a trailing blank)?"},
      {{"get", "--file", "-", "ServerName"}, "did you mean `ServerName ` (with a trailing blank)?"},
      {{"get", "ServerName  "}, "`ServerName ` (with a trailing blank)"},
      {{"get", "Port"}, "did you mean `\tPort` (with a leading blank)?"},
      {{"unset", "Relay"}, "did you mean `relay` (in other case)?"},
      {{"get", "Other"}, ""},
  };
  for (const Case& c : cases) {
    const ToolRun r = run_tool(c.args, read_file(file));
    EXPECT_EQ(r.exit_code, 1) << c.args.back();
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    if (c.says.empty()) {
      EXPECT_EQ(r.err.find("did you mean"), std::string::npos) << r.err;
    }
  }
  const ToolRun set = run_tool({"set", "ServerName", "x"});
  EXPECT_EQ(set.exit_code, 0) << set.err;
  EXPECT_NE(set.err.find("the store also holds `ServerName ` (with a trailing blank)"),
            std::string::npos)
      << set.err;
  EXPECT_EQ(run_tool({"set", "ServerName", "y"}).err, "");  // not new: nothing to say
}

TEST_F(ToolHabits, CheckReportsEveryProblemWithItsLine) {
  write_file(store_file(), "# ok\r\na=1\r\n\r\nb=2\r\n");
  ToolRun r = run_tool({"check"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string text = "a=1\r\nno equals\r\nA =2\r\na=3\r\n" + std::string(1025, 'n') +
                           "=v\r\nv=" + std::string(1025, 'x') + "\r\n=e\r\n";
  r = run_tool({"check", "--file", "-"}, text);
  EXPECT_EQ(r.exit_code, 8) << r.err;
  EXPECT_EQ(r.out,
            "standard input:2: no \"=\": the line is no entry, and a get finds nothing in it\n"
            "standard input:3: the name `A ` (with a trailing blank, in other case) differs from "
            "\"a\" (line 1) only by blanks or case: a get of one never finds the other\n"
            "standard input:4: the name \"a\" occurs a second time (first on line 1): the store "
            "does not load\n"
            "standard input:5: a name of 1025 characters (at most 1024): the store does not load\n"
            "standard input:6: the value of \"v\" holds 1025 characters (at most 1024): the store "
            "does not load\n"
            "standard input:7: an empty name: no get can ask for it\n");
  EXPECT_NE(r.err.find("check: 6 problems in standard input"), std::string::npos) << r.err;
  r = run_tool({"check", "--file", dir_ / "none.cfg"});
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_NE(r.err.find("none.cfg: no such file"), std::string::npos) << r.err;
}

// Every command that takes a file takes "-" for standard input or output,
// and the ones that would change a file in place refuse it; none of them
// makes a file named "-".
TEST_F(ToolHabits, DashIsStandardInputOrOutputForEveryFileArgument) {
  write_file(store_file(), "a=1\r\n");
  ASSERT_EQ(run_tool({"keygen", dir_ / "seal.key", "--register"}).exit_code, 0);
  const std::string key = read_file(dir_ / "seal.key");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int exit;
    std::string out;  // standard output begins with it
  } cases[] = {
      {{"get", "--file", "-", "k"}, "k=v\n", 0, "v\n"},
      {{"list", "--file", "-"}, "k=v\nj=w\n", 0, "k=v\nj=w\n"},
      {{"check", "--file", "-"}, "k=v\n", 0, ""},
      {{"get", "--file", "-", "k"}, "k=1\nk=2\n", 4, ""},
      {{"set", "--file", "-", "k", "v"}, "", 2, ""},
      {{"unset", "--file", "-", "k"}, "", 2, ""},
      {{"apply", "--file", "-", "-"}, "k=v\n", 2, ""},
      {{"edit", "--file", "-"}, "", 2, ""},
      {{"apply", "-"}, "k=v\n", 0, ""},
      {{"backup", "-"}, "", 0, "a=1\r\n\r\nk=v\r\n"},
      {{"restore", "-"}, "a=2\r\n", 0, ""},
      {{"keygen", "-"}, "", 0, ""},
      {{"keygen", "-", "--register"}, "", 2, ""},
      {{"export-e2e", "srv", "w2", "-", "--key", "-", "--type", "R"},
       "PUBLIC\n",
       0,
       "srv w2 R\n[E2EPublicKey]\nPUBLIC\n[EncryptedDigest]\n"},
      {{"response-file", "-"}, "", 0, "[InstallShield Silent]"},
      {{"init", "-"}, "", 2, ""},
      {{"--registry", "-", "list"}, "", 2, ""},
  };
  for (const Case& c : cases) {
    const ToolRun r = run_tool(c.args, c.input);
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    EXPECT_EQ(r.exit_code, c.exit) << shown << ": " << r.err;
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << shown;
    if (c.exit == 2) {
      EXPECT_NE(r.err.find("-"), std::string::npos) << shown << ": " << r.err;
    }
  }
  EXPECT_EQ(read_file(store_file()), "a=2\r\n");
  EXPECT_FALSE(exists("-"));
  EXPECT_FALSE(exists(dir_ / "-"));

  // Key material written to a pipe is a key file's text.
  const ToolRun keys = run_tool({"keygen", "-"});
  EXPECT_EQ(keys.out.size(), key.size());
  EXPECT_NE(keys.out, key);

  // The data file written to standard output reads back from standard
  // input, and its key alone goes to standard output with --key-out -.
  const ToolRun e2e = run_tool({"export-e2e", "srv", "w2", "-", "--key", "-"}, "PUBLIC\n");
  ASSERT_EQ(e2e.exit_code, 0) << e2e.err;
  ToolRun back = run_tool({"import-e2e", "-", "--key-out", "-"}, e2e.out);
  EXPECT_EQ(back.exit_code, 0) << back.err;
  EXPECT_EQ(back.out, "PUBLIC\n");
  write_file(dir_ / "srv.e2e", e2e.out);
  back = run_tool({"import-e2e", dir_ / "srv.e2e", "--key-out", "-"});
  EXPECT_EQ(back.out, "PUBLIC\n");
}

#ifndef _WIN32
// (POSIX: a terminal through script(1).)
TEST_F(ToolHabits, KeyMaterialIsNeverWrittenToATerminal) {
  const std::string out = dir_ / "typescript";
  const int status = std::system(
      ("script -qec \"'" QORCFG_BINARY "' keygen -\" '" + out + "' >/dev/null 2>&1 </dev/null")
          .c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  const std::string shown = read_file(out);
  EXPECT_NE(shown.find("standard output is a terminal"), std::string::npos) << shown;
  // Nothing like a key's words of 16 hexadecimal digits reached it.
  std::size_t run = 0, longest = 0;
  for (char ch : shown) {
    run = std::isxdigit(static_cast<unsigned char>(ch)) ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  EXPECT_LT(longest, 16u) << shown;
}

// (POSIX: the editor runs through the shell.)
TEST_F(ToolHabits, EditReplacesTheStoreOnlyWithATextThatLoadsAndWasNotRaced) {
  write_file(store_file(), "# settings\r\na=1\r\n");
  const std::string editor = dir_ / "editor.sh";
  const auto use_editor = [&](const std::string& script) {
    write_file(editor, "#!/bin/sh\n" + script, 0755);
  };
  struct Case {
    std::string script;  // the editor's body; $1 is the copy
    int exit;
    std::string store;  // the store afterwards
    std::string says;
  } cases[] = {
      {"sed -i 's/a=1/a=2/' \"$1\"\n", 0, "# settings\r\na=2\r\n", ""},
      {"true\n", 0, "# settings\r\na=2\r\n", "no change"},
      {"printf 'a=1\\na=2\\n' > \"$1\"\n", 4, "# settings\r\na=2\r\n",
       "line 2: the name \"a\" occurs a second time"},
      {"exit 3\n", 9, "# settings\r\na=2\r\n", "the editor"},
      // Someone else changes the store while it is being edited.
      {"printf 'b=1\\n' >> \"$1\"; '" QORCFG_BINARY "' set c 3\n", 7,
       "# settings\r\na=2\r\n\r\nc=3\r\n", "was changed by someone else"},
  };
  for (const Case& c : cases) {
    use_editor(c.script);
    const ScopedEnv visual("VISUAL", editor);
    const ToolRun r = run_tool({"edit"});
    EXPECT_EQ(r.exit_code, c.exit) << c.script << r.err;
    EXPECT_EQ(read_file(store_file()), c.store) << c.script;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // A copy that was not put in place is kept, and named.
    const std::size_t at = r.err.find("kept at ");
    EXPECT_EQ(at != std::string::npos, c.exit != 0) << r.err;
    if (at != std::string::npos) {
      const std::string copy = r.err.substr(at + 8, r.err.find('\n', at) - at - 8);
      EXPECT_TRUE(exists(copy)) << copy;
      std::remove(copy.c_str());
    }
  }
  // $EDITOR serves when $VISUAL is not set; --file edits another file.
  const std::string other = dir_ / "other.cfg";
  write_file(other, "x=1\r\n");
  use_editor("sed -i 's/x=1/x=9/' \"$1\"\n");
  const ScopedEnv no_visual("VISUAL", "");
  const ScopedEnv editor_env("EDITOR", editor);
  EXPECT_EQ(run_tool({"edit", "--file", other}).exit_code, 0);
  EXPECT_EQ(read_file(other), "x=9\r\n");
}
#endif

// A set of a new name and its unset leave the store byte for byte as it
// was, whatever blank lines it holds.
TEST_F(ToolHabits, SetAndUnsetOfANewNameLeaveTheStoreAsItWas) {
  const std::string before = "# settings\r\na=1\r\n\r\nb=2\r\n";
  write_file(store_file(), before);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(run_tool({"set", "New", "v"}).exit_code, 0);
    ASSERT_EQ(run_tool({"unset", "New"}).exit_code, 0);
  }
  EXPECT_EQ(read_file(store_file()), before);
}

}  // namespace
}  // namespace qor::test
