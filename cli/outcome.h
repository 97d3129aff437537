// qorcfg's exit codes, the table that says what each means (the help text
// and the manual page are made from it, or checked against it), and the
// one-line report of a failed library call with the exit code its real
// cause gives: a permission problem is a file problem whatever step met it,
// and a store that is missing because its settings hive cannot be read says
// which of the hive's troubles it is. Free of the command-line parser and of
// the C++ streams, so that the program's quick path for `get`
// (front_posix.cpp) shares them with the commands without carrying either.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/status.h"

namespace qor::cli {

// The tool's exit codes, one per kind of outcome (a status's kind is its
// exit class in core/status.def; kSeal is chosen by the commands that seal).
enum Exit : int {
  kOk = 0,
  kAbsent = 1,   // the name, value or item asked for is not there
  kUsage = 2,    // unknown command or option, missing or refused argument
  kNoStore = 3,  // no store configured (or no store file), infrastructure not installed
  kFile = 4,     // a file cannot be read, loaded or written; permission problems
  kLock = 5,     // the store's lock cannot be had: held by another for 60 s, or not released
  kSeal = 6,     // sealing or unsealing failed: key material, a sealed text, a digest
  kStore = 7,    // the change cannot be stored (store, list or settings hive)
  kNo = 8,       // the answer is no: a check failed, the service refused or did not answer
  kFailed = 9,   // any other failure
};

// One row of the exit-code table: the code and one line on what it means.
struct ExitRow {
  int code;
  const char* meaning;
};
// Every exit code, in order.
[[nodiscard]] std::span<const ExitRow> exit_table() noexcept;

// The exit code of a library status, from its exit class; `minus_one` is
// what a status of ExitClass::command (-1: a step of the command failed)
// stands for in the command that got it. A failure whose reason (the
// thread's detail) is the system's refusal of permission exits kFile,
// unless it is a sealing failure (kSeal).
[[nodiscard]] int exit_for(Status status, int minus_one = kFailed) noexcept;

// A failed call as the tool reports it.
struct Failure {
  int exit = kFailed;
  std::string line;  // "qorcfg: WHAT: NAME (code): reason\n"
};

// The report of the failed `status`: the reason is the detail the library
// left for the thread, else the status's sentence ("WHAT: " is left out
// when `what` is empty). A missing store whose settings hive cannot be read
// names the hive's trouble instead (hive_trouble()).
[[nodiscard]] Failure failure_of(Status status, std::string_view what, int minus_one = kFailed);

// failure_of(status, what).line.
[[nodiscard]] std::string failure_line(Status status, std::string_view what);

// Why the settings hive cannot be read, naming its file and saying which:
// missing, no permission (with the system's words), unreadable, or not a
// REGEDIT4 file; empty when it reads. `exit` receives kNoStore for a missing
// hive, kFile for the others.
[[nodiscard]] std::string hive_trouble(int& exit);

// The names of `entries` other than `name` that differ from it only by
// blanks (spaces and tabs at either end) or by case, each with how:
// "`ServerName ` (with a trailing blank)", joined by " or "; empty when
// there is none.
[[nodiscard]] std::string look_alikes(
    const std::vector<std::pair<std::string, std::string>>& entries, std::string_view name);

// For a name that is not in the store, its look-alikes as a hint: "did you
// mean `ServerName ` (with a trailing blank)?"; empty when there is none.
[[nodiscard]] std::string near_name_hint(
    const std::vector<std::pair<std::string, std::string>>& entries, std::string_view name);

// The same for the plain store (file == nullptr) or the file at `file`,
// read without a failing lookup (so nothing is logged); empty when it
// cannot be read.
[[nodiscard]] std::string near_name_hint(const char* file, std::string_view name);

}  // namespace qor::cli
