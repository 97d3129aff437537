// A setuid program built on the library, started by an unprivileged user:
// the environment the user hands it chooses nothing (the settings hive,
// and with it the store's directory, stay the system's). A setuid-root copy
// of the static qorcfg tool (whose get is the library's own), run as the
// user "nobody" with QOR_REGISTRY naming a hive of the user's, never gets a
// value from the store that hive names; the same copy without the setuid
// bit shows that the variable is otherwise obeyed.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/fixture.h"

namespace qor::test {
namespace {

class Privileged : public IsolatedTest {};

TEST_F(Privileged, ASetuidCallerIgnoresTheUsersHive) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "making a setuid-root program and becoming another user needs root";
  const std::string tool = dir_ / "qorcfg-setuid";
  const std::string users_hive = dir_ / "users.reg";
  std::error_code ec;
  std::filesystem::copy_file(QORCFG_BINARY, tool, ec);
  ASSERT_FALSE(ec) << ec.message();
  write_file(users_hive,
             "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\VantorSoft\\QOR]\r\n"
             "\"ConfigDir\"=\"" +
                 dir_.path() + "\"\r\n");
  write_file(dir_ / "QOR.cfg", "Name=the user's store\r\n", 0644);
  // What the tool as "nobody" gets of "Name", with the setuid bit or without.
  const auto value_got = [&](mode_t mode) {
    EXPECT_EQ(::chmod(tool.c_str(), mode), 0);
    auto child = ChildProcess::fork([&] {
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 99;
      ::setenv("QOR_REGISTRY", users_hive.c_str(), 1);
      const int out = ::open((dir_ / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (out < 0 || ::dup2(out, 1) < 0) return 8;
      ::execl(tool.c_str(), tool.c_str(), "get", "Name", static_cast<char*>(nullptr));
      return 98;
    });
    EXPECT_LT(child->wait(), 98);
    return read_file(dir_ / "out.txt");
  };
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);  // out.txt, written as nobody
  EXPECT_EQ(value_got(0755), "the user's store\n");
  // The system's hive (which names no store here, or another one).
  EXPECT_EQ(value_got(04755).find("the user's store"), std::string::npos);
}

}  // namespace
}  // namespace qor::test
