// Paths on Windows: '\' and '/' both separate their parts; a path is absolute
// when it starts with a drive and a separator ("C:\") or is a UNC path
// ("\\server\share"); the free-space check measures the drive a path names by
// its first two characters ("C:"); a profile file named without a directory
// lives in the Windows directory.
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"
#include "platform/win32/win32.h"

namespace qor::env {
namespace {

bool has_drive(std::string_view p) noexcept { return p.size() >= 2 && p[1] == ':'; }

// Length of the root part that a walk never creates: "C:\" or "C:", a UNC
// "\\server\share\", or a single leading separator.
std::size_t root_length(std::string_view p) noexcept {
  if (has_drive(p)) return p.size() >= 3 && is_separator(p[2]) ? 3 : 2;
  if (p.size() >= 2 && is_separator(p[0]) && is_separator(p[1])) {
    std::size_t at = 2;
    for (int part = 0; part < 2 && at < p.size(); ++part) {
      while (at < p.size() && !is_separator(p[at])) ++at;
      if (at < p.size()) ++at;
    }
    return at;
  }
  return !p.empty() && is_separator(p[0]) ? 1 : 0;
}

std::size_t last_separator(std::string_view p) noexcept {
  for (std::size_t i = p.size(); i > 0; --i)
    if (is_separator(p[i - 1])) return i - 1;
  return std::string_view::npos;
}

}  // namespace

bool is_separator(char c) noexcept { return c == '\\' || c == '/'; }

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || !is_separator(out.back())) out += '\\';
  out += name;
  return out;
}

std::string configured_file_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  out += '\\';
  out += name;
  return out;
}

std::string profile_file_path(std::string_view name) {
  if (has_drive(name) || last_separator(name) != std::string_view::npos) return std::string(name);
  char dir[MAX_PATH + 1];
  const UINT n = ::GetWindowsDirectoryA(dir, sizeof dir);
  // Without the Windows directory the name stays as it is (and is written
  // where it names).
  if (n == 0 || n >= sizeof dir) return std::string(name);
  return join_path(std::string_view(dir, n), name);
}

std::string parent_path(std::string_view path) {
  const std::size_t root = root_length(path);
  const std::size_t sep = last_separator(path);
  if (sep == std::string_view::npos || sep < root) {
    // Only a root, or a name directly after a drive ("C:x").
    if (root > 0) return std::string(path.substr(0, root));
    return ".";
  }
  if (sep + 1 <= root) return std::string(path.substr(0, root));
  return std::string(path.substr(0, sep));
}

std::string base_name(std::string_view path) {
  const std::size_t sep = last_separator(path);
  if (sep != std::string_view::npos) return std::string(path.substr(sep + 1));
  if (has_drive(path)) return std::string(path.substr(2));
  return std::string(path);
}

bool is_absolute_path(std::string_view path) noexcept {
  if (has_drive(path)) return path.size() >= 3 && is_separator(path[2]);
  return path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]);
}

bool names_volume(std::string_view path) noexcept { return has_drive(path); }

std::vector<std::string> directory_chain(std::string_view dir) {
  std::vector<std::string> chain;
  const std::size_t root = root_length(dir);
  for (std::size_t i = root; i < dir.size(); ++i) {
    if (!is_separator(dir[i]) || i == 0) continue;
    if (i > root) chain.emplace_back(dir.substr(0, i));
    if (i + 1 == dir.size()) return chain;  // a trailing separator ends the walk
  }
  if (dir.size() > root) chain.emplace_back(dir);
  return chain;
}

}  // namespace qor::env
