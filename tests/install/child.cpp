// Child processes for the installation tests, started with posix_spawn or,
// on Windows, CreateProcess (and asked to stop through the process's stop
// event, as a program without a console is).
#include "tests/install/child.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/process.h"
#include "platform/win32/command_line.h"
#include "tests/support/fixture.h"

namespace qor::test {
namespace {

// An inheritable handle on `path` for a child's standard stream ("NUL" for none).
HANDLE stream(const std::string& path, bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return ::CreateFileA(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                       write && path != "NUL" ? CREATE_ALWAYS : OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Starts QORCFG_BINARY with `args`; the process handle, or null.
HANDLE spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
             const std::string& out_file, const std::string& err_file, unsigned long& pid) {
  std::vector<std::string> argv{QORCFG_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string line = env::win::command_line(argv);
  std::string block;
  if (char* own = ::GetEnvironmentStringsA()) {
    for (const char* p = own; *p != '\0'; p += std::strlen(p) + 1) block.append(p).push_back('\0');
    ::FreeEnvironmentStringsA(own);
  }
  for (const std::string& e : env) block.append(e).push_back('\0');
  block.push_back('\0');
  HANDLE in = stream("NUL", false);
  HANDLE out = stream(out_file, true);
  HANDLE err = stream(err_file, true);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  const BOOL ok = ::CreateProcessA(QORCFG_BINARY, line.data(), nullptr, nullptr, TRUE,
                                   CREATE_NO_WINDOW, block.data(), nullptr, &si, &pi);
  for (HANDLE h : {in, out, err}) ::CloseHandle(h);
  if (!ok) return nullptr;
  ::CloseHandle(pi.hThread);
  pid = pi.dwProcessId;
  return pi.hProcess;
}

int exit_code_of(HANDLE process) {
  DWORD code = 0;
  return ::GetExitCodeProcess(process, &code) ? static_cast<int>(code) : -1;
}

}  // namespace

RunResult run_qorcfg(const std::vector<std::string>& args, const std::string& dir) {
  RunResult r;
  const std::string out = dir + "\\qorcfg.out";
  const std::string err = dir + "\\qorcfg.err";
  unsigned long pid = 0;
  HANDLE process = spawn(args, {}, out, err, pid);
  if (process == nullptr) return r;
  ::WaitForSingleObject(process, INFINITE);
  r.exit_code = exit_code_of(process);
  ::CloseHandle(process);
  // The tool's text streams end their lines in CR LF; the tests compare LF.
  for (auto [text, file] : {std::pair{&r.out, out}, std::pair{&r.err, err}}) {
    const std::string raw = read_file(file);
    for (std::size_t i = 0; i < raw.size(); ++i)
      if (!(raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')) *text += raw[i];
  }
  return r;
}

ChildProcess::ChildProcess(const std::vector<std::string>& args,
                           const std::vector<std::string>& env, std::string log_file)
    : log_file_(std::move(log_file)) {
  unsigned long pid = 0;
  process_ = spawn(args, env, "NUL", log_file_, pid);
  pid_ = process_ != nullptr ? static_cast<int>(pid) : -1;
}

ChildProcess::~ChildProcess() { (void)stop(); }

int ChildProcess::stop() {
  if (pid_ <= 0) return -1;
  // The stop event exists once the child has set up its stop handling.
  const std::string name = env::proc::stop_event_name(static_cast<unsigned long>(pid_));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline &&
         ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
    if (HANDLE e = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str())) {
      ::SetEvent(e);
      ::CloseHandle(e);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return reap(std::chrono::seconds(5));
}

int ChildProcess::wait() { return reap(std::chrono::seconds(60)); }

int ChildProcess::reap(std::chrono::seconds limit) {
  if (pid_ <= 0) return -1;
  int code = -1;
  if (::WaitForSingleObject(process_, static_cast<DWORD>(limit.count() * 1000)) == WAIT_OBJECT_0) {
    code = exit_code_of(process_);
  } else {
    ::TerminateProcess(process_, 1);
    ::WaitForSingleObject(process_, INFINITE);
  }
  ::CloseHandle(process_);
  process_ = nullptr;
  pid_ = -1;
  return code;
}

std::string ChildProcess::log() const { return read_file(log_file_); }

}  // namespace qor::test

#else  // POSIX

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "tests/support/fixture.h"

extern char** environ;

namespace qor::test {
namespace {

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& out_file, const std::string& err_file) {
  std::vector<std::string> argv{QORCFG_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> e;
  for (auto& s : envs) e.push_back(s.data());
  e.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (::posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

RunResult run_qorcfg(const std::vector<std::string>& args, const std::string& dir) {
  RunResult r;
  const std::string out = dir + "/qorcfg.out";
  const std::string err = dir + "/qorcfg.err";
  const pid_t pid = spawn(args, {}, out, err);
  if (pid < 0) return r;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.exit_code = exit_code_of(status);
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

ChildProcess::ChildProcess(const std::vector<std::string>& args,
                           const std::vector<std::string>& env, std::string log_file)
    : log_file_(std::move(log_file)) {
  pid_ = spawn(args, env, "/dev/null", log_file_);
}

ChildProcess::~ChildProcess() { (void)stop(); }

int ChildProcess::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  return reap(std::chrono::seconds(5));
}

int ChildProcess::wait() { return reap(std::chrono::seconds(60)); }

void ChildProcess::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

int ChildProcess::reap(std::chrono::seconds limit) {
  if (pid_ <= 0) return -1;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pid_t done = 0;
  while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  int code = exit_code_of(status);
  if (done == 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    code = -1;
  }
  pid_ = -1;
  return code;
}

std::string ChildProcess::log() const { return read_file(log_file_); }

}  // namespace qor::test

#endif
