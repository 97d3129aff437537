// Resolution of the store's location and the checks on the store file.
#include "store/location.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/errlog.h"
#include "core/file_check.h"
#include "core/last_error.h"
#include "core/status.h"
#include "platform/env.h"

namespace qor::store {
namespace {

// The process-wide path of the store file, resolved once, and the lock that
// serialises the threads of the process around resolving it.
env::ForkSafeMutex g_init_lock{env::kRankStorePath};
std::string g_config_file_path;

// The checks on the store file: Code::ok when it is a regular file (or, with
// `create`, was missing and is now created empty); else `code` for a file
// that is missing or not a file, Code::cfg_file for one that cannot be
// created.
Status check_file(const std::string& path, bool create, Code code) {
  switch (check_presence(log::kStore, path.c_str(), !create)) {
    case Presence::regular:
      return Code::ok;
    case Presence::not_a_file: {
      std::error_code loop;
      (void)std::filesystem::status(path, loop);
      last_error::set(path + (loop == std::errc::too_many_symbolic_link_levels
                                  ? ": not a regular file (a loop of symbolic links)"
                                  : ": not a regular file"));
      return code;
    }
    case Presence::missing:
      break;
  }
  if (!create) {
    last_error::set(path + ": no such file");
    return code;
  }
  if (env::create_if_missing(path, env::Perm::standard) != env::Err::ok) {
    QOR_LOG(log::kStore, "Can't create cfg file:", path.c_str());
    last_error::set(path + ": cannot create the file: " + env::last_error_text());
    return Code::cfg_file;
  }
  return Code::ok;
}

// Where `dir` holds a character that no path may hold (NUL; on Windows
// also the control characters and <>"|?*), or npos.
std::size_t forbidden_in_path(std::string_view dir) noexcept {
#ifdef _WIN32
  for (std::size_t i = 0; i < dir.size(); ++i) {
    const auto c = static_cast<unsigned char>(dir[i]);
    if (c < 32 || std::string_view("<>\"|?*").find(static_cast<char>(c)) != std::string_view::npos)
      return i;
  }
  return std::string_view::npos;
#else
  return dir.find('\0');
#endif
}

// `c` named for a message: "a NUL byte", "the byte 0x0a", "\"|\"".
std::string describe_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u == 0) return "a NUL byte";
  if (u < 32) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", u);
    return std::string("the byte ") + hex;
  }
  return std::string("\"") + c + "\"";
}

// `s` with its control characters shown as "?", for a message.
std::string printable(std::string s) {
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 32) c = '?';
  return s;
}

}  // namespace

Status config_dir(std::string& out) {
  // Both values from one look at the hive: one open of it per resolution.
  std::array<env::hive::ValueRead, 2> values;
  values[0].name = "QATest";
  values[0].want_text = false;  // its presence alone counts
  values[1].name = "ConfigDir";
  env::hive::read_values(env::hive::kProductKey, values);
  const env::hive::ValueRead& qa_test = values[0];
  env::hive::ValueRead& named = values[1];
  if (qa_test.exists) {
    // Its presence selects the current directory; its type and text are not
    // used.
    out = env::current_directory();
    if (out.size() > 1 && env::is_separator(out.back())) out.pop_back();
  } else if (named.is_string) {
    out = std::move(named.text);
  } else {
    last_error::set("the settings hive " + env::hive::path() +
                    " names no configuration directory (\"ConfigDir\" under "
                    "HKEY_LOCAL_MACHINE\\" +
                    std::string(env::hive::kProductKey) + ")");
    return Code::no_store;
  }
  // A hand-edited or damaged hive may hold what no path can: the name
  // would end early, at a file other than the store's.
  if (const std::size_t bad = forbidden_in_path(out); bad != std::string::npos) {
    last_error::set("the configuration directory \"" + printable(out.substr(0, 64)) +
                    "\" in the settings hive " + env::hive::path() + " holds " +
                    describe_char(out[bad]) + ", which a path cannot hold, at offset " +
                    std::to_string(bad));
    out.clear();
    return Code::no_store;
  }
  if (out.empty() || out.size() >= kPathBuffer) {
    last_error::set("the configuration directory \"" + out.substr(0, 64) +
                    "\" is empty or too long for the 260-byte path buffer");
    return Code::no_store;
  }
  return Code::ok;
}

std::string store_path_in(const std::string& dir) {
  std::string path = env::configured_file_path(dir, kFileName);
  return path.size() < kPathBuffer ? path : std::string();
}

Status resolved_store_path(bool create, std::string& out) {
  std::lock_guard<env::ForkSafeMutex> hold(g_init_lock);
  if (g_config_file_path.empty()) {
    std::string dir;
    if (Status s = config_dir(dir); !s.is_ok()) return s;
    std::string path = store_path_in(dir);
    if (path.empty()) {
      last_error::set(dir + ": the store's path would not fit the 260-byte path buffer");
      return Code::no_store;
    }
    if (Status s = check_file(path, create, Code::no_store); !s.is_ok()) return s;
    g_config_file_path = std::move(path);
  }
  out = g_config_file_path;
  return Code::ok;
}

Status check_config_file(const std::string& path, bool create) {
  return check_file(path, create, Code::cfg_file);
}

namespace testing {
void reset_location() noexcept {
  std::lock_guard<env::ForkSafeMutex> hold(g_init_lock);
  g_config_file_path.clear();
}
}  // namespace testing

}  // namespace qor::store
