// Processes on Windows: the console's stop events (Ctrl+C, Ctrl+Break, the
// console closing, log-off, shut-down) and the process's own stop event (see
// stop_event_name()) turned into a flag, and commands run
// with their output read through a pipe while the wait stays bounded and
// interruptible. A command runs in a job object of its own, so that a time-out
// or a stop ends it together with everything it started. A command file
// (.bat, .cmd) runs through cmd.exe, with the interpreter's metacharacters
// refused in its arguments.
#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/hook_output.h"
#include "platform/process.h"
#include "platform/win32/command_line.h"
#include "platform/win32/win32.h"

namespace qor::env::proc {
namespace {

std::atomic<bool> g_stop{false};
std::mutex g_scopes_mutex;                  // guards g_scopes and the set-up
int g_scopes = 0;                           // StopSignals alive
std::atomic<HANDLE> g_stop_event{nullptr};  // while a StopSignals lives

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      g_stop.store(true);
      return TRUE;
    default:
      return FALSE;
  }
}

// Granularity of the wait for a hook.
constexpr DWORD kTickMs = 20;

// Reads what the pipe holds now without blocking; false once it is closed.
bool drain(HANDLE pipe, LineCollector& out) {
  char buf[4096];
  for (;;) {
    DWORD avail = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr)) return false;
    if (avail == 0) return true;
    DWORD n = 0;
    if (!::ReadFile(pipe, buf, avail < sizeof buf ? avail : sizeof buf, &n, nullptr) || n == 0)
      return false;
    out.take(buf, n);
  }
}

// The environment block of this process with `extra` ("NAME=value") entries
// added, each replacing an entry of the same name (names compare without
// regard to case, as Windows does).
std::string environment_with(const std::vector<std::string>& extra) {
  std::string block;
  char* env = ::GetEnvironmentStringsA();
  auto same_name = [](std::string_view entry, std::string_view other) {
    const auto eq = other.find('=', 1);
    if (eq == std::string_view::npos || entry.size() <= eq) return false;
    return ::_strnicmp(entry.data(), other.data(), eq + 1) == 0;
  };
  if (env != nullptr) {
    for (const char* p = env; *p != '\0'; p += std::strlen(p) + 1) {
      const std::string_view entry = p;
      bool replaced = false;
      for (const std::string& e : extra) replaced = replaced || same_name(entry, e);
      if (!replaced) block.append(entry).push_back('\0');
    }
    ::FreeEnvironmentStringsA(env);
  }
  for (const std::string& e : extra) block.append(e).push_back('\0');
  block.push_back('\0');
  return block;
}

}  // namespace

std::string stop_event_name(unsigned long process_id) {
  return "QORCfgStop-" + std::to_string(process_id);
}

// Only the outermost scope sets up and takes down: inner ones keep what it
// set (and a stop already seen stays seen).
StopSignals::StopSignals() {
  std::lock_guard<std::mutex> hold(g_scopes_mutex);
  if (g_scopes++ > 0) return;
  g_stop.store(false);
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
  // A program without a console (a service, a child started hidden) is
  // asked to stop through an event named after its process id; one left set
  // from an earlier scope (another program may keep it open) starts clear.
  HANDLE event =
      ::CreateEventA(nullptr, TRUE, FALSE, stop_event_name(::GetCurrentProcessId()).c_str());
  if (event != nullptr) ::ResetEvent(event);
  g_stop_event.store(event);
}

StopSignals::~StopSignals() {
  std::lock_guard<std::mutex> hold(g_scopes_mutex);
  if (--g_scopes > 0) return;
  ::SetConsoleCtrlHandler(on_console_event, FALSE);
  // What the event said stays said for a caller still asking.
  HANDLE event = g_stop_event.exchange(nullptr);
  if (event != nullptr) {
    if (::WaitForSingleObject(event, 0) == WAIT_OBJECT_0) g_stop.store(true);
    ::CloseHandle(event);
  }
}

bool stop_requested() noexcept {
  if (g_stop.load()) return true;
  HANDLE event = g_stop_event.load();
  if (event == nullptr || ::WaitForSingleObject(event, 0) != WAIT_OBJECT_0) return false;
  g_stop.store(true);
  return true;
}

// Windows has no reload signal: the scope has nothing to catch.
ReloadSignal::ReloadSignal() = default;
ReloadSignal::~ReloadSignal() = default;
bool reload_requested() noexcept { return false; }

std::string hook_problem(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
      return "No such file or directory";
    if (error == ERROR_ACCESS_DENIED) return "Permission denied";
    return "cannot be looked at (error " + std::to_string(error) + ")";
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return "not a regular file";
  return {};
}

HookRun run_hook(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                 std::chrono::milliseconds limit, const std::function<bool()>& stop,
                 std::size_t line_limit) {
  HookRun run;
  if (argv.empty()) return run;

  SECURITY_ATTRIBUTES inherit{};
  inherit.nLength = sizeof inherit;
  inherit.bInheritHandle = TRUE;
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!::CreatePipe(&r, &w, &inherit, 0)) return run;
  win::Handle read_end(r);
  win::Handle write_end(w);
  // Only the writing end goes to the child.
  ::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
  win::Handle null_in(::CreateFileA("NUL", GENERIC_READ, win::kShareAll, &inherit, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));

  win::Handle job(::CreateJobObjectA(nullptr, nullptr));
  if (!job.valid()) return run;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);

  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = null_in.get();
  si.hStdOutput = write_end.get();
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  // A command file runs through the command interpreter, whose own rules
  // then apply to every argument: one that holds a character it acts on is
  // refused, and nothing runs.
  std::string program = argv[0];
  std::string line;
  if (win::is_command_file(program)) {
    line = win::cmd_file_command_line(program, {argv.begin() + 1, argv.end()});
    program = win::cmd_exe();
    if (line.empty() || program.empty()) return run;
  } else {
    line = win::command_line(argv);
  }
  std::string env = environment_with(extra_env);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_NO_WINDOW, env.data(), nullptr, &si, &pi))
    return run;
  win::Handle process(pi.hProcess);
  win::Handle thread(pi.hThread);
  ::AssignProcessToJobObject(job.get(), process.get());
  ::ResumeThread(thread.get());
  thread.reset();
  write_end.reset();
  null_in.reset();

  LineCollector out{{}, false, line_limit};
  bool open = true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const DWORD waited = ::WaitForSingleObject(process.get(), kTickMs);
    if (open) open = drain(read_end.get(), out);
    if (waited == WAIT_OBJECT_0) {
      if (open) (void)drain(read_end.get(), out);
      break;
    }
    if (waited != WAIT_TIMEOUT) {
      run.end = HookRun::End::signalled;
      return run;
    }
    const bool stopping = stop && stop();
    if (stopping || std::chrono::steady_clock::now() >= deadline) {
      ::TerminateJobObject(job.get(), 1);
      ::WaitForSingleObject(process.get(), INFINITE);
      out.finish();
      run.first_line = out.line;
      run.end = stopping ? HookRun::End::stopped : HookRun::End::timed_out;
      return run;
    }
  }
  out.finish();
  run.first_line = out.line;
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) {
    run.end = HookRun::End::signalled;
    return run;
  }
  run.end = HookRun::End::exited;
  run.exit_code = static_cast<int>(code);
  return run;
}

}  // namespace qor::env::proc
