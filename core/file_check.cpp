// The presence check of a file, with its log records.
#include "core/file_check.h"

#include <string>

#include "core/errlog.h"
#include "platform/env.h"

namespace qor {

Presence check_presence(const char* source, const char* path, bool log_missing, int line) noexcept {
  env::Kind kind = env::Kind::missing;
  try {
    kind = env::kind_of(path);
  } catch (...) {  // out of memory for the path: nothing can be told of it
  }
  switch (kind) {
    case env::Kind::regular:
      return Presence::regular;
    case env::Kind::directory:
    case env::Kind::other:
      log::error(source, line, path, "is not a file");
      return Presence::not_a_file;
    case env::Kind::missing:
      break;
  }
  if (log_missing) log::error(source, line, "No such file", path);
  return Presence::missing;
}

}  // namespace qor
