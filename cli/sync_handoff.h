// In the statically linked tool, which carries no HTTP client, the cluster's
// commands are run by a program of their own beside it (linked dynamically,
// with libcurl), to which the whole command line is handed over.
#pragma once

namespace qor::cli {

// Replaces this process with the sync program, given the command line
// `argv` unchanged; returns (the exit code) only when it cannot be run.
[[nodiscard]] int hand_over_to_sync(char** argv);

}  // namespace qor::cli
