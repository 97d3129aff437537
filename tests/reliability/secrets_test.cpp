// A canary password, made fresh for each run, sealed, stored, listed and
// unsealed through every path that carries passwords (sealing, proxy and
// outbound proxy lists, sealed private keys; through the library and through
// qorcfg), with the error log on and with failing calls among them. It must
// never appear in a file (the store, the log, the hive, a temporary file),
// in qorcfg's error output or, unless asked for, its normal output; and once
// the caller has wiped its own copies, nowhere in the process's memory: the
// library wipes every buffer that held it. The test keeps only a masked copy
// of the canary, so that its search finds no copy of its own making.
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "CM_api.h"
#include "MR_api.h"
#include "QOR_api.h"
#include "QOR_status.h"
#include "tests/reliability/harness.h"
#include "tests/support/fixture.h"

namespace qor::test {
namespace {

constexpr unsigned char kMask = 0xA5;
constexpr std::size_t kSecretDigits = 16;

// The canary: "Canary-" and 16 random hex digits, written without any
// library formatting (which could leave copies on the stack). Only the
// digits are searched for, through a masked copy.
class Canary {
 public:
  Canary() {
    unsigned char bytes[kSecretDigits / 2];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
      throw std::runtime_error("no random bytes");
    std::memcpy(text_, "Canary-", 7);
    for (std::size_t i = 0; i < kSecretDigits; ++i) {
      const unsigned nibble = (bytes[i / 2] >> (i % 2 == 0 ? 4 : 0)) & 0xF;
      text_[7 + i] = "0123456789abcdef"[nibble];
      masked_[i] = static_cast<unsigned char>(text_[7 + i] ^ kMask);
    }
    ::explicit_bzero(bytes, sizeof bytes);
  }
  ~Canary() { wipe(); }
  Canary(const Canary&) = delete;
  Canary& operator=(const Canary&) = delete;

  [[nodiscard]] const char* text() const { return text_; }
  void wipe() { ::explicit_bzero(text_, sizeof text_); }

  // Whether `data` holds the canary's digits.
  [[nodiscard]] bool in(const void* data, std::size_t n) const {
    const auto* p = static_cast<const unsigned char*>(data);
    const unsigned char first = masked_[0] ^ kMask;
    for (std::size_t i = 0; i + kSecretDigits <= n; ++i) {
      if (p[i] != first) continue;
      std::size_t j = 1;
      while (j < kSecretDigits && (p[i + j] ^ kMask) == masked_[j]) ++j;
      if (j == kSecretDigits) return true;
    }
    return false;
  }
  [[nodiscard]] bool in(const std::string& s) const { return in(s.data(), s.size()); }

 private:
  char text_[7 + kSecretDigits + 1] = {};
  unsigned char masked_[kSecretDigits] = {};
};

// Files below `dir` (recursively) that hold the canary.
std::vector<std::string> files_holding(const Canary& canary, const std::string& dir) {
  std::vector<std::string> found;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  while (const dirent* e = d ? ::readdir(d.get()) : nullptr) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      for (std::string& f : files_holding(canary, path)) found.push_back(std::move(f));
    } else if (S_ISREG(st.st_mode) && canary.in(read_file(path))) {
      found.push_back(path);
    }
  }
  return found;
}

// Where in the process's writable memory the canary's digits are, as
// "start-end" of each mapping that holds them.
[[maybe_unused]] std::vector<std::string> memory_holding(const Canary& canary) {
  std::vector<std::string> found;
  std::unique_ptr<FILE, int (*)(FILE*)> maps(std::fopen("/proc/self/maps", "r"), &std::fclose);
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (!maps || mem < 0) return {"cannot read /proc/self"};
  std::vector<unsigned char> chunk(1 << 20);
  char line[512];
  while (std::fgets(line, sizeof line, maps.get()) != nullptr) {
    unsigned long lo = 0, hi = 0;
    char perms[8] = {};
    if (std::sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) != 3) continue;
    if (perms[0] != 'r' || perms[1] != 'w' || std::strstr(line, "[vvar") != nullptr) continue;
    for (unsigned long at = lo; at < hi;) {
      const std::size_t want = std::min<unsigned long>(chunk.size(), hi - at);
      const ssize_t got = ::pread(mem, chunk.data(), want, static_cast<off_t>(at));
      if (got <= 0) break;
      if (canary.in(chunk.data(), static_cast<std::size_t>(got))) {
        found.push_back(line);
        break;
      }
      if (at + static_cast<unsigned long>(got) >= hi ||
          static_cast<std::size_t>(got) <= kSecretDigits)
        break;
      at += static_cast<unsigned long>(got) - kSecretDigits;  // the chunks overlap
    }
  }
  ::close(mem);
  ::explicit_bzero(chunk.data(), chunk.size());
  return found;
}

