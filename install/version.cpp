// Version checks: the installed infrastructure version and build number kept
// in the store as "QORVersion" and "BuildNo", and their comparison with the
// version and build an installer requires; and the free-space check of the
// default target directory ("ProgramFilesDir" in the settings hive).
#include "install/version.h"

#include <string>

#include "QOR_api.h"
#include "core/c_api.h"
#include "core/errlog.h"
#include "platform/env.h"
#include "store/store.h"

namespace qor::install {
namespace {

// Results of the version comparison (0 when nothing is installed).
constexpr int kOlder = 1;
constexpr int kSameOrNewer = 2;

constexpr const char* kVersionKey = "QORVersion";
constexpr const char* kBuildKey = "BuildNo";

// Reads one value with the caller's buffer and length; the length is updated
// only when the read succeeds.
[[nodiscard]] bool read_value(const char* name, char* buffer, unsigned short* length) noexcept {
  if (length == nullptr) return QOR_getCfgData(name, buffer, nullptr) == 0;
  unsigned short n = *length;
  if (QOR_getCfgData(name, buffer, &n) != 0) return false;
  *length = n;
  return true;
}

Status current_version(char* version, unsigned short* version_len, char* build,
                       unsigned short* build_len) noexcept {
  if (version == nullptr || build == nullptr) return Code::illegal_parameters;
  if (!read_value(kVersionKey, version, version_len) || !read_value(kBuildKey, build, build_len)) {
    QOR_LOG(log::kStore, "getConfigData error!", nullptr);
    return Code::no_version;
  }
  return Code::ok;
}

Result check_version(const char* version, const char* build) noexcept {
  if (version == nullptr || *version == '\0' || build == nullptr || *build == '\0')
    return Code::illegal_parameters;
  char installed_version[1025] = {};
  char installed_build[1025] = {};
  unsigned short version_len = 1024;
  unsigned short build_len = 1024;
  if (!current_version(installed_version, &version_len, installed_build, &build_len).is_ok())
    return Result::number(0);
  return Result::number(compare_versions(installed_version, installed_build, version, build));
}

// The default target directory is read into a buffer of this size,
// terminator included; a longer value counts as unreadable.
constexpr std::size_t kDirectoryBuffer = 260;

Status check_default_target() {
  std::string dir;
  if (!env::hive::read_string(env::hive::kWindowsKey, "ProgramFilesDir", dir) ||
      dir.size() >= kDirectoryBuffer || dir.find('\0') != std::string::npos)
    return Code::low_disk_space;
  return store::check_disk_space(dir.c_str());
}

}  // namespace

double version_number(const char* text) noexcept {
  // Read in the "C" locale, so that a caller that set a locale with a
  // decimal comma still reads 1.5 as one and a half.
  return env::c_number(text);
}

int compare_versions(const char* installed_version, const char* installed_build,
                     const char* required_version, const char* required_build) noexcept {
  double have = version_number(installed_version);
  double need = version_number(required_version);
  if (have == need) {
    have = version_number(installed_build);
    need = version_number(required_build);
  }
  return have < need ? kOlder : kSameOrNewer;
}

}  // namespace qor::install

extern "C" QOR_API int QOR_GetCurrentQORVersion(char* version, unsigned short* versionLen,
                                                char* build, unsigned short* buildLen) {
  return qor::c_call(qor::Code::no_version, [&] {
    return qor::install::current_version(version, versionLen, build, buildLen);
  });
}

extern "C" QOR_API int QOR_CheckQORVersion(const char* version, const char* build) {
  return qor::c_call(qor::Code::ok, [&] { return qor::install::check_version(version, build); });
}

extern "C" QOR_API int QOR_CheckDefaultTargetDiskSpace(void) {
  return qor::c_call(qor::Code::low_disk_space,
                     [] { return qor::install::check_default_target(); });
}
