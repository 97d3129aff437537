// Child processes for the installation tests: `qorcfg` commands run to the
// end with their output captured, and a `qorcfg serve` that lives for one
// test and is stopped (SIGTERM, then SIGKILL; on Windows its stop event, then
// TerminateProcess) and reaped when it goes.
#pragma once

#ifndef _WIN32
#include <sys/types.h>
#endif

#include <chrono>
#include <string>
#include <vector>

namespace qor::test {

struct RunResult {
  int exit_code = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs QORCFG_BINARY with `args`, its output captured through files in `dir`.
[[nodiscard]] RunResult run_qorcfg(const std::vector<std::string>& args, const std::string& dir);

// A running child, stopped and reaped when the object goes.
class ChildProcess {
 public:
  // Starts QORCFG_BINARY with `args` (and `env` entries added to the
  // environment), its standard error going to `log_file`.
  ChildProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
               std::string log_file);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] bool running() const { return pid_ > 0; }
  // Sends SIGTERM and waits up to 5 s for the exit; returns the exit code
  // (-1 when it had to be killed or died of a signal).
  int stop();
  // Waits up to 60 s for it to exit by itself; returns its exit code as stop().
  int wait();
#ifndef _WIN32
  // Sends `sig` (SIGHUP, say) and returns at once.
  void signal(int sig) const;
#endif
  [[nodiscard]] std::string log() const;

 private:
  int reap(std::chrono::seconds limit);

#ifdef _WIN32
  void* process_ = nullptr;  // the process handle
  int pid_ = -1;
#else
  pid_t pid_ = -1;
#endif
  std::string log_file_;
};

}  // namespace qor::test
