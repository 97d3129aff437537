// Backup and restore of the store file: installers copy QOR.cfg out before an
// upgrade and back afterwards. The backup is a plain copy to the caller's
// file; the restore replaces the store file atomically (creating the store's
// directory chain when it is missing), so a failed or interrupted restore
// leaves the old store whole. A source that does not load as a store (a
// duplicate name, an over-long field) is refused: every get on the restored
// file would fail.
#include <cstring>
#include <string>

#include "QOR_api.h"
#include "core/c_api.h"
#include "core/errlog.h"
#include "core/file_check.h"
#include "core/last_error.h"
#include "core/portable.h"
#include "core/replace_status.h"
#include "platform/env.h"
#include "store/cfgfile.h"
#include "store/location.h"
#include "store/store.h"

namespace qor::store {
namespace {

using log::kStore;

constexpr std::size_t kMaxDirPath = 1023;

// The store file's path, from the configured directory; its own code when the
// directory is not configured (or the path would not fit its buffer).
Status store_file(std::string& dir, std::string& file) {
  if (Status s = config_dir(dir); !s.is_ok()) return s;
  file = store_path_in(dir);
  return file.empty() ? Code::no_store : Code::ok;
}

// A caller's path: not empty and shorter than the 260-byte path buffers.
bool usable(const char* path) {
  return path != nullptr && *path != '\0' && bounded_length(path, kPathBuffer) < kPathBuffer;
}

// The detail for a file that check_presence() did not find regular.
void explain_presence(const std::string& path, Presence p) {
  last_error::set_for(path, p == Presence::missing ? "no such file" : "not a regular file");
}

// Tests one directory of the chain, creating it when missing.
Status ensure_directory(const std::string& path) {
  switch (env::kind_of(path)) {
    case env::Kind::directory:
      return Code::ok;
    case env::Kind::missing:
      if (env::make_directory(path) == env::Err::ok || env::kind_of(path) == env::Kind::directory)
        return Code::ok;
      QOR_LOG(kStore, "mkdir() failed!", path.c_str());
      last_error::set_for(path, "cannot create the directory", true);
      return Code::failed;
    default:
      QOR_LOG(kStore, path.c_str(), "is not a directory");
      last_error::set_for(path, "not a directory");
      return Code::failed;
  }
}

// The restore's steps once the source's text is read: refused unless it
// loads as a store, then the atomic replace of the store file under its lock.
Status restore_into(const std::string& dir, const std::string& file, std::string_view text,
                    const std::string& source) {
  // A store path that holds something other than a regular file is refused,
  // as gets and sets refuse it; only a missing store is made.
  if (const Presence p = check_presence(kStore, file.c_str(), false); p == Presence::not_a_file) {
    explain_presence(file, p);
    return Code::cfg_file;
  }
  // A file that does not load as a store would make every later get fail:
  // it is refused, and the store stays as it is.
  Table check;
  if (const Load why = check.load(text); why != Load::ok) {
    QOR_LOG(kStore, "openConfigFile error:", source.c_str());
    last_error::set_for(source, "not a store: " + describe_load_failure(text, check, why));
    return Code::cfg_file;
  }
  if (env::kind_of(dir) != env::Kind::directory && !make_dir(dir).is_ok()) {
    QOR_LOG(kStore, "make_dir() failed!", dir.c_str());
    return Code::file_open;
  }
  // Writers of the store hold its lock while they replace it; so does the
  // restore, when there is a store to lock. A restore that cannot have the
  // lock changes nothing: a writer inside its locked section would rename
  // its text, built from the older file, over the restored one.
  env::FileLock lock;
  if (env::kind_of(file) == env::Kind::regular) {
    const env::Err e = env::lock_file(file, env::LockMode::in_turn, lock);
    if (e != env::Err::ok && e != env::Err::not_found) {
      QOR_LOG(kStore, "lockConfigFile error:", file.c_str());
      explain_lock_failure(file, e);
      return Code::lock;
    }
  }
  // A store whose directory refuses the new file, or of several names, is
  // rewritten in place as a set rewrites it.
  env::InPlace how = env::InPlace::no;
  const Status s =
      replace_status(env::replace_file(file, text, {.holding_lock = lock.held(), .in_place = &how}),
                     {Code::file_open, Code::file_io, Code::cfg_file});
  note_write(file, how);
  if (s == Code::file_open) {
    QOR_LOG(kStore, "fopen failed!", file.c_str());
    last_error::set_for(file, "cannot create the new file beside it", true);
  }
  if (s == Code::file_io) {
    QOR_LOG(kStore, "file copy failed!", nullptr);
    last_error::set_for(file, "cannot write the new text", true);
  }
  if (s == Code::cfg_file) {
    QOR_LOG(kStore, "closeConfigFile error!", nullptr);
    last_error::set_for(file, "restored, but its directory could not be synced", true);
  }
  if (lock.held()) (void)lock.release();
  return s;
}

}  // namespace

Status make_dir(const std::string& directory) {
  if (directory.empty() || directory.size() > kMaxDirPath) return Code::failed;
  for (const std::string& d : env::directory_chain(directory))
    if (Status s = ensure_directory(d); !s.is_ok()) return s;
  return Code::ok;
}

Status backup(const char* target) {
  last_error::clear();
  if (!usable(target)) {
    QOR_LOG(kStore, "Illegal parameters", nullptr);
    last_error::set("the target must be a path of 1 to 259 bytes");
    return Code::illegal_parameters;
  }
  std::string dir, file;
  if (Status s = store_file(dir, file); !s.is_ok()) return s;
  if (const Presence p = check_presence(kStore, file.c_str()); p != Presence::regular) {
    explain_presence(file, p);
    return Code::cfg_file;
  }
  std::string text;
  env::FileStamp store{};
  if (!env::stamp_file(file, store) || env::read_file(file, text) != env::Err::ok) {
    QOR_LOG(kStore, "fopen error! ", file.c_str());
    last_error::set_for(file, "cannot read the file", true);
    return Code::cfg_file;
  }
  // The copy goes into place whole (a reader of the target never sees half
  // of it, a failure leaves the old target), never wider open than the
  // store, and never into anything but a regular file (a FIFO planted there
  // would hold the call for ever), nor through a symbolic link of another
  // user's.
  if (const Presence p = check_presence(kStore, target, false); p == Presence::not_a_file) {
    explain_presence(target, p);
    return Code::file_open;
  }
  const Status s = replace_status(
      env::replace_file(target, text,
                        {.for_caller = true, .no_wider_than = &store, .copied_from = &file}),
      {Code::file_open, Code::file_io, Code::file_io});
  if (s == Code::file_open) {
    QOR_LOG(kStore, "fopen error! ", target);
    last_error::set_for(target, "cannot create the file", true);
  }
  if (s == Code::file_io) {
    QOR_LOG(kStore, "file copy failed!", nullptr);
    last_error::set_for(target, "cannot write the copy", true);
  }
  return s;
}

Status restore(const char* source) {
  last_error::clear();
  if (!usable(source)) {
    QOR_LOG(kStore, "Illegal parameters", nullptr);
    last_error::set("the source must be a path of 1 to 259 bytes");
    return Code::illegal_parameters;
  }
  std::string dir, file;
  if (Status s = store_file(dir, file); !s.is_ok()) return s;
  if (const Presence p = check_presence(kStore, source); p != Presence::regular) {
    explain_presence(source, p);
    return Code::no_such_file;
  }
  std::string text;
  if (env::Err e = env::read_file(source, text); e != env::Err::ok) {
    bool open_failed = e == env::Err::access || e == env::Err::not_found;
    QOR_LOG(kStore, open_failed ? "fopen error! " : "file copy failed!",
            open_failed ? source : nullptr);
    last_error::set_for(source, "cannot read the file", true);
    return open_failed ? Code::file_open : Code::file_io;
  }
  return restore_into(dir, file, text, source);
}

Status restore_text(std::string_view text, const std::string& source) {
  last_error::clear();
  std::string dir, file;
  if (Status s = store_file(dir, file); !s.is_ok()) return s;
  return restore_into(dir, file, text, source);
}

}  // namespace qor::store

extern "C" {

QOR_API int QOR_backupCfgStorage(const char* target) {
  return qor::c_call(qor::Code::file_io, [&] { return qor::store::backup(target); });
}

QOR_API int QOR_restoreCfgStorage(const char* source) {
  return qor::c_call(qor::Code::file_io, [&] { return qor::store::restore(source); });
}

}  // extern "C"
