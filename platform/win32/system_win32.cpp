// System services on Windows: current directory, process id, free disk space
// of a drive, local time, numbers read in the "C" locale, sleeping, and
// running the table-creation command file; the process-wide locks, which
// have no fork to survive here.
#include <locale.h>
#include <stdlib.h>
#include <cstdlib>

#include <new>
#include <thread>
#include <vector>

#include "platform/clock_seam.h"
#include "platform/fault_seam.h"
#include "platform/testing.h"
#include "platform/win32/command_line.h"
#include "platform/win32/win32.h"

namespace qor::env {

// (Windows has no setuid: the variable as the C runtime keeps it.)
const char* library_setting(const char* name) noexcept { return std::getenv(name); }

std::string current_directory() {
  std::vector<char> buf(MAX_PATH + 1);
  for (;;) {
    const DWORD n = ::GetCurrentDirectoryA(static_cast<DWORD>(buf.size()), buf.data());
    if (n == 0) return {};
    if (n < buf.size()) return std::string(buf.data(), n);
    buf.resize(n + 1);
  }
}

int process_id() noexcept { return static_cast<int>(::GetCurrentProcessId()); }

std::optional<double> free_bytes(const std::string& path) noexcept {
  if (std::optional<double> o; seam::free_bytes_set(o)) return o;
  if (!names_volume(path)) return std::nullopt;
  // The drive's root: its first two characters and a backslash. The bytes
  // are those available to the caller (quotas counted).
  const char root[] = {path[0], path[1], '\\', '\0'};
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExA(root, &available, nullptr, nullptr)) return std::nullopt;
  return static_cast<double>(available.QuadPart);
}

LocalTime local_time() noexcept {
  SYSTEMTIME t{};
  ::GetLocalTime(&t);
  return LocalTime{t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

double c_number(const char* text) noexcept {
  static const _locale_t c_locale = ::_create_locale(LC_NUMERIC, "C");
  if (c_locale == nullptr) return ::strtod(text, nullptr);
  return ::_strtod_l(text, nullptr, c_locale);
}

void sleep_for(std::chrono::milliseconds d) noexcept {
  if (!seam::manual_sleep(d)) std::this_thread::sleep_for(d);
}

namespace {

// Starts `line` (with `application` as the program) hidden and without a console, in the current
// directory, and waits for it. Its exit code, or nullopt.
std::optional<int> start_and_wait(const std::string& application, std::string line) {
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessA(application.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &si, &pi))
    return std::nullopt;
  win::Handle process(pi.hProcess);
  win::Handle thread(pi.hThread);
  thread.reset();
  if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) return std::nullopt;
  return static_cast<int>(code);
}

}  // namespace

std::string win::cmd_exe() {
  char dir[MAX_PATH + 1];
  const UINT n = ::GetSystemDirectoryA(dir, sizeof dir);
  if (n == 0 || n >= sizeof dir) return {};
  return join_path(std::string_view(dir, n), "cmd.exe");
}

std::optional<int> run_command_file(std::string_view name, const std::vector<std::string>& args) {
  std::string line = win::cmd_command_line(name, args);
  if (line.empty()) return std::nullopt;  // refused: nothing runs
  const std::string cmd = win::cmd_exe();
  if (cmd.empty()) return std::nullopt;
  return start_and_wait(cmd, std::move(line));
}

// No fork on Windows: plain locks with their ranks; a reader-writer lock is
// a slim reader-writer lock of the system's, which needs no clean-up.
ForkSafeMutex::ForkSafeMutex(int rank) noexcept : rank_(rank) {}

static_assert(sizeof(SRWLOCK) <= ForkSafeSharedMutex::kNativeBytes && alignof(SRWLOCK) <= 8);

namespace {
SRWLOCK* srw(unsigned char* storage) noexcept { return reinterpret_cast<SRWLOCK*>(storage); }
}  // namespace

ForkSafeSharedMutex::ForkSafeSharedMutex(int rank) noexcept : rank_(rank) {
  ::InitializeSRWLock(::new (native_) SRWLOCK);
}
ForkSafeSharedMutex::~ForkSafeSharedMutex() = default;
void ForkSafeSharedMutex::lock() noexcept { ::AcquireSRWLockExclusive(srw(native_)); }
void ForkSafeSharedMutex::unlock() noexcept { ::ReleaseSRWLockExclusive(srw(native_)); }
void ForkSafeSharedMutex::lock_shared() noexcept { ::AcquireSRWLockShared(srw(native_)); }
void ForkSafeSharedMutex::unlock_shared() noexcept { ::ReleaseSRWLockShared(srw(native_)); }

namespace testing {
std::chrono::nanoseconds longest_fork_wait() noexcept { return {}; }
}  // namespace testing

std::string_view text_line_end() noexcept { return "\r\n"; }

}  // namespace qor::env
