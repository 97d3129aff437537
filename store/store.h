// Internal interface of the configuration store, shared by the exported
// get/set functions, backup and restore, and the lifecycle services that need
// a read-modify-write of one value under a single hold of the store's lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor::store {

// The four store operations behind the exported functions (same arguments,
// same results). The store's interface gives its results as the exported
// codes, since its callers (the lifecycle services, the tool) pass them on;
// Status::from_code() takes them into the internal status type.
[[nodiscard]] int set(const char* name, const char* value);
[[nodiscard]] int get(const char* name, char* buffer, unsigned short* lineLen);
[[nodiscard]] int set_ex(const char* path, const char* name, const char* value);
[[nodiscard]] int get_ex(const char* path, const char* name, char* buffer, unsigned short* lineLen);

// Every entry of the plain store (path == nullptr) or of the file at `path`,
// in file order, values as a get gives them. 0 or the get's codes.
[[nodiscard]] int list(const char* path, std::vector<std::pair<std::string, std::string>>& out);

// Removes the entry `name` from the plain store (path == nullptr) or the file
// at `path`, under the file's exclusive lock and with the atomic replace: its
// line goes, every other byte stays. 0, -2010 when there is no such entry,
// -2008 for an empty or over-long name, else the set's codes.
[[nodiscard]] int remove(const char* path, const char* name);

// Sets every name to its value in the plain store (path == nullptr) or the
// file at `path`: one exclusive hold of the lock, one atomic replace, all or
// nothing. Every pair is checked as a set checks it before anything is
// touched; for a refused one the result is -2008 and `refused` (when given)
// receives its index. The steps a set takes first for "HomeDirectory" and
// "ProductInfo" apply to each. A later pair of the same name wins. 0 or the
// set's codes.
[[nodiscard]] int set_many(const char* path,
                           const std::vector<std::pair<std::string, std::string>>& entries,
                           std::size_t* refused = nullptr);

// The restore of the plain store (as QOR_restoreCfgStorage) from a text the
// caller read from elsewhere (standard input); `source` names it in
// messages. 0 or the restore's codes.
[[nodiscard]] int restore_text(std::string_view text, const std::string& source);

// The outcome of an update callback.
enum class Update {
  write,  // store the new value
  keep,   // leave the store as it is; the update returns the callback's code
};

// Reads the value of `name` (found or not) and lets `change` decide on a new
// value, all under one exclusive hold of the plain store's lock, with the
// same steps, messages and codes as the set operation. `change` receives the
// current value (trailing blanks removed, as a get gives it) or nullptr when
// there is no entry, and sets `code` to what the update returns when it keeps
// the store unchanged. Returns 0, the set's codes, or `code`. `change` must not
// call the store itself (the lock is held).
using UpdateFn = std::function<Update(const std::string* current, std::string& next, int& code)>;
[[nodiscard]] int update(const char* name, const UpdateFn& change);

namespace testing {
// Forgets the resolved store path and empties the read cache, as in a fresh
// process.
void reset() noexcept;
}  // namespace testing

}  // namespace qor::store
