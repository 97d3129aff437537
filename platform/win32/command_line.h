// Command lines on Windows: a program receives one string and splits it
// itself. quote_argument() writes one argument so that the C runtime's
// splitting (CommandLineToArgvW's rules) gives it back unchanged; the command
// interpreter has rules of its own, so what reaches cmd.exe is checked by
// cmd_safe() first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qor::env::win {

// `arg` quoted for the C runtime's argument splitting.
[[nodiscard]] std::string quote_argument(std::string_view arg);

// The command line of `argv`, each entry quoted.
[[nodiscard]] std::string command_line(const std::vector<std::string>& argv);

// Whether `arg` holds none of the characters cmd.exe acts on inside or
// outside quotes: '"', '%', '!', '^', '&', '|', '<', '>', CR, LF (and NUL).
[[nodiscard]] bool cmd_safe(std::string_view arg) noexcept;

// The command line that runs the command file `file` (a path) through
// `cmd.exe /d /s /c`, the file and each argument in double quotes; empty
// when `file` or an argument is not cmd_safe().
[[nodiscard]] std::string cmd_file_command_line(std::string_view file,
                                                const std::vector<std::string>& args);

// The command line that runs the command file `name` in the current
// directory through `cmd.exe /d /s /c` with `arguments` as they stand, so
// that the file's %1..%n are the words of `arguments` (separated as cmd
// separates them, nothing quoted); empty when `name` or `arguments` is not
// cmd_safe().
[[nodiscard]] std::string cmd_command_line(std::string_view name, std::string_view arguments);

// Whether `path` names a command file, which only cmd.exe runs: its name
// ends in ".bat" or ".cmd" (in any case).
[[nodiscard]] bool is_command_file(std::string_view path) noexcept;

}  // namespace qor::env::win
