// Processes on POSIX: stop and reload signals, the check of a hook, and
// commands run with posix_spawn (no shell), their output read through a pipe
// while the wait stays bounded and interruptible.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include "platform/env.h"
#include "platform/hook_output.h"
#include "platform/posix/posix_internal.h"
#include "platform/posix/syscalls.h"
#include "platform/process.h"

extern char** environ;

namespace qor::env::proc {
namespace {

volatile std::sig_atomic_t g_stop = 0;

// Scopes nest: the outermost one installs the handler and keeps the handlers
// it replaced; inner ones only count, so a stop noticed in an outer scope is
// not forgotten and the first handlers come back when the last scope ends.
ForkSafeMutex g_scopes_mutex{kRankStopScopes};
int g_scopes = 0;
struct sigaction g_old_term {};
struct sigaction g_old_int {};

extern "C" void on_stop_signal(int) { g_stop = 1; }

volatile std::sig_atomic_t g_reload = 0;
int g_reload_scopes = 0;  // guarded by g_scopes_mutex
struct sigaction g_old_hup {};

extern "C" void on_reload_signal(int) { g_reload = 1; }

// Granularity of the wait for a hook.
constexpr int kTickMs = 20;

struct FileActions {
  posix_spawn_file_actions_t fa{};
  bool ok = posix_spawn_file_actions_init(&fa) == 0;
  ~FileActions() {
    if (ok) posix_spawn_file_actions_destroy(&fa);
  }
};

struct SpawnAttr {
  posix_spawnattr_t attr{};
  bool ok = posix_spawnattr_init(&attr) == 0;
  ~SpawnAttr() {
    if (ok) posix_spawnattr_destroy(&attr);
  }
};

// Reads what is available; false at end of file or on error.
bool drain(int fd, LineCollector& out) {
  char buf[4096];
  for (;;) {
    const ssize_t n = sys::read(fd, buf, sizeof buf);  // (EINTR retried)
    if (n > 0) {
      out.take(buf, static_cast<std::size_t>(n));
      continue;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

int wait_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

StopSignals::StopSignals() {
  std::lock_guard<ForkSafeMutex> hold(g_scopes_mutex);
  if (g_scopes++ > 0) return;
  g_stop = 0;
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  // Restarted system calls: a stop must not make a store read or write that
  // is under way fail.
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, &g_old_term);
  ::sigaction(SIGINT, &sa, &g_old_int);
}

StopSignals::~StopSignals() {
  std::lock_guard<ForkSafeMutex> hold(g_scopes_mutex);
  if (--g_scopes > 0) return;
  ::sigaction(SIGTERM, &g_old_term, nullptr);
  ::sigaction(SIGINT, &g_old_int, nullptr);
}

bool stop_requested() noexcept { return g_stop != 0; }

ReloadSignal::ReloadSignal() {
  std::lock_guard<ForkSafeMutex> hold(g_scopes_mutex);
  if (g_reload_scopes++ > 0) return;
  g_reload = 0;
  struct sigaction sa {};
  sa.sa_handler = on_reload_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGHUP, &sa, &g_old_hup);
}

ReloadSignal::~ReloadSignal() {
  std::lock_guard<ForkSafeMutex> hold(g_scopes_mutex);
  if (--g_reload_scopes > 0) return;
  ::sigaction(SIGHUP, &g_old_hup, nullptr);
}

bool reload_requested() noexcept {
  if (g_reload == 0) return false;
  g_reload = 0;
  return true;
}

std::string hook_problem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (::access(path.c_str(), X_OK) != 0) return std::strerror(errno);
  return {};
}

HookRun run_hook(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                 std::chrono::milliseconds limit, const std::function<bool()>& stop,
                 std::size_t line_limit) {
  HookRun run;
  if (argv.empty()) return run;

  int fds[2];
  if (sys::pipe2(fds, O_CLOEXEC) != 0) return run;
  const env::File read_owner = env::file_of(fds[0]);
  env::File write_owner = env::file_of(fds[1]);
  const int read_end = fds[0];
  const int write_end = fds[1];

  FileActions actions;
  SpawnAttr attr;
  if (!actions.ok || !attr.ok) return run;
  posix_spawn_file_actions_adddup2(&actions.fa, write_end, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions.fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr.attr, &none);
  posix_spawnattr_setsigdefault(&attr.attr, &defaults);
  posix_spawnattr_setpgroup(&attr.attr, 0);
  posix_spawnattr_setflags(&attr.attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    bool replaced = false;
    for (const std::string& extra : extra_env) {
      const auto eq = extra.find('=');
      if (eq != std::string::npos && entry.substr(0, eq + 1) == extra.substr(0, eq + 1))
        replaced = true;
    }
    if (!replaced) env_text.emplace_back(entry);
  }
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (std::string& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_text = argv;
  std::vector<char*> args;
  for (std::string& s : arg_text) args.push_back(s.data());
  args.push_back(nullptr);

  pid_t pid = 0;
  if (::posix_spawn(&pid, args[0], &actions.fa, &attr.attr, args.data(), envp.data()) != 0)
    return run;
  (void)write_owner.close();
  // The read end must not block, or a child that keeps its output open
  // would hold the bounded wait: one that cannot be made so is killed.
  const int flags = sys::fcntl(read_end, F_GETFL);
  if (flags < 0 || sys::fcntl(read_end, F_SETFL, flags | O_NONBLOCK) != 0) {
    ::kill(-pid, SIGKILL);
    (void)wait_blocking(pid);
    run.end = HookRun::End::signalled;
    return run;
  }

  LineCollector out{{}, false, line_limit};
  bool open = true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    if (open) {
      pollfd p{read_end, POLLIN, 0};
      if (::poll(&p, 1, kTickMs) > 0) open = drain(read_end, out);
    } else {
      env::sleep_for(std::chrono::milliseconds(kTickMs));
    }
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (open) (void)drain(read_end, out);
      break;
    }
    if (done < 0 && errno != EINTR) {
      run.end = HookRun::End::signalled;
      return run;
    }
    const bool stopping = stop && stop();
    if (stopping || std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      (void)wait_blocking(pid);
      out.finish();
      run.first_line = out.line;
      run.end = stopping ? HookRun::End::stopped : HookRun::End::timed_out;
      return run;
    }
  }
  out.finish();
  run.first_line = out.line;
  if (WIFEXITED(status)) {
    run.end = HookRun::End::exited;
    run.exit_code = WEXITSTATUS(status);
  } else {
    run.end = HookRun::End::signalled;
  }
  return run;
}

}  // namespace qor::env::proc
