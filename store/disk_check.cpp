// The free disk space check that installers run and that the store runs when
// "HomeDirectory" is set: at least 30 MiB available to unprivileged users on
// the volume that holds the path (or its nearest existing ancestor).
#include <cstring>

#include "QOR_api.h"
#include "core/c_api.h"
#include "platform/env.h"

namespace qor::store {
namespace {

constexpr double kMinFreeBytes = 31457280.0;
constexpr int kLowDiskSpace = 11;

int check_disk_space(const char* path) {
  if (path == nullptr || *path == '\0') return QOR_ERR_ILLEGAL_PARAMETERS;
  if (!env::names_volume(path)) return QOR_ERR_NO_DRIVE;
  auto free = env::free_bytes(path);
  return (free && *free >= kMinFreeBytes) ? 0 : kLowDiskSpace;
}

}  // namespace
}  // namespace qor::store

extern "C" QOR_API int QOR_CheckDiskSpace(const char* path) {
  return qor::c_call(11, [&] { return qor::store::check_disk_space(path); });
}
