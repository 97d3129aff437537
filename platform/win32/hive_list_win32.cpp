// The settings hive as the tool alone uses it on Windows: listed (the
// product's key with every key below it, and the one Windows value the
// library reads), values and keys removed. The registry is always there to
// be read.
#include <cstdio>
#include <cstring>

#include "platform/hive_list.h"
#include "platform/win32/registry_win32.h"

namespace qor::env::hive {

namespace {

// Appends the string and number values of `key` (and of its subkeys, with
// `deep`) to `out`.
void list_key(const std::string& key, bool deep, std::vector<Entry>& out) {
  RegKey k;
  if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS,
                      k.out()) != ERROR_SUCCESS)
    return;
  for (DWORD i = 0;; ++i) {
    char name[16384];
    DWORD name_len = sizeof name;
    DWORD type = 0;
    std::string data(4096, '\0');
    DWORD size = static_cast<DWORD>(data.size());
    const LONG rc = ::RegEnumValueA(k.get(), i, name, &name_len, nullptr, &type,
                                    reinterpret_cast<BYTE*>(data.data()), &size);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) continue;
    data.resize(size);
    Entry e;
    e.key = key;
    e.name.assign(name, name_len);
    if (type == REG_DWORD && size == sizeof(DWORD)) {
      e.is_dword = true;
      DWORD n = 0;
      std::memcpy(&n, data.data(), sizeof n);
      e.number = n;
      char text[24];
      std::snprintf(text, sizeof text, "dword:%08lx", static_cast<unsigned long>(n));
      e.text = text;
    } else if (type == REG_SZ || type == REG_EXPAND_SZ) {
      e.text = registry_text(std::move(data));
    } else {
      continue;
    }
    out.push_back(std::move(e));
  }
  if (!deep) return;
  for (DWORD i = 0;; ++i) {
    char sub[256];
    DWORD sub_len = sizeof sub;
    const LONG rc = ::RegEnumKeyExA(k.get(), i, sub, &sub_len, nullptr, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) break;
    list_key(key + "\\" + std::string(sub, sub_len), true, out);
  }
}

}  // namespace

bool list(std::vector<Entry>& out) {
  // The registry is far larger than the library's part of it: the product's
  // key with everything below it, and the one Windows value the library reads.
  out.clear();
  list_key(std::string(kProductKey), true, out);
  std::string dir;
  if (read_string(kWindowsKey, "ProgramFilesDir", dir))
    out.push_back(Entry{std::string(kWindowsKey), "ProgramFilesDir", false, dir, 0});
  return true;
}

Health health() { return Health::ok; }

Removal remove(std::string_view key, std::string_view name) {
  while (!key.empty() && key.back() == '\\') key.remove_suffix(1);
  const std::string_view bad("\r\n\0", 3);
  if (key.empty() || key.find_first_of(bad) != std::string_view::npos ||
      name.find_first_of(bad) != std::string_view::npos)
    return Removal::failed;
  const std::string path(key);
  LONG rc = ERROR_SUCCESS;
  if (name.empty()) {
    rc = ::RegDeleteTreeA(HKEY_LOCAL_MACHINE, path.c_str());
  } else {
    RegKey k;
    rc = ::RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE, k.out());
    if (rc == ERROR_SUCCESS) rc = ::RegDeleteValueA(k.get(), std::string(name).c_str());
  }
  if (rc == ERROR_SUCCESS) return Removal::removed;
  return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND ? Removal::absent
                                                                  : Removal::failed;
}

}  // namespace qor::env::hive
