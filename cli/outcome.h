// qorcfg's exit codes and the one-line report of a failed library call.
// Free of the command-line parser and of the C++ streams, so that the
// program's quick path for `get` (front_posix.cpp) shares them with the
// commands without carrying either.
#pragma once

#include <string>
#include <string_view>

#include "core/status.h"

namespace qor::cli {

// The tool's exit codes, one per kind of outcome (a status's kind is its
// exit class in core/status.def; kSeal is chosen by the sealing commands).
enum Exit : int {
  kOk = 0,
  kAbsent = 1,   // the name, value or item asked for is not there
  kUsage = 2,    // unknown command or option, missing or refused argument
  kNoStore = 3,  // no store configured (or no store file), infrastructure not installed
  kFile = 4,     // a file cannot be read, loaded or written (standard output included)
  kLock = 5,     // the store's lock cannot be taken or released
  kSeal = 6,     // sealing or unsealing failed: key material, a sealed text, a digest
  kStore = 7,    // the change cannot be stored (store, list or settings hive)
  kNo = 8,       // the answer is no: a check failed, the service refused or did not answer
  kFailed = 9,   // any other failure
};

// The exit code of a library status; `minus_one` is what a status of
// ExitClass::command (-1: a step of the command failed) stands for in the
// command that got it.
[[nodiscard]] int exit_for(Status status, int minus_one = kFailed) noexcept;

// "qorcfg: WHAT: NAME (code): reason\n" for the failed `status`, the reason
// being the detail the library left for the thread, else the status's
// sentence ("WHAT: " is left out when `what` is empty).
[[nodiscard]] std::string failure_line(Status status, std::string_view what);

}  // namespace qor::cli
