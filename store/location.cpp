// Resolution of the store's location and the checks on the store file.
#include "store/location.h"

#include <mutex>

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
    case Presence::not_a_file:
      last_error::set(path + ": not a regular file");
      return code;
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

}  // namespace

Status config_dir(std::string& out) {
  std::string value;
  if (env::hive::read_string(env::hive::kProductKey, "QATest", value)) {
    // Its presence selects the current directory; its text is not used.
    out = env::current_directory();
    if (out.size() > 1 && env::is_separator(out.back())) out.pop_back();
  } else if (!env::hive::read_string(env::hive::kProductKey, "ConfigDir", out)) {
    last_error::set("the settings hive " + env::hive::path() +
                    " names no configuration directory (\"ConfigDir\" under "
                    "HKEY_LOCAL_MACHINE\\" +
                    std::string(env::hive::kProductKey) + ")");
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
