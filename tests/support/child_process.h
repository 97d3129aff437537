// Child processes of the tests, the same on POSIX and on Windows: a program
// (the qorcfg tool, a shell) or this test program started again in a child
// role, with its standard input fed from a string and its standard output and
// error gathered through pipes while it runs; a wait with a bound, a kill
// (SIGKILL, TerminateProcess), a stop request (SIGTERM, the process's stop
// event) and the exit code. On POSIX a child may also be a fork() of the
// test running a function, for the tests of mechanisms that only a fork has.
//
// A child role is a function of the test program, registered with
// QOR_CHILD_ROLE(name) { ... return exit_code; } (its arguments in `args`).
// ChildProcess::self(name, args) starts the test program with the role and
// its arguments in the environment; the program then runs the role instead
// of its tests and exits with the role's result.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor::test {

// The exit code of a child ended by kill() (on POSIX 128 + SIGKILL).
inline constexpr int kKilled = 137;
// What wait() gives for a child that was still running at its bound (it is
// then killed).
inline constexpr int kStillRunning = -2;

// How a child is started.
struct ChildOptions {
  std::vector<std::string> env;  // "NAME=value" entries added to the test's environment
  std::string input;             // its standard input, closed after this
  bool capture = true;           // gather its output (else it goes nowhere)

  [[nodiscard]] static ChildOptions with_env(std::vector<std::string> entries) {
    ChildOptions o;
    o.env = std::move(entries);
    return o;
  }
  [[nodiscard]] static ChildOptions with_input(std::string text) {
    ChildOptions o;
    o.input = std::move(text);
    return o;
  }
};

class ChildProcess {
 public:
  // Starts the program at `path` with `args` (not counting the program).
  // started() tells whether it could be started.
  ChildProcess(const std::string& path, const std::vector<std::string>& args,
               ChildOptions options = {});
  // Starts this test program again in the child role `role`.
  [[nodiscard]] static std::unique_ptr<ChildProcess> self(std::string_view role,
                                                          const std::vector<std::string>& args,
                                                          ChildOptions options = {});
#ifndef _WIN32
  // A fork() of this process running `body`, whose result becomes the exit
  // code (100 when it throws). Its standard streams stay the test's.
  [[nodiscard]] static std::unique_ptr<ChildProcess> fork(std::function<int()> body);
#endif
  // A child still running is killed and reaped.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] bool started() const;
  [[nodiscard]] long pid() const;

  // Ends the child at once, without waiting for it.
  void kill();
  // Asks the child to stop as the system asks a service (SIGTERM; on Windows
  // the process's stop event, once the child has made it, within 5 s).
  void request_stop();

  // Its exit code once it has ended within `bound`, else nullopt (it runs on).
  [[nodiscard]] std::optional<int> wait_for(std::chrono::milliseconds bound);
  // Its exit code, waiting at most `bound`; a child still running then is
  // killed, and the result is kStillRunning. A child that died of a signal
  // gives 128 + the signal.
  int wait(std::chrono::milliseconds bound = std::chrono::minutes(2));
  // request_stop(), then wait(bound).
  int stop(std::chrono::milliseconds bound = std::chrono::seconds(5));

  // What it wrote to its standard output and error: everything once wait()
  // has returned, what has arrived so far before.
  [[nodiscard]] std::string out() const;
  [[nodiscard]] std::string err() const;
  // Waits at most `bound` until its standard output holds `text`; false when
  // it ended or the bound passed first.
  [[nodiscard]] bool wait_for_output(std::string_view text, std::chrono::milliseconds bound);

  struct State;
  struct Unstarted {};
  // A child not started yet (for the factories above).
  explicit ChildProcess(Unstarted);

 private:
  std::shared_ptr<State> state_;
};

#ifndef _WIN32
// A pipe between the test and its forked children, whose ends close with it
// (or earlier, one at a time).
class Pipe {
 public:
  Pipe();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  void close_read();
  void close_write();
  [[nodiscard]] bool put(const void* data, std::size_t n);
  // Reads exactly n bytes; false at the end of the pipe.
  [[nodiscard]] bool get(void* data, std::size_t n);

 private:
  int fds_[2] = {-1, -1};
};
#endif

// A role's function: its arguments in, its exit code out.
using ChildRoleBody = int (*)(const std::vector<std::string>& args);

// Registers a child role (through QOR_CHILD_ROLE).
struct ChildRole {
  ChildRole(const char* name, ChildRoleBody body);
};

// In a child role: writes `text` to the standard output at once, in one
// write (so that a child killed any moment later has sent it whole).
void child_says(std::string_view text);

}  // namespace qor::test

#define QOR_CHILD_ROLE(name)                                                                   \
  static int qor_child_role_##name(const std::vector<std::string>& args);                      \
  static const ::qor::test::ChildRole qor_child_role_registered_##name(#name,                  \
                                                                       qor_child_role_##name); \
  static int qor_child_role_##name([[maybe_unused]] const std::vector<std::string>& args)
