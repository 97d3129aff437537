// The exit-code table, the exit code of each library status, and the line
// that reports a failed call, for every qorcfg command.
#include "cli/outcome.h"

#include "core/last_error.h"
#include "platform/env.h"
#include "platform/hive_list.h"

namespace qor::cli {
namespace {

constexpr ExitRow kExitTable[] = {
    {kOk, "success"},
    {kAbsent, "the name, value or item asked for is absent (not in the store or the list)"},
    {kUsage, "usage: unknown command or option, missing or refused argument"},
    {kNoStore, "no store: no configuration directory or store file, or not installed"},
    {kFile, "a file cannot be read, loaded or written (standard output included), or "
            "permission is denied"},
    {kLock, "the store's lock cannot be had (held by another for 60 seconds) or released"},
    {kSeal, "sealing failed: key material, sealed text or digest"},
    {kStore, "the change cannot be stored"},
    {kNo, "the answer is no: a check failed, the service refused or did not answer"},
    {kFailed, "any other failure"},
};

int class_exit(Status status, int minus_one) noexcept {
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

// Whether the reason the library gave for the failure is the system's
// refusal of permission: the last system error of the thread is of that
// kind, and the detail quotes it.
bool permission_refused() noexcept {
  if (env::last_error_kind() != env::Err::access) return false;
  try {
    const std::string os = env::last_error_text();
    return !os.empty() && last_error::detail().find(os) != std::string::npos;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::span<const ExitRow> exit_table() noexcept { return kExitTable; }

int exit_for(Status status, int minus_one) noexcept {
  const int exit = class_exit(status, minus_one);
  // A sealing failure stays one, whatever kept the key material away.
  if (exit == kOk || exit == kAbsent || exit == kUsage || exit == kNo || exit == kSeal) return exit;
  return permission_refused() ? kFile : exit;
}

std::string hive_trouble(int& exit) {
  exit = kFile;
  const std::string file = env::hive::path();
  switch (env::hive::health()) {
    case env::hive::Health::ok:
      return {};
    case env::hive::Health::missing:
      exit = kNoStore;
      return "the settings hive " + file + " does not exist (qorcfg init DIR makes it)";
    case env::hive::Health::denied:
      return "cannot read the settings hive " + file + ": " + env::last_error_text();
    case env::hive::Health::unreadable:
      return "cannot read the settings hive " + file + ": " + env::last_error_text();
    case env::hive::Health::not_hive:
      return "the settings hive " + file + " is not a REGEDIT4 file (its first line must be "
             "REGEDIT4)";
  }
  return {};
}

Failure failure_of(Status status, std::string_view what, int minus_one) {
  Failure f;
  std::string reason = last_error::detail();
  f.exit = exit_for(status, minus_one);
  if (exit_class(status) == ExitClass::no_store) {
    int hive_exit = kNoStore;
    if (std::string trouble = hive_trouble(hive_exit); !trouble.empty()) {
      reason = std::move(trouble);
      f.exit = hive_exit;
    }
  }
  f.line = "qorcfg: ";
  if (!what.empty()) f.line.append(what).append(": ");
  f.line.append(status_name(status)).append(" (").append(std::to_string(status.value()));
  f.line.append("): ");
  f.line.append(reason.empty() ? std::string_view(status_text(status)) : std::string_view(reason));
  f.line += '\n';
  return f;
}

}  // namespace qor::cli
