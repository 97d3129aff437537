// The hand-over of a command line to another program of the tool (execv of
// a program found beside this program's own file).
#include "cli/hand_over.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "cli/outcome.h"

namespace qor::cli {

int hand_over_to(const char* beside_self, const char* installed, char** argv) {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
  std::string program;
  if (n > 0 && n < static_cast<ssize_t>(sizeof self)) {
    program.assign(self, static_cast<std::size_t>(n));
    program.erase(program.rfind('/') + 1);
    program += beside_self;
  } else {
    program = installed;
  }
  ::execv(program.c_str(), argv);
  const std::string line = "qorcfg: cannot run " + program + ": " + std::strerror(errno) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  return kFailed;
}

}  // namespace qor::cli
