// Paths on POSIX: '/' separates their parts, a leading '/' makes one
// absolute, and the free-space check measures the volume of any absolute
// path.
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"

namespace qor::env {

bool is_separator(char c) noexcept { return c == '/'; }

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || !is_separator(out.back())) out += '/';
  out += name;
  return out;
}

std::string profile_file_path(std::string_view name) { return std::string(name); }

std::string parent_path(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool is_absolute_path(std::string_view path) noexcept {
  return !path.empty() && path.front() == '/';
}

bool names_volume(std::string_view path) noexcept { return is_absolute_path(path); }

std::vector<std::string> directory_chain(std::string_view dir) {
  std::vector<std::string> chain;
  for (std::size_t slash = dir.find('/', 1); slash != std::string_view::npos;
       slash = dir.find('/', slash + 1)) {
    chain.emplace_back(dir.substr(0, slash));
    if (slash + 1 == dir.size()) return chain;  // a trailing separator ends the walk
  }
  chain.emplace_back(dir);
  return chain;
}

}  // namespace qor::env
