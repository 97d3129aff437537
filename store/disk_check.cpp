// The free disk space check that installers run and that the store runs when
// "HomeDirectory" is set: at least 30 MiB available to unprivileged users on
// the volume that holds the path (or its nearest existing ancestor).
#include <cstring>

#include "QOR_api.h"
#include "core/c_api.h"
#include "platform/env.h"
#include "store/store.h"

namespace qor::store {
namespace {

constexpr double kMinFreeBytes = 31457280.0;

}  // namespace

Status check_disk_space(const char* path) {
  if (path == nullptr || *path == '\0') return Code::illegal_parameters;
  if (!env::names_volume(path)) return Code::no_drive;
  auto free = env::free_bytes(path);
  return (free && *free >= kMinFreeBytes) ? Code::ok : Code::low_disk_space;
}

}  // namespace qor::store

extern "C" QOR_API int QOR_CheckDiskSpace(const char* path) {
  return qor::c_call(qor::Code::low_disk_space, [&] { return qor::store::check_disk_space(path); });
}
