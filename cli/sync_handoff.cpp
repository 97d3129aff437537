// The hand-over of `sync` and `publish` to the sync program: execv of
// QORCFG_SYNC_PROGRAM beside this program's own file (or, where /proc is not
// mounted, at the path it was installed to). Free of the command-line
// parser and the C++ streams, whose static set-up every command would pay.
#include "cli/sync_handoff.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "cli/outcome.h"

#ifndef QORCFG_SYNC_PROGRAM
#error "QORCFG_SYNC_PROGRAM: the sync program's name beside this program"
#endif
#ifndef QORCFG_SYNC_INSTALLED
#error "QORCFG_SYNC_INSTALLED: the sync program's installed path"
#endif

namespace qor::cli {

int hand_over_to_sync(char** argv) {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
  std::string program;
  if (n > 0 && n < static_cast<ssize_t>(sizeof self)) {
    program.assign(self, static_cast<std::size_t>(n));
    program.erase(program.rfind('/') + 1);
    program += QORCFG_SYNC_PROGRAM;
  } else {
    program = QORCFG_SYNC_INSTALLED;
  }
  ::execv(program.c_str(), argv);
  const std::string line = "qorcfg: cannot run " + program + ": " + std::strerror(errno) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  return kFailed;
}

}  // namespace qor::cli
