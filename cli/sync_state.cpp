// The sync's state file: a comment, then "prefix P", "revision N" and one
// "owned HHHHHHHHHHHHHHHH NAME" line per owned name (the fingerprint in 16
// hexadecimal digits, the name the rest of the line; the names the sync
// writes never hold a line break).
#include "cli/sync_state.h"

#include <charconv>
#include <cstdio>

#include "platform/env.h"

namespace qor::cli {
namespace {

constexpr std::string_view kHeading =
    "# qorcfg sync: the last revision applied from the cluster and the names it owns\n";

bool starts(std::string_view line, std::string_view word, std::string_view& rest) {
  if (line.substr(0, word.size()) != word) return false;
  rest = line.substr(word.size());
  return true;
}

}  // namespace

std::uint64_t fingerprint(std::string_view value) noexcept {
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (const char c : value) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

bool load_state(const std::string& path, SyncState& out, std::string& why) {
  out = {};
  if (env::kind_of(path) == env::Kind::missing) return true;
  std::string text;
  if (env::read_file(path, text) != env::Err::ok) {
    why = path + ": cannot read the file: " + env::last_error_text();
    return false;
  }
  std::string_view rest = text;
  for (std::size_t number = 1; !rest.empty(); ++number) {
    const std::size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    std::string_view arg;
    if (line.empty() || line.front() == '#') continue;
    if (starts(line, "prefix ", arg)) {
      out.prefix = arg;
      continue;
    }
    if (starts(line, "revision ", arg)) {
      const auto r = std::from_chars(arg.data(), arg.data() + arg.size(), out.revision);
      if (r.ec == std::errc() && r.ptr == arg.data() + arg.size() && out.revision >= 0) continue;
    } else if (starts(line, "owned ", arg) && arg.size() > 17 && arg[16] == ' ') {
      std::uint64_t h = 0;
      const auto r = std::from_chars(arg.data(), arg.data() + 16, h, 16);
      if (r.ec == std::errc() && r.ptr == arg.data() + 16) {
        out.owned[std::string(arg.substr(17))] = h;
        continue;
      }
    }
    why = path + ": line " + std::to_string(number) + " is not a line of a sync state file";
    return false;
  }
  return true;
}

bool save_state(const std::string& path, const SyncState& state, std::string& why) {
  std::string text(kHeading);
  text += "prefix " + state.prefix + "\nrevision " + std::to_string(state.revision) + "\n";
  char hex[17];
  for (const auto& [name, h] : state.owned) {
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    text.append("owned ").append(hex).append(" ").append(name).append("\n");
  }
  if (env::replace_file(path, text, {.perm = env::Perm::owner_writes}) == env::Replace::done)
    return true;
  why = path + ": cannot write the file: " + env::last_error_text();
  return false;
}

}  // namespace qor::cli
