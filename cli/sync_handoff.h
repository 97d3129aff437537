// In the statically linked tool, which carries no HTTP client, the cluster's
// commands are run by a program of their own beside it (linked dynamically,
// with libcurl): these runners hand the whole command line over to it.
#pragma once

#include "cli/sync_options.h"

namespace qor::cli {

// Runners that replace this process with the sync program, given the
// command line `argv` unchanged; they return only when it cannot be run.
[[nodiscard]] SyncRunners handed_over(char** argv);

}  // namespace qor::cli
