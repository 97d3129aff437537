// Quoting of command lines for CreateProcess and for cmd.exe (see
// command_line.h).
#include "platform/win32/command_line.h"

#include <cstring>

namespace qor::env::win {

std::string quote_argument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos)
    return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    if (c == '"') backslashes = backslashes * 2 + 1;
    out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // Backslashes before the closing quote are doubled.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& a : argv) {
    if (!line.empty()) line += ' ';
    line += quote_argument(a);
  }
  return line;
}

bool cmd_safe(std::string_view arg) noexcept {
  return arg.find_first_of(std::string_view("\"%!^&|<>\r\n\0", 11)) == std::string_view::npos;
}

std::string cmd_file_command_line(std::string_view file, const std::vector<std::string>& args) {
  if (file.empty() || !cmd_safe(file)) return {};
  // /d: no AutoRun commands; /s /c: cmd takes off the outer pair of quotes
  // and runs what is inside as it stands.
  std::string inner = "\"" + std::string(file) + "\"";
  for (const std::string& a : args) {
    if (!cmd_safe(a)) return {};
    inner += " \"" + a + "\"";
  }
  return "cmd.exe /d /s /c \"" + inner + "\"";
}

std::string cmd_command_line(std::string_view name, std::string_view arguments) {
  if (name.empty() || !cmd_safe(name) || !cmd_safe(arguments) ||
      name.find_first_of(" \t") != std::string_view::npos)
    return {};
  // The file named from the current directory, so that no search path
  // decides which file runs.
  return "cmd.exe /d /s /c \".\\" + std::string(name) + " " + std::string(arguments) + "\"";
}

bool is_command_file(std::string_view path) noexcept {
  if (path.size() < 4) return false;
  const std::string_view ext = path.substr(path.size() - 4);
  return ::_strnicmp(ext.data(), ".bat", 4) == 0 || ::_strnicmp(ext.data(), ".cmd", 4) == 0;
}

}  // namespace qor::env::win
