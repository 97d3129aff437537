// Test support: a private temporary directory per test, a settings hive of
// its own (QOR_REGISTRY), and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace qor::test {

// A fresh directory, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string operator/(std::string_view name) const;

 private:
  std::string path_;
};

// Sets an environment variable for the scope, restoring the old value after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view text, unsigned mode = 0644);
bool exists(const std::string& path);

// What a run of the qorcfg tool gave.
struct ToolRun {
  int exit_code = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs qorcfg (QORCFG_BINARY) with `args`, feeding `input` on its standard
// input, and collects its exit code and output. The environment is the test's
// (so QOR_REGISTRY of an IsolatedTest applies).
ToolRun run_tool(const std::vector<std::string>& args, std::string_view input = {});

// A test with its own directory and its own hive file (initially absent) in
// it. The process-wide state of the store and of the error log is reset
// before each test, so every test starts like a fresh process.
class IsolatedTest : public ::testing::Test {
 protected:
  IsolatedTest();
  ~IsolatedTest() override;
  [[nodiscard]] std::string hive_path() const { return dir_ / "registry.reg"; }
  // Writes the hive file with "ConfigDir" naming `config_dir` (default: the
  // test's directory / "cfg", created).
  void configure_store(std::string config_dir = {});
  [[nodiscard]] std::string store_dir() const { return dir_ / "cfg"; }
  [[nodiscard]] std::string store_file() const { return dir_ / "cfg/QOR.cfg"; }

  TempDir dir_;
  ScopedEnv registry_;
};

}  // namespace qor::test
