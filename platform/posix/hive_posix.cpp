// The settings hive on POSIX: a REGEDIT4 text file (QOR_REGISTRY, else
// /etc/qor/registry.reg). Placeholder until the reader and writer land.
#include <cstdlib>

#include "platform/env.h"

namespace qor::env::hive {

std::string path() {
  const char* p = std::getenv("QOR_REGISTRY");
  return (p != nullptr && *p != '\0') ? std::string(p) : std::string("/etc/qor/registry.reg");
}

bool read_string(std::string_view, std::string_view, std::string&) { return false; }
bool read_dword(std::string_view, std::string_view, std::uint32_t&) { return false; }
bool write_string(std::string_view, std::string_view, std::string_view) { return false; }
bool write_dword(std::string_view, std::string_view, std::uint32_t) { return false; }
bool key_exists(std::string_view) { return false; }
bool list(std::vector<Entry>&) { return false; }

}  // namespace qor::env::hive