class Secrets : public IsolatedTest {
 protected:
  Secrets() {
    const std::string cfg = store_dir();
    ::mkdir(cfg.c_str(), 0755);
    const std::string keys = dir_ / "seal.key";
    write_file(keys, "0123456789abcdef 23456789abcdef01 456789abcdef0123 1234567890abcdef\n", 0600);
    write_file(hive_path(),
               "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\VantorSoft\\QOR]\r\n"
               "\"ConfigDir\"=\"" +
                   cfg + "\"\r\n\"SealKeyFile\"=\"" + keys + "\"\r\n");
    write_file(store_file(),
               "CFG_CFG_DEBUG_LOG_ON=1\r\nDebugLogPath=" + cfg + "\r\n# secrets stay sealed\r\n");
  }
  [[nodiscard]] std::string log_text() const { return read_file(store_dir() + "/CFG_error.log"); }
};

TEST_F(Secrets, LibraryPathsLeaveNoTraceOfThePassword) {
  Canary canary;
  // Outputs that held the password are the caller's to wipe, and are wiped.
  char sealed[1024], id[256], password[256], list[1024] = "", outlist[1024] = "";
  char host[1024], key_value[1024], name_out[1024], key_out[1024], small[8];
  unsigned short port = 0, type = 0, second = 0;
  {
    ASSERT_EQ(CM_encryptIDPW("svcuser", canary.text(), sealed, sizeof sealed), 0);
    ASSERT_EQ(QOR_setCfgData("SealedLogin", sealed), 0);
    unsigned short len = sizeof sealed;
    ASSERT_EQ(QOR_getCfgData("SealedLogin", sealed, &len), 0);
    ASSERT_EQ(CM_decryptIDPW(sealed, id, sizeof id, password, sizeof password), 0);
    EXPECT_STREQ(password, canary.text());

    ASSERT_EQ(MR_addProxyToProxyHost("proxy1", 8080, 2, "svcuser", canary.text(), list), 0);
    ASSERT_EQ(QOR_setCfgData("ProxyList", list), 0);
    len = sizeof list;
    ASSERT_EQ(QOR_getCfgData("ProxyList", list, &len), 0);
    ASSERT_EQ(MR_queryProxy(1, host, &port, &type, id, password, list), 0);
    EXPECT_STREQ(password, canary.text());
    EXPECT_EQ(MR_queryProxy(5, host, &port, &type, id, password, list), QOR_ERR_ITEM_NOT_FOUND);

    ASSERT_EQ(MR_addOutProxy("gw", 3128, 7, "svcuser", canary.text(), outlist), 0);
    ASSERT_EQ(QOR_setCfgData("OutProxy", outlist), 0);
    ASSERT_EQ(MR_queryOutProxy(1, host, &port, &second, id, password, outlist), 0);
    EXPECT_STREQ(password, canary.text());
    ASSERT_EQ(MR_findOutProxy("gw", 3128, &second, id, password, outlist), 0);
    EXPECT_STREQ(password, canary.text());

    ASSERT_EQ(MR_composeE2EPrivateKey("server01", canary.text(), key_value), 0);
    ASSERT_EQ(QOR_setCfgData("E2EPrivateKey", key_value), 0);
    ASSERT_EQ(MR_decomposeE2EPrivateKey(name_out, key_out, key_value), 0);
    EXPECT_STREQ(key_out, canary.text());

    char missing[8];
    len = sizeof missing;
    EXPECT_EQ(QOR_getCfgData("Missing", missing, &len), QOR_ERR_NO_ENTRY);  // logged
    // Failing calls with the password in hand: too small an output.
    EXPECT_EQ(CM_encryptIDPW("svcuser", canary.text(), small, sizeof small), -1);
    EXPECT_EQ(CM_decryptIDPW(sealed, id, sizeof id, small, sizeof small), -1);
  }
  canary.wipe();
  ::explicit_bzero(password, sizeof password);
  ::explicit_bzero(key_out, sizeof key_out);
  ::explicit_bzero(small, sizeof small);

  EXPECT_FALSE(log_text().empty()) << "the failing calls were not logged";
  for (const std::string& f : files_holding(canary, dir_.path()))
    ADD_FAILURE() << "the password is in " << f;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  std::printf("[ figures  ] secrets (library): memory not searched under a sanitizer\n");
#else
  const auto in_memory = memory_holding(canary);
  for (const std::string& where : in_memory)
    ADD_FAILURE() << "the password is in memory at " << where;
  std::printf(
      "[ figures  ] secrets (library): %zu files and %zu memory mappings hold the "
      "password\n",
      files_holding(canary, dir_.path()).size(), in_memory.size());
#endif
}

