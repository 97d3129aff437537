// Handing a command line over to another program of the tool: the static
// front hands every command but a get to the full tool, and the static full
// tool hands the cluster's commands (and, where it tells systemd, `serve`)
// to the dynamically linked sync program.
#pragma once

namespace qor::cli {

// Replaces this process with the program `beside_self` (a path relative to
// this program's own directory), given the command line `argv` unchanged;
// where /proc is not mounted (a bare chroot), the program at `installed`.
// Returns (the exit code, the failure said on standard error) only when it
// cannot be run. Free of the command-line parser and the C++ streams, whose
// static set-up every command would pay.
[[nodiscard]] int hand_over_to(const char* beside_self, const char* installed, char** argv);

}  // namespace qor::cli
