// The platform seam for long-running tools such as the infrastructure
// service: running a command with its output captured, bounded in time and
// interruptible, and noticing the signals that ask the process to stop or to
// read its configuration again.
// Implemented per OS beside env.h (posix/process_posix.cpp).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qor::env::proc {

// While an object of this type lives, SIGTERM and SIGINT do not end the
// process but set a flag that stop_requested() reports. Scopes may nest (in
// one thread or several): the flag is cleared when the outermost begins, and
// the handlers in place before it come back when it ends. On Windows the
// console's Ctrl+C, Ctrl+Break and close events do the same, and so does
// setting the event named stop_event_name() of the process's id (for
// programs without a console).
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
};

#ifdef _WIN32
// The name of the event that asks the process `process_id` to stop.
[[nodiscard]] std::string stop_event_name(unsigned long process_id);
#endif

// Whether SIGTERM or SIGINT arrived while a StopSignals was in place.
[[nodiscard]] bool stop_requested() noexcept;

// While an object of this type lives, SIGHUP (the service manager's "read
// your configuration again") does not end the process but sets a flag that
// reload_requested() reports. Windows has no such signal: there the scope
// does nothing and no reload is ever requested.
class ReloadSignal {
 public:
  ReloadSignal();
  ~ReloadSignal();
  ReloadSignal(const ReloadSignal&) = delete;
  ReloadSignal& operator=(const ReloadSignal&) = delete;
};

// Whether SIGHUP arrived since the last call (the flag is cleared).
[[nodiscard]] bool reload_requested() noexcept;

// Why `path` cannot be run as a hook: empty when it names a regular file
// that this process may execute, else the reason in the system's words
// ("No such file or directory", "Permission denied") or "not a regular file".
[[nodiscard]] std::string hook_problem(const std::string& path);

// How a hook run ended.
struct HookRun {
  enum class End {
    exited,       // `exit_code` holds its exit code
    signalled,    // killed by a signal it did not expect
    not_started,  // could not be started
    timed_out,    // ran past its time and was killed
    stopped,      // killed because the caller asked to stop
  };
  End end = End::not_started;
  int exit_code = -1;
  std::string first_line;  // first line of its standard output, line end removed
};

// Runs argv[0] (a path, not searched on PATH; no shell) with `argv` and the
// extra environment entries ("NAME=value") in a process group of its own,
// its standard input from /dev/null and its standard output captured. The
// group is killed when `limit` passes or `stop()` turns true. At most
// `line_limit` characters of the first line are kept. On Windows a command
// file (a name ending in .bat or .cmd) runs through `cmd.exe /d /s /c`, it
// and each argument quoted; an argument holding a character cmd acts on
// ('"', '%', '!', '^', '&', '|', '<', '>', CR, LF) is refused before anything
// runs (not_started).
[[nodiscard]] HookRun run_hook(const std::vector<std::string>& argv,
                               const std::vector<std::string>& extra_env,
                               std::chrono::milliseconds limit, const std::function<bool()>& stop,
                               std::size_t line_limit);

}  // namespace qor::env::proc