TEST_F(Secrets, ToolPathsShowThePasswordOnlyWhenAsked) {
  Canary canary;
  const std::string credentials = std::string("svcuser\n") + canary.text() + "\n";
  long leaks = 0;
  auto quiet = [&](const ToolRun& r, const std::string& what, bool shown_on_request = false) {
    if (canary.in(r.err)) {
      ++leaks;
      ADD_FAILURE() << what << ": the password is in the error output";
    }
    if (!shown_on_request && canary.in(r.out)) {
      ++leaks;
      ADD_FAILURE() << what << ": the password is in the output";
    }
    if (shown_on_request && !canary.in(r.out))
      ADD_FAILURE() << what << ": the password asked for is not shown";
  };

  const ToolRun seal = run_tool({"seal", "svcuser"}, std::string(canary.text()) + "\n");
  ASSERT_EQ(seal.exit_code, 0) << seal.err;
  quiet(seal, "seal");
  std::string sealed = seal.out.substr(0, seal.out.find('\n'));
  quiet(run_tool({"set", "SealedLogin", sealed}), "set");
  quiet(run_tool({"unseal", sealed}), "unseal");
  quiet(run_tool({"unseal", sealed, "--show-password"}), "unseal --show-password", true);
  std::string tampered = sealed;
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == '0' ? '1' : '0';
  quiet(run_tool({"unseal", tampered, "--show-password"}), "unseal of a changed text");

  const ToolRun add =
      run_tool({"proxy", "add", "ProxyList", "proxy1", "8080", "2", "--credentials"}, credentials);
  EXPECT_EQ(add.exit_code, 0) << add.err;
  quiet(add, "proxy add");
  quiet(run_tool({"proxy", "add", "ProxyList", "bad:host", "8080", "2", "--credentials"},
                 credentials),
        "a refused proxy add");
  quiet(run_tool({"proxy", "list", "ProxyList"}), "proxy list");
  quiet(run_tool({"proxy", "list", "ProxyList", "--show-password"}), "proxy list --show-password",
        true);
  const ToolRun out = run_tool({"outproxy", "add", "OutProxy", "gw", "3128", "7"}, credentials);
  EXPECT_EQ(out.exit_code, 0) << out.err;
  quiet(out, "outproxy add");
  quiet(run_tool({"outproxy", "list", "OutProxy"}), "outproxy list");
  quiet(run_tool({"list"}), "list");
  quiet(run_tool({"list", "--json"}), "list --json");
  quiet(run_tool({"get", "Missing"}), "a failing get");

  EXPECT_FALSE(log_text().empty()) << "the failing calls were not logged";
  const auto files = files_holding(canary, dir_.path());
  for (const std::string& f : files) ADD_FAILURE() << "the password is in " << f;
  std::printf("[ figures  ] secrets (qorcfg): %ld outputs and %zu files hold the password\n", leaks,
              files.size());
}

}  // namespace
}  // namespace qor::test
