// Backup and restore of the store file: installers copy QOR.cfg out before an
// upgrade and back afterwards. The backup is a plain copy to the caller's
// file; the restore replaces the store file atomically (creating the store's
// directory chain when it is missing), so a failed or interrupted restore
// leaves the old store whole.
#include <cstring>
#include <string>

#include "QOR_api.h"
#include "core/c_api.h"
#include "core/errlog.h"
#include "core/portable.h"
#include "platform/env.h"
#include "store/location.h"

namespace qor::store {
namespace {

using log::kStore;

constexpr std::size_t kMaxDirPath = 1023;

// The store file's path, from the configured directory; its own code when the
// directory is not configured (or the path would not fit its buffer).
int store_file(std::string& dir, std::string& file) {
  if (int rc = config_dir(dir); rc != 0) return rc;
  file = store_path_in(dir);
  return file.empty() ? QOR_ERR_NO_STORE : 0;
}

// A caller's path: not empty and shorter than the 260-byte path buffers.
bool usable(const char* path) {
  return path != nullptr && *path != '\0' && bounded_length(path, kPathBuffer) < kPathBuffer;
}

// Tests one directory of the chain, creating it when missing.
int ensure_directory(const std::string& path) {
  switch (env::kind_of(path)) {
    case env::Kind::directory:
      return 0;
    case env::Kind::missing:
      if (env::make_directory(path) == env::Err::ok || env::kind_of(path) == env::Kind::directory)
        return 0;
      QOR_LOG(kStore, "mkdir() failed!", path.c_str());
      return -1;
    default:
      QOR_LOG(kStore, path.c_str(), "is not a directory");
      return -1;
  }
}

}  // namespace

int make_dir(const std::string& directory) {
  if (directory.empty() || directory.size() > kMaxDirPath) return -1;
  for (const std::string& d : env::directory_chain(directory))
    if (int rc = ensure_directory(d); rc != 0) return rc;
  return 0;
}

int backup(const char* target) {
  if (!usable(target)) {
    QOR_LOG(kStore, "Illegal parameters", nullptr);
    return QOR_ERR_ILLEGAL_PARAMETERS;
  }
  std::string dir, file;
  if (int rc = store_file(dir, file); rc != 0) return rc;
  switch (env::kind_of(file)) {
    case env::Kind::regular:
      break;
    case env::Kind::missing:
      QOR_LOG(kStore, "No such file", file.c_str());
      return QOR_ERR_CFG_FILE;
    default:
      QOR_LOG(kStore, file.c_str(), "is not a file");
      return QOR_ERR_CFG_FILE;
  }
  std::string text;
  if (env::read_file(file, text) != env::Err::ok) {
    QOR_LOG(kStore, "fopen error! ", file.c_str());
    return QOR_ERR_CFG_FILE;
  }
  bool opened = false;
  if (env::write_new_file(target, text, opened) == env::Err::ok) return 0;
  if (!opened) {
    QOR_LOG(kStore, "fopen error! ", target);
    return QOR_ERR_FILE_OPEN;
  }
  QOR_LOG(kStore, "file copy failed!", nullptr);
  return QOR_ERR_FILE_IO;
}

int restore(const char* source) {
  if (!usable(source)) {
    QOR_LOG(kStore, "Illegal parameters", nullptr);
    return QOR_ERR_ILLEGAL_PARAMETERS;
  }
  std::string dir, file;
  if (int rc = store_file(dir, file); rc != 0) return rc;
  switch (env::kind_of(source)) {
    case env::Kind::regular:
      break;
    case env::Kind::missing:
      QOR_LOG(kStore, "No such file", source);
      return QOR_ERR_NO_SUCH_FILE;
    default:
      QOR_LOG(kStore, source, "is not a file");
      return QOR_ERR_NO_SUCH_FILE;
  }
  std::string text;
  if (env::Err e = env::read_file(source, text); e != env::Err::ok) {
    bool open_failed = e == env::Err::access || e == env::Err::not_found;
    QOR_LOG(kStore, open_failed ? "fopen error! " : "file copy failed!",
            open_failed ? source : nullptr);
    return open_failed ? QOR_ERR_FILE_OPEN : QOR_ERR_FILE_IO;
  }
  if (env::kind_of(dir) != env::Kind::directory && make_dir(dir) != 0) {
    QOR_LOG(kStore, "make_dir() failed!", dir.c_str());
    return QOR_ERR_FILE_OPEN;
  }
  // Writers of the store hold its lock while they replace it; so does the
  // restore, when there is a store to lock.
  env::FileLock lock;
  if (env::kind_of(file) == env::Kind::regular)
    (void)env::lock_file(file, env::LockMode::exclusive, lock);
  int rc = 0;
  switch (env::replace_file(file, text, env::Perm::standard, lock.held())) {
    case env::Replace::done:
      break;
    case env::Replace::cannot_create:
      QOR_LOG(kStore, "fopen failed!", file.c_str());
      rc = QOR_ERR_FILE_OPEN;
      break;
    case env::Replace::failed:
      QOR_LOG(kStore, "file copy failed!", nullptr);
      rc = QOR_ERR_FILE_IO;
      break;
    case env::Replace::not_durable:
      QOR_LOG(kStore, "closeConfigFile error!", nullptr);
      rc = QOR_ERR_CFG_FILE;
      break;
  }
  if (lock.held()) (void)lock.release();
  return rc;
}

}  // namespace qor::store

extern "C" {

QOR_API int QOR_backupCfgStorage(const char* target) {
  return qor::c_call(QOR_ERR_FILE_IO, [&] { return qor::store::backup(target); });
}

QOR_API int QOR_restoreCfgStorage(const char* source) {
  return qor::c_call(QOR_ERR_FILE_IO, [&] { return qor::store::restore(source); });
}

}  // extern "C"
