// Internal interface of the configuration store, shared by the exported
// get/set functions, backup and restore, and the lifecycle services that need
// a read-modify-write of one value under a single hold of the store's lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/status.h"
#include "platform/env.h"

namespace qor::store {

// The four store operations behind the exported functions (same arguments,
// same results, as a Status).
[[nodiscard]] Status set(const char* name, const char* value);
[[nodiscard]] Status get(const char* name, char* buffer, unsigned short* lineLen);
[[nodiscard]] Status set_ex(const char* path, const char* name, const char* value);
[[nodiscard]] Status get_ex(const char* path, const char* name, char* buffer,
                            unsigned short* lineLen);

// Every entry of the plain store (path == nullptr) or of the file at `path`,
// in file order, values as a get gives them. Code::ok or the get's codes.
[[nodiscard]] Status list(const char* path, std::vector<std::pair<std::string, std::string>>& out);

// Removes the entry `name` from the plain store (path == nullptr) or the file
// at `path`, under the file's exclusive lock and with the atomic replace: its
// line goes (with the blank line an append put before it: with_removed() of
// cfgfile.h), every other byte stays. Code::ok, Code::no_entry when there is
// no such entry, Code::illegal_parameters for an empty or over-long name,
// else the set's codes.
[[nodiscard]] Status remove(const char* path, const char* name);

// Sets every name to its value in the plain store (path == nullptr) or the
// file at `path`: one exclusive hold of the lock, one atomic replace, all or
// nothing. Every pair is checked as a set checks it before anything is
// touched; for a refused one the result is Code::illegal_parameters and
// `refused` (when given) receives its index. The steps a set takes first for
// "HomeDirectory" and "ProductInfo" apply to each. A later pair of the same
// name wins. Code::ok or the set's codes.
[[nodiscard]] Status set_many(const char* path,
                              const std::vector<std::pair<std::string, std::string>>& entries,
                              std::size_t* refused = nullptr);

// Replaces the plain store (path == nullptr) or the file at `path` with
// `next`, under the file's exclusive lock and with the atomic replace, but
// only if it still holds exactly `expected` (what the caller read before it
// began its change): the change of an editor, made over minutes, never
// undoes a change someone else made meanwhile. `next` must load as a store.
// Code::ok, Code::set_failed with `changed_meanwhile` set when the file no
// longer holds `expected`, Code::cfg_file for a `next` that does not load
// (the detail names the line), else the set's codes.
[[nodiscard]] Status replace_if_unchanged(const char* path, std::string_view expected,
                                          std::string_view next, bool& changed_meanwhile);

// One change of the plain store (path == nullptr) or of the file at `path`
// that sets every name of `sets` to its value and then removes every entry
// named in `removals` (a name with no entry is passed over): one exclusive
// hold of the lock, one atomic replace, all or nothing, every other line
// byte for byte as it was. Everything is checked before anything is
// touched: a set as a set checks it (the steps for "HomeDirectory" and
// "ProductInfo" included), a removal as a remove checks its name; for the
// first refused one the result is its status (Code::illegal_parameters, or
// what the disk-space check of "HomeDirectory" gave) and `refused` (when
// given) receives its index, a removal's counted after the sets. Code::ok or
// the set's codes.
[[nodiscard]] Status apply(const char* path,
                           const std::vector<std::pair<std::string, std::string>>& sets,
                           const std::vector<std::string>& removals,
                           std::size_t* refused = nullptr);

// The restore of the plain store (as QOR_restoreCfgStorage) from a text the
// caller read from elsewhere (standard input); `source` names it in
// messages. Code::ok or the restore's codes.
[[nodiscard]] Status restore_text(std::string_view text, const std::string& source);

// The outcome of an update callback.
enum class Update {
  write,  // store the new value
  keep,   // leave the store as it is; the update returns the callback's status
};

// Reads the value of `name` (found or not) and lets `change` decide on a new
// value, all under one exclusive hold of the plain store's lock, with the
// same steps, messages and codes as the set operation. `change` receives the
// current value (trailing blanks removed, as a get gives it) or nullptr when
// there is no entry, and sets `status` to what the update returns when it
// keeps the store unchanged. Returns Code::ok, the set's codes, or `status`.
// `change` must not call the store itself (the lock is held).
using UpdateFn =
    std::function<Update(const std::string* current, std::string& next, Status& status)>;
[[nodiscard]] Status update(const char* name, const UpdateFn& change);

// The free disk space check of QOR_CheckDiskSpace: Code::ok when the volume
// that holds `path` has at least 30 MiB for unprivileged users,
// Code::low_disk_space when it has less or that cannot be found out,
// Code::no_drive for a path that names no volume, Code::illegal_parameters
// for an empty one.
[[nodiscard]] Status check_disk_space(const char* path);

// After a replace of the store file `path` that wrote it as `how` tells:
// the first rewrite in place of that file in this process is told to the
// error log (such a write is not atomic: a crash during it can leave a
// partial file).
void note_write(const std::string& path, env::InPlace how);

// Leaves why the lock of `path` could not be had (`e` is not ok) as the
// thread's detail.
void explain_lock_failure(const std::string& path, env::Err e) noexcept;

namespace testing {
// Forgets the resolved store path and empties the read cache, as in a fresh
// process.
void reset() noexcept;
}  // namespace testing

}  // namespace qor::store
