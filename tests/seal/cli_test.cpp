// The qorcfg commands of sealing and of the end-to-end data file, run as a
// user would run them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/env.h"
#include "seal/cbcm.h"
#include "seal/keys.h"
#include "tests/seal/seal_support.h"

namespace qor::test {
namespace {

// Passes each command line, and any standard input, to the tool and judges the exit code, both
// output streams and the files left behind. Runs within one test share state on disk: the hive,
// the key file and the files that earlier commands wrote. Order therefore matters, since sealing
// fails until keygen --register or install_keys() has provided a key that the hive names.
class SealCli : public SealTest {
 protected:
  struct Result {
    int exit = -1;
    std::string out, err;
  };
  // Runs qorcfg with `args` (shell words) and `input` on standard input.
  Result run(const std::string& args, const std::string& input = {}) {
    ToolRun t = run_tool(words(args), input);
    Result r;
    r.exit = t.exit_code;
    r.out = t.out;
    r.err = t.err;
    return r;
  }
};

TEST_F(SealCli, KeygenWritesAPrivateFileAndNeverOverwrites) {
  const std::string key = dir_ / "new.key";
  Result r = run("keygen " + key + " --register");
  ASSERT_EQ(r.exit, 0) << r.err;
  env::FileStamp st;
  ASSERT_TRUE(env::stamp_file(key, st));
  EXPECT_FALSE(st.open_to_others);
#ifndef _WIN32
  // The mask drops the file-type bits, leaving the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.mode & 0777, 0600u);
#endif
  seal::KeyMaterial k;
  EXPECT_TRUE(seal::load_key_file(key, k));
  EXPECT_EQ(r.out, "SealKeyFile=" + key + "\n");

  // The hive now names it: sealing works and round-trips.
  r = run("seal someone", "secret\n");
  ASSERT_EQ(r.exit, 0) << r.err;
  // Drops the final newline, so that the sealed text can be an argument of the next command.
  const std::string sealed = r.out.substr(0, r.out.size() - 1);
  EXPECT_EQ(run("unseal " + sealed).out, "someone\n");

  const std::string before = read_file(key);
  r = run("keygen " + key);
  EXPECT_EQ(r.exit, 4);
  EXPECT_NE(r.err.find("QOR_ERR_FILE_OPEN"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(key), before);
  // A second key differs from the first.
  ASSERT_EQ(run("keygen " + dir_ / "second.key").exit, 0);
  // A generator that always wrote the same valid key would pass every check above.
  EXPECT_NE(read_file(dir_ / "second.key"), before);
}

TEST_F(SealCli, SealReadsThePasswordFromStandardInput) {
  install_keys();
  Result r = run("seal abc", "12345\n");
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "60e111dc03140faf5e697f36d5d8fae3\n");
  // If the carriage return were taken as part of the password, the sealed text would differ from
  // the one above.
  r = run("seal abc", "12345\r\n");
  EXPECT_EQ(r.out, "60e111dc03140faf5e697f36d5d8fae3\n");

  r = run("unseal 60e111dc03140faf5e697f36d5d8fae3");
  EXPECT_EQ(r.out, "abc\n");
  r = run("unseal 60E111DC03140FAF5E697F36D5D8FAE3 --show-password");
  EXPECT_EQ(r.out, "abc\n12345\n");
}

TEST_F(SealCli, FailuresNameTheStatus) {
  // Has to run before install_keys(), while the hive names no key file.
  Result r = run("seal abc", "12345\n");  // no key file configured
  EXPECT_EQ(r.exit, 6);
  EXPECT_NE(r.err.find("FAILED (-1): the settings hive " + env::hive::path()), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("names no key file"), std::string::npos) << r.err;
  install_keys();
  // Valid hex, but only two bytes, less than a single 8-byte cipher block.
  r = run("unseal 0011");
  EXPECT_EQ(r.exit, 6);
  EXPECT_NE(r.err.find("FAILED (-1)"), std::string::npos) << r.err;
  r = run("seal " + std::string(256, 'x'), "pw\n");
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.out, "");
}

TEST_F(SealCli, ExportAndImportTheEndToEndFile) {
  install_keys();
  // The leading space and the final newline must survive export and import, so trimming the key
  // text would fail the comparison below.
  write_file(dir_ / "pub", " PUBLIC\n");
  const std::string file = dir_ / "srv.e2e";
  Result r = run("export-e2e host one " + file + " --key " + dir_ / "pub" + " --type S");
  ASSERT_EQ(r.exit, 0) << r.err;
  r = run("import-e2e " + file + " --key-out " + dir_ / "pub.out");
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "word1: host\nword2: one\ntype:  S\nkey:   " + dir_ / "pub.out" + "\n");
  EXPECT_EQ(read_file(dir_ / "pub.out"), " PUBLIC\n");

  r = run("export-e2e host one " + file + " --type ST");
  EXPECT_EQ(r.exit, 2);
  EXPECT_NE(r.err.find("QOR_ERR_ILLEGAL_PARAMETERS (-2008)"), std::string::npos) << r.err;
  r = run("import-e2e " + dir_ / "missing");
  EXPECT_EQ(r.exit, 4);
  EXPECT_NE(r.err.find("QOR_ERR_NO_SUCH_FILE (-2012)"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qor::test
