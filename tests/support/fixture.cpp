// Test support implementation.
#include "tests/support/fixture.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/errlog.h"
#include "store/store.h"

namespace qor::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qortest-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  if (const char* v = std::getenv(name)) {
    had_ = true;
    old_ = v;
  }
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    ::setenv(name_.c_str(), old_.c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, std::string_view text, unsigned mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  ::chmod(path.c_str(), mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

ToolRun run_tool(const std::vector<std::string>& args, std::string_view input) {
#ifndef QORCFG_BINARY
  (void)args;
  (void)input;
  ADD_FAILURE() << "QORCFG_BINARY is not defined for this test";
  return {};
#else
  TempDir io;
  write_file(io / "in", input);
  std::string cmd = "'" QORCFG_BINARY "'";
  for (const std::string& a : args) {
    std::string quoted = "'";
    for (char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    cmd += " " + quoted + "'";
  }
  cmd += " <'" + (io / "in") + "' >'" + (io / "out") + "' 2>'" + (io / "err") + "'";
  int status = std::system(cmd.c_str());
  ToolRun r;
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = read_file(io / "out");
  r.err = read_file(io / "err");
  return r;
#endif
}

IsolatedTest::IsolatedTest() : registry_("QOR_REGISTRY", dir_ / "registry.reg") {
  qor::log::testing::reset();
  qor::store::testing::reset();
}

IsolatedTest::~IsolatedTest() {
  qor::log::testing::reset();
  qor::store::testing::reset();
}

void IsolatedTest::configure_store(std::string config_dir) {
  if (config_dir.empty()) {
    config_dir = store_dir();
    ::mkdir(config_dir.c_str(), 0755);
  }
  std::string escaped;
  for (char c : config_dir) {
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += c;
  }
  write_file(hive_path(),
             "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\VantorSoft\\QOR]\r\n\"ConfigDir\"=\"" +
                 escaped + "\"\r\n");
}

}  // namespace qor::test
