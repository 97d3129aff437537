// Test support implementation, with a POSIX and a Windows form of the few
// pieces that meet the system: temporary directories, the environment and
// the hive; the tool runs through the tests' child processes.
#include "tests/support/fixture.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// (after windows.h, which they build on)
#include <aclapi.h>
#include <sddl.h>

#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/errlog.h"
#include "platform/env.h"
#include "store/store.h"
#include "tests/support/child_process.h"

namespace qor::test {

#ifdef _WIN32

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  char base[MAX_PATH + 1];
  const DWORD n = ::GetTempPathA(sizeof base, base);
  if (n == 0 || n > MAX_PATH) throw std::runtime_error("GetTempPathA failed");
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string p = env::join_path(
        std::string_view(base, n), "qortest-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                       std::to_string(counter++) + "-" +
                                       std::to_string(::GetTickCount() & 0xffff));
    if (::CreateDirectoryA(p.c_str(), nullptr)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

std::string TempDir::operator/(std::string_view name) const {
  std::string native(name);
  for (char& c : native)
    if (c == '/') c = '\\';
  return env::join_path(path_, native);
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  if (const char* v = std::getenv(name)) {
    had_ = true;
    old_ = v;
  }
  ::_putenv_s(name, value.c_str());
}

ScopedEnv::~ScopedEnv() { ::_putenv_s(name_.c_str(), had_ ? old_.c_str() : ""); }

void write_file(const std::string& path, std::string_view text, unsigned mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  set_mode(path, mode);
}

void set_mode(const std::string& path, unsigned mode) {
  // Given at creation: the file is made again with its contents (Wine shows
  // an access list set on an existing file only as its own defaults).
  HANDLE token = nullptr;
  alignas(DWORD) BYTE user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE] = {};
  DWORD len = 0;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  const BOOL got = ::GetTokenInformation(token, TokenUser, user, sizeof user, &len);
  ::CloseHandle(token);
  ASSERT_TRUE(got);
  char* sid = nullptr;
  ASSERT_TRUE(::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &sid));
  std::string sddl = std::string("D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;") + sid + ")";
  ::LocalFree(sid);
  if ((mode & 06) == 06) {
    sddl += "(A;;FRFW;;;WD)";
  } else if (mode & 04) {
    sddl += "(A;;FR;;;WD)";
  } else if (mode & 02) {
    sddl += "(A;;FW;;;WD)";
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                                     &sd, nullptr));
  const std::string text = read_file(path);
  ::DeleteFileA(path.c_str());
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
  ::LocalFree(sd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
  DWORD done = 0;
  EXPECT_TRUE(::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr));
  ::CloseHandle(h);
}

bool exists(const std::string& path) {
  return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool make_dir(const std::string& path) { return ::CreateDirectoryA(path.c_str(), nullptr) != 0; }

bool change_dir(const std::string& path) { return ::SetCurrentDirectoryA(path.c_str()) != 0; }

bool move_over(const std::string& from, const std::string& to) {
  for (int attempt = 0; attempt < 2000; ++attempt) {
    if (::MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    ::Sleep(1);
  }
  return false;
}

bool make_symlink(const std::string& target, const std::string& link) {
  return ::CreateSymbolicLinkA(link.c_str(), target.c_str(),
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
}

HeldOpen::HeldOpen(const std::string& path, bool share_read) {
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ, share_read ? FILE_SHARE_READ : 0, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) handle_ = h;
}

HeldOpen::~HeldOpen() {
  if (handle_ != nullptr) ::CloseHandle(static_cast<HANDLE>(handle_));
}

namespace {

void delete_program_files() {
  HKEY h = nullptr;
  if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, std::string(env::hive::kWindowsKey).c_str(), 0,
                      KEY_SET_VALUE, &h) == ERROR_SUCCESS) {
    ::RegDeleteValueA(h, "ProgramFilesDir");
    ::RegCloseKey(h);
  }
}

// Deletes the product key and everything below it.
void delete_product_key() {
  ::RegDeleteTreeA(HKEY_LOCAL_MACHINE, std::string(env::hive::kProductKey).c_str());
  ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, std::string(env::hive::kProductKey).c_str());
}

}  // namespace

IsolatedTest::IsolatedTest() : registry_("QOR_REGISTRY", dir_ / "registry.reg") {
  delete_product_key();
  // The Windows value starts absent too, as in an empty hive.
  had_program_files_ =
      env::hive::read_string(env::hive::kWindowsKey, "ProgramFilesDir", program_files_);
  delete_program_files();
  qor::log::testing::reset();
  qor::store::testing::reset();
}

