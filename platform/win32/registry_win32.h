// What the library's registry calls and the tool's listing of the registry
// share: an owned key handle and the text of a string value.
#pragma once

#include <string>

#include "platform/win32/win32.h"

namespace qor::env::hive {

// A registry key handle, closed on destruction.
class RegKey {
 public:
  RegKey() = default;
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  ~RegKey() {
    if (h_ != nullptr) ::RegCloseKey(h_);
  }
  [[nodiscard]] HKEY* out() noexcept { return &h_; }
  [[nodiscard]] HKEY get() const noexcept { return h_; }

 private:
  HKEY h_ = nullptr;
};

// A string value's text: what was stored, up to a terminator if one was.
inline std::string registry_text(std::string data) {
  const auto nul = data.find('\0');
  if (nul != std::string::npos) data.resize(nul);
  return data;
}

}  // namespace qor::env::hive
