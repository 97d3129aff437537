// Internal interface of the configuration store, shared by the exported
// get/set functions, backup and restore, and the lifecycle services that need
// a read-modify-write of one value under a single hold of the store's lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qor::store {

// The outcome of an update callback.
enum class Update {
  write,   // store the new value
  keep,    // leave the store as it is; the update returns the callback's code
};

// Reads the value of `name` (found or not) and lets `change` decide on a new
// value, all under one exclusive hold of the plain store's lock, with the
// same steps, messages and codes as the set operation. `change` receives the
// current value (trailing blanks removed, as a get gives it) or nullptr when
// there is no entry, and sets `code` to what the update returns when it keeps
// the store unchanged. Returns 0, the set's codes, or `code`.
using UpdateFn = std::function<Update(const std::string* current, std::string& next, int& code)>;
[[nodiscard]] int update(const char* name, const UpdateFn& change);

namespace testing {
// Forgets the resolved store path, as in a fresh process.
void reset() noexcept;
}  // namespace testing

}  // namespace qor::store
