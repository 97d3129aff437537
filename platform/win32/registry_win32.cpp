// The settings hive on Windows is the local-machine registry itself: reads
// open the key with query access (RegOpenKeyExA, through the tests' fault
// seam; values asked for together share one open), writes create or open it
// with full access (RegCreateKeyExA); strings are REG_SZ values stored with
// the text's length (no terminator counted), numbers REG_DWORD. A 32-bit
// library sees the 32-bit view of the registry, as every 32-bit caller does;
// no view flags are added.
//
// As in the hive file of other systems, names, texts and key paths that hold
// CR, LF or NUL are refused, so that a value reads back as it was set on
// every build. The change token is the product key's last write time and the
// value of "SealKeyFile", read again each time it is asked for.
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "platform/win32/registry_win32.h"
#include "platform/win32/win32.h"

namespace qor::env::hive {
namespace {

// A key path as the registry takes it: trailing backslashes dropped.
std::string key_path(std::string_view key) {
  while (!key.empty() && key.back() == '\\') key.remove_suffix(1);
  return std::string(key);
}

bool clean(std::string_view s) noexcept {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool open_for_query(std::string_view key, RegKey& out) {
  return win::sys::open_key(HKEY_LOCAL_MACHINE, key_path(key).c_str(), KEY_QUERY_VALUE,
                            out.out()) == ERROR_SUCCESS;
}

bool open_for_write(std::string_view key, RegKey& out) {
  if (!clean(key)) return false;
  return ::RegCreateKeyExA(HKEY_LOCAL_MACHINE, key_path(key).c_str(), 0, nullptr,
                           REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, out.out(),
                           nullptr) == ERROR_SUCCESS;
}

// Reads a value of any type into `data`; false when it is not there.
bool query(HKEY key, const std::string& name, DWORD& type, std::string& data) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = static_cast<DWORD>(data.size());
    const LONG rc = ::RegQueryValueExA(key, name.c_str(), nullptr, &type,
                                       reinterpret_cast<BYTE*>(data.data()), &size);
    if (rc == ERROR_SUCCESS) {
      data.resize(size);
      return true;
    }
    if (rc != ERROR_MORE_DATA) return false;
    data.resize(size + 1);  // it may have grown meanwhile: asked again
  }
  return false;
}

}  // namespace

std::string path() { return "HKEY_LOCAL_MACHINE"; }

bool change_token(ChangeToken& out) {
  RegKey k;
  out = ChangeToken{};
  std::string seal;
  if (!open_for_query(kProductKey, k)) {
    out.identity = "none";
    return true;
  }
  FILETIME written{};
  if (::RegQueryInfoKeyA(k.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, &written) == ERROR_SUCCESS)
    out.changed_ns = win::ns_of(written);
  DWORD type = 0;
  std::string data(260, '\0');
  if (query(k.get(), "SealKeyFile", type, data)) seal = registry_text(data);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%lld:", static_cast<long long>(out.changed_ns));
  out.identity = stamp + seal;
  return true;
}

void read_values(std::string_view key, std::span<ValueRead> values) {
  for (ValueRead& v : values) {
    v.exists = v.is_string = false;
    v.text.clear();
  }
  RegKey k;
  if (!open_for_query(key, k)) return;
  for (ValueRead& v : values) {
    if (!clean(v.name)) continue;
    const std::string name(v.name);
    DWORD type = 0;
    if (!v.want_text) {
      // Asked for its type only: any type, any size.
      v.exists = ::RegQueryValueExA(k.get(), name.c_str(), nullptr, &type, nullptr, nullptr) ==
                 ERROR_SUCCESS;
      v.is_string = v.exists && (type == REG_SZ || type == REG_EXPAND_SZ);
      continue;
    }
    std::string data(260, '\0');
    if (!query(k.get(), name, type, data)) continue;
    v.exists = true;
    v.is_string = type == REG_SZ || type == REG_EXPAND_SZ;
    if (v.is_string) v.text = registry_text(std::move(data));
  }
}

bool read_dword(std::string_view key, std::string_view value, std::uint32_t& out) {
  RegKey k;
  if (!clean(value) || !open_for_query(key, k)) return false;
  DWORD type = 0;
  DWORD number = 0;
  DWORD size = sizeof number;
  if (::RegQueryValueExA(k.get(), std::string(value).c_str(), nullptr, &type,
                         reinterpret_cast<BYTE*>(&number), &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof number)
    return false;
  out = number;
  return true;
}

bool write_string(std::string_view key, std::string_view value, std::string_view text) {
  RegKey k;
  if (!clean(value) || !clean(text) || !open_for_write(key, k)) return false;
  return ::RegSetValueExA(k.get(), std::string(value).c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(text.data()),
                          static_cast<DWORD>(text.size())) == ERROR_SUCCESS;
}

bool write_dword(std::string_view key, std::string_view value, std::uint32_t number) {
  RegKey k;
  if (!clean(value) || !open_for_write(key, k)) return false;
  const DWORD n = number;
  return ::RegSetValueExA(k.get(), std::string(value).c_str(), 0, REG_DWORD,
                          reinterpret_cast<const BYTE*>(&n), sizeof n) == ERROR_SUCCESS;
}

bool key_exists(std::string_view key) {
  RegKey k;
  return open_for_query(key, k);
}

bool last_write_not_durable() noexcept { return false; }

}  // namespace qor::env::hive
