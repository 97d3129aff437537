// The exit-code table, the exit code of each library status, and the line
// that reports a failed call, for every qorcfg command.
#include "cli/outcome.h"

#include "core/last_error.h"
#include "platform/env.h"
#include "platform/hive_list.h"
#include "store/store.h"

namespace qor::cli {
namespace {

// The rows follow the codes from 0 to 9, so a new Exit value needs its row at the matching place.
// exit_table() hands out a span over this array and copies nothing.
constexpr ExitRow kExitTable[] = {
    {kOk, "success"},
    {kAbsent, "the name, value or item asked for is absent (not in the store or the list)"},
    {kUsage, "usage: unknown command or option, missing or refused argument"},
    {kNoStore, "no store: no configuration directory or store file, or not installed"},
    {kFile,
     "a file cannot be read, loaded or written (standard output included), or "
     "permission is denied"},
    {kLock, "the store's lock cannot be had (held by another for 60 seconds) or released"},
    {kSeal, "sealing failed: key material, sealed text or digest"},
    {kStore, "the change cannot be stored"},
    {kNo, "the answer is no: a check failed, the service refused or did not answer"},
    {kFailed, "any other failure"},
};

// No class leads to kSeal. A sealing command gets it by passing kSeal as `minus_one`, which
// ExitClass::command returns. The switch has no default label; `failed` and a value outside the
// enumeration both end at kFailed.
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
  // The kind alone is not enough, since the thread's last system error may come from an earlier
  // call that has nothing to do with this failure.
  if (env::last_error_kind() != env::Err::access) return false;
  try {
    const std::string os = env::last_error_text();
    // An empty text must be ruled out first, because find() of an empty string succeeds in every
    // detail.
    return !os.empty() && last_error::detail().find(os) != std::string::npos;
  } catch (...) {
    // Copying the texts can throw, and this function is noexcept. An exception counts as no
    // refusal, so the exit code of the status's class stands.
    return false;
  }
}

// The blanks at the start and at the end of a name, and what is between.
struct Blanks {
  std::size_t lead = 0, trail = 0;
  // A view into the caller's string, which must outlive this object.
  std::string_view core;
  explicit Blanks(std::string_view n) noexcept {
    while (lead < n.size() && (n[lead] == ' ' || n[lead] == '\t')) ++lead;
    // The leading blanks are taken off before the trailing ones are counted, so no blank counts
    // twice: a name of two spaces gives lead 2, trail 0 and an empty core.
    n.remove_prefix(lead);
    while (trail < n.size() && (n[n.size() - 1 - trail] == ' ' || n[n.size() - 1 - trail] == '\t'))
      ++trail;
    core = n.substr(0, n.size() - trail);
  }
};

// Folds only A to Z, whatever the locale; other bytes must match exactly.
bool equal_ignoring_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// "a trailing blank", "2 leading blanks"...
std::string count_of(std::size_t n, const char* where) {
  return (n == 1 ? std::string("a ") : std::to_string(n) + " ") + where +
         (n == 1 ? " blank" : " blanks");
}

// How `found` differs from `asked` (which it matches but for blanks or case).
std::string difference(std::string_view found, std::string_view asked) {
  // Describes `found` from its own side: "servername " found for "ServerName" gives "with a
  // trailing blank, in other case".
  const Blanks f(found), a(asked);
  std::vector<std::string> parts;
  if (f.lead != a.lead)
    parts.push_back(f.lead > 0 ? "with " + count_of(f.lead, "leading") : "without leading blanks");
  if (f.trail != a.trail)
    parts.push_back(f.trail > 0 ? "with " + count_of(f.trail, "trailing")
                                : "without trailing blanks");
  // look_alikes() passes only names whose cores match when case is ignored, so a difference here
  // can only be one of case.
  if (f.core != a.core) parts.emplace_back("in other case");
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

}  // namespace

std::string look_alikes(const std::vector<std::pair<std::string, std::string>>& entries,
                        std::string_view name) {
  const Blanks asked(name);
  std::string out;
  for (const auto& [n, v] : entries) {
    if (n == name || !equal_ignoring_case(Blanks(n).core, asked.core)) continue;
    out += out.empty() ? "`" : " or `";
    out += n + "` (" + difference(n, name) + ")";
  }
  return out;
}

std::string near_name_hint(const std::vector<std::pair<std::string, std::string>>& entries,
                           std::string_view name) {
  const std::string alikes = look_alikes(entries, name);
  return alikes.empty() ? alikes : "did you mean " + alikes + "?";
}

std::string near_name_hint(const char* file, std::string_view name) {
  std::vector<std::pair<std::string, std::string>> entries;
  // Listing the store may replace the thread's detail. It is put back afterwards, so that the
  // failure the caller is about to report keeps its own reason.
  const std::string kept = last_error::detail();
  const bool read = store::list(file, entries).is_ok();
  last_error::set(kept);
  return read ? near_name_hint(entries, name) : std::string();
}

std::span<const ExitRow> exit_table() noexcept { return kExitTable; }

int exit_for(Status status, int minus_one) noexcept {
  // With a class of `store`, a detail that quotes the system's refusal turns kStore (7) into kFile
  // (4); the codes listed below are exempt.
  const int exit = class_exit(status, minus_one);
  // A sealing failure stays one, whatever kept the key material away.
  if (exit == kOk || exit == kAbsent || exit == kUsage || exit == kNo || exit == kSeal) return exit;
  return permission_refused() ? kFile : exit;
}

std::string hive_trouble(int& exit) {
  // kFile is set even for a healthy hive, so a caller may use `exit` only when the returned text
  // is not empty.
  exit = kFile;
  // Fetched before health() is asked, so that no other platform call comes between the check and
  // the last_error_text() that explains it.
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
      return "the settings hive " + file +
             " is not a REGEDIT4 file (its first line must be "
             "REGEDIT4)";
  }
  return {};
}

Failure failure_of(Status status, std::string_view what, int minus_one) {
  Failure f;
  // The detail and the exit code are taken before hive_trouble() runs, since its look at the hive
  // can change the thread's last error.
  std::string reason = last_error::detail();
  f.exit = exit_for(status, minus_one);
  if (exit_class(status) == ExitClass::no_store) {
    // A separate variable, because hive_trouble() writes to it even when the hive is fine. A hive
    // without read permission turns kNoStore (3) into kFile (4); with a healthy hive both the code
    // and the reason stay.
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

std::string failure_line(Status status, std::string_view what) {
  return failure_of(status, what).line;
}

}  // namespace qor::cli