IsolatedTest::~IsolatedTest() {
  qor::log::testing::reset();
  qor::store::testing::reset();
  delete_product_key();
  delete_program_files();
  if (had_program_files_)
    (void)env::hive::write_string(env::hive::kWindowsKey, "ProgramFilesDir", program_files_);
}

bool IsolatedTest::hive_exists() const { return env::hive::key_exists(env::hive::kProductKey); }

void IsolatedTest::remove_hive() const { delete_product_key(); }

void IsolatedTest::write_hive(std::string_view regedit) const {
  delete_product_key();
  // The few forms the tests write: section headers, strings (with \\ and \"
  // escapes) and dwords.
  std::string key;
  while (!regedit.empty()) {
    const auto lf = regedit.find('\n');
    std::string_view line = regedit.substr(0, lf);
    regedit.remove_prefix(lf == std::string_view::npos ? regedit.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
      key = std::string(line.substr(1, line.size() - 2));
      const auto slash = key.find('\\');
      key = slash == std::string::npos ? std::string() : key.substr(slash + 1);
      continue;
    }
    if (line.empty() || line.front() != '"' || key.empty()) continue;
    std::string name;
    std::size_t i = 1;
    for (; i < line.size() && line[i] != '"'; ++i) name += line[i];
    std::string_view data = line.substr(i + 2 <= line.size() ? i + 2 : line.size());
    if (data.substr(0, 6) == "dword:") {
      const auto n =
          static_cast<std::uint32_t>(std::stoul(std::string(data.substr(6)), nullptr, 16));
      EXPECT_TRUE(env::hive::write_dword(key, name, n));
    } else if (data.size() >= 2 && data.front() == '"') {
      std::string text;
      for (std::size_t j = 1; j + 1 < data.size(); ++j) {
        if (data[j] == '\\' && j + 2 < data.size()) ++j;
        text += data[j];
      }
      EXPECT_TRUE(env::hive::write_string(key, name, text));
    }
  }
}

#else  // POSIX

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qortest-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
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

void write_file(const std::string& path, std::string_view text, unsigned mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  set_mode(path, mode);
}

void set_mode(const std::string& path, unsigned mode) { ::chmod(path.c_str(), mode); }

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool make_dir(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0; }

bool change_dir(const std::string& path) { return ::chdir(path.c_str()) == 0; }

bool move_over(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

bool make_symlink(const std::string& target, const std::string& link) {
  return ::symlink(target.c_str(), link.c_str()) == 0;
}

IsolatedTest::IsolatedTest() : registry_("QOR_REGISTRY", dir_ / "registry.reg") {
  qor::log::testing::reset();
  qor::store::testing::reset();
}

IsolatedTest::~IsolatedTest() {
  qor::log::testing::reset();
  qor::store::testing::reset();
}

bool IsolatedTest::hive_exists() const { return exists(hive_path()); }

void IsolatedTest::remove_hive() const { std::filesystem::remove(hive_path()); }

void IsolatedTest::write_hive(std::string_view regedit) const { write_file(hive_path(), regedit); }

#endif

std::string reg_quote(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

ToolRun run_tool(const std::vector<std::string>& args, std::string_view input) {
  ChildProcess tool(QORCFG_BINARY, args, ChildOptions::with_input(std::string(input)));
  if (!tool.started()) {
    ADD_FAILURE() << "cannot start " << QORCFG_BINARY;
    return {};
  }
  ToolRun r;
  r.exit_code = tool.wait();
  r.out = tool.out();
  r.err = tool.err();
#ifdef _WIN32
  // The tool's text streams end their lines in CR LF; the tests compare LF.
  for (std::string* s : {&r.out, &r.err}) {
    std::string plain;
    for (std::size_t i = 0; i < s->size(); ++i)
      if (!((*s)[i] == '\r' && i + 1 < s->size() && (*s)[i + 1] == '\n')) plain += (*s)[i];
    *s = plain;
  }
#endif
  return r;
}

std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::string word;
  bool in_word = false;
  bool quoted = false;
  for (char c : line) {
    if (quoted) {
      if (c == '\'') {
        quoted = false;
      } else {
        word += c;
      }
    } else if (c == '\'') {
      quoted = in_word = true;
    } else if (c == ' ') {
      if (in_word) out.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) out.push_back(word);
  return out;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void IsolatedTest::configure_store(std::string config_dir) {
  if (config_dir.empty()) {
    config_dir = store_dir();
    (void)make_dir(config_dir);
  }
  write_hive("REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\VantorSoft\\QOR]\r\n\"ConfigDir\"=\"" +
             reg_quote(config_dir) + "\"\r\n");
}

}  // namespace qor::test
