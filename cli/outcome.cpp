// The exit code of each library status, and the line that reports a failed
// call, for every qorcfg command.
#include "cli/outcome.h"

#include "core/last_error.h"

namespace qor::cli {

int exit_for(Status status, int minus_one) noexcept {
  switch (exit_class(status)) {
    case ExitClass::ok:
      return kOk;
    case ExitClass::absent:
      return kAbsent;
    case ExitClass::usage:
      return kUsage;
    case ExitClass::no_store:
      return kNoStore;
    case ExitClass::file:
      return kFile;
    case ExitClass::lock:
      return kLock;
    case ExitClass::store:
      return kStore;
    case ExitClass::no:
      return kNo;
    case ExitClass::command:
      return minus_one;
    case ExitClass::failed:
      break;
  }
  return kFailed;
}

std::string failure_line(Status status, std::string_view what) {
  const std::string& detail = last_error::detail();
  std::string line = "qorcfg: ";
  if (!what.empty()) line.append(what).append(": ");
  line.append(status_name(status)).append(" (").append(std::to_string(status.value()));
  line.append("): ");
  line.append(detail.empty() ? std::string_view(status_text(status)) : std::string_view(detail));
  line += '\n';
  return line;
}

}  // namespace qor::cli
