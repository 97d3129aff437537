// Test support: a private temporary directory per test, a settings hive of
// its own, and small file helpers. On POSIX the hive is a file of the test's
// own (QOR_REGISTRY); on Windows it is the registry, whose product key every
// test starts and ends without (tests that touch it run one at a time).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace qor::test {

// The root of a volume the disk-space check measures ("C:\\" on Windows).
#ifdef _WIN32
inline constexpr std::string_view kVolumeRoot = "C:\\";
#else
inline constexpr std::string_view kVolumeRoot = "/";
#endif

// A fresh directory, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  // A name inside the directory ('/' in `name` becomes the separator).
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
// Writes `text` to `path` with the permissions `mode` (see set_mode).
void write_file(const std::string& path, std::string_view text, unsigned mode = 0644);
// Gives `path` the permission bits `mode`. On Windows in access-list form: the
// owner, SYSTEM and Administrators have full control, and Everyone may read
// (mode & 04) or write (mode & 02) as the bits for others say.
void set_mode(const std::string& path, unsigned mode);
// `text` as a quoted REGEDIT4 string holds it ('\' and '"' escaped).
std::string reg_quote(std::string_view text);
bool exists(const std::string& path);
// Creates one directory; false when it cannot.
bool make_dir(const std::string& path);
// Changes the process's current directory; false when it cannot.
bool change_dir(const std::string& path);
// Moves `from` over `to` in one step (rename(2); on Windows MoveFileExA
// replacing, tried again for a moment while a reader holds `to`).
bool move_over(const std::string& from, const std::string& to);
// Makes `link` a symbolic link to `target`; false when it cannot.
bool make_symlink(const std::string& target, const std::string& link);

#ifdef _WIN32
// Holds `path` open as another program might: for reading, sharing nothing
// (so no one else may read, write or delete it) or, with `share_read`, only
// reading. Closed at the end of the scope.
class HeldOpen {
 public:
  explicit HeldOpen(const std::string& path, bool share_read = false);
  ~HeldOpen();
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;
  [[nodiscard]] bool held() const noexcept { return handle_ != nullptr; }

 private:
  void* handle_ = nullptr;
};
#endif

// What a run of the qorcfg tool gave.
struct ToolRun {
  int exit_code = -1;  // -1 when it did not start; see ChildProcess::wait()
  std::string out;
  std::string err;
};

// The words of `line` split at spaces; '...' quotes a word that may hold
// spaces or be empty.
std::vector<std::string> words(std::string_view line);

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
  // Makes the hive hold exactly what `regedit` says (a REGEDIT4 text of
  // sections, "name"="text" and "name"=dword:n lines; a file of that text on
  // POSIX, the same values in the registry on Windows).
  void write_hive(std::string_view regedit) const;
  // Whether the hive has anything in it (a file on POSIX, the product key
  // on Windows); and making it empty again.
  [[nodiscard]] bool hive_exists() const;
  void remove_hive() const;
  // Writes the hive with "ConfigDir" naming `config_dir` (default: the
  // test's directory / "cfg", created).
  void configure_store(std::string config_dir = {});
  [[nodiscard]] std::string store_dir() const { return dir_ / "cfg"; }
  [[nodiscard]] std::string store_file() const { return dir_ / "cfg/QOR.cfg"; }

  TempDir dir_;
  ScopedEnv registry_;
#ifdef _WIN32
  std::string program_files_;  // the Windows value the tests may change, restored after
  bool had_program_files_ = false;
#endif
};

}  // namespace qor::test
