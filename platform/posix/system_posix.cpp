// System services on POSIX: current directory, process id, free disk space,
// local time, numbers read in the "C" locale, sleeping, and running a command
// without a shell.
#include <locale.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "platform/clock_seam.h"
#include "platform/env.h"
#include "platform/fault_seam.h"
#include "platform/testing.h"

extern char** environ;

namespace qor::env {

const char* library_setting(const char* name) noexcept { return ::secure_getenv(name); }

std::string current_directory() {
  std::vector<char> buf(256);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return buf.data();
    if (errno != ERANGE) return {};
    buf.resize(buf.size() * 2);
  }
}

int process_id() noexcept { return static_cast<int>(::getpid()); }

std::optional<double> free_bytes(const std::string& path) noexcept {
  if (std::optional<double> o; seam::free_bytes_set(o)) return o;
  try {
    std::string p = path;
    for (;;) {
      struct statvfs vs {};
      if (::statvfs(p.c_str(), &vs) == 0)
        return static_cast<double>(vs.f_bavail) * static_cast<double>(vs.f_frsize);
      if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
      // Not there yet: ask the nearest existing ancestor.
      while (p.size() > 1 && p.back() == '/') p.pop_back();
      auto slash = p.rfind('/');
      if (slash == std::string::npos) return std::nullopt;
      p = slash == 0 ? "/" : p.substr(0, slash);
    }
  } catch (...) {
    return std::nullopt;
  }
}

LocalTime local_time() noexcept {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  return LocalTime{tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

double c_number(const char* text) noexcept {
  // One "C" locale for the life of the process, so that a caller that set a
  // locale with a decimal comma still reads 1.5 as one and a half.
  static const locale_t c_locale = ::newlocale(LC_NUMERIC_MASK, "C", locale_t{});
  if (c_locale == locale_t{}) return std::strtod(text, nullptr);
  return ::strtod_l(text, nullptr, c_locale);
}

namespace {

// Runs `argv[0]` (a path, not searched on PATH) with the given arguments in
// the process's current directory, no shell involved, and waits for it: its
// exit code, or nullopt when it could not be started, was killed by a
// signal, or the wait failed.
std::optional<int> run_and_wait(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
    return std::nullopt;
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) break;
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

}  // namespace

void sleep_for(std::chrono::milliseconds d) noexcept {
  if (!seam::manual_sleep(d)) std::this_thread::sleep_for(d);
}

std::optional<int> run_command_file(std::string_view name, std::string_view arguments) {
  // What a batch file would act on is refused here too, so that one command
  // file's logic serves both systems.
  constexpr std::string_view kActedOn("\"%!^&|<>\r\n\0", 11);
  if (name.find_first_of(kActedOn) != std::string_view::npos ||
      arguments.find_first_of(kActedOn) != std::string_view::npos)
    return std::nullopt;
  std::vector<std::string> argv{"./" + std::string(name)};
  // The words of `arguments`: a run of spaces separates two, and none
  // makes an empty entry.
  for (std::size_t at = 0; (at = arguments.find_first_not_of(' ', at)) != std::string_view::npos;) {
    const std::size_t end = std::min(arguments.find(' ', at), arguments.size());
    argv.emplace_back(arguments.substr(at, end - at));
    at = end;
  }
  return run_and_wait(argv);
}

std::string_view text_line_end() noexcept { return "\n"; }

// The store's identity on POSIX is the file, not a spelling of its path.
std::string configured_file_path(std::string_view dir, std::string_view name) {
  return join_path(dir, name);
}

// A lock on POSIX is made in one step: its failure is the lock's own.
const char* failed_lock_step() noexcept { return nullptr; }

}  // namespace qor::env
