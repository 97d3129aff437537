// Shared pieces of the reliability tests: pipes and child processes (forked
// copies of the test process, or the qorcfg tool), the temporary files a
// writer may leave, a check that given lines survive in a file in their
// order, the size of a run taken from the environment, and the one-line
// figures each test prints.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace qor::test {

// A pipe whose ends close with it (or earlier, one at a time).
class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  void close_read() { close_end(fds_[0]); }
  void close_write() { close_end(fds_[1]); }
  [[nodiscard]] int read_end() const { return fds_[0]; }
  [[nodiscard]] int write_end() const { return fds_[1]; }

  [[nodiscard]] bool put(const void* data, std::size_t n) {
    return ::write(fds_[1], data, n) == static_cast<ssize_t>(n);
  }
  // Reads exactly n bytes; false at the end of the pipe.
  [[nodiscard]] bool get(void* data, std::size_t n) {
    auto* p = static_cast<char*>(data);
    while (n > 0) {
      ssize_t r = ::read(fds_[0], p, n);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  // Everything up to the end of the pipe.
  [[nodiscard]] std::string drain() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t r = ::read(fds_[0], buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return out;
      out.append(buf, static_cast<std::size_t>(r));
    }
  }

 private:
  static void close_end(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fds_[2] = {-1, -1};
};

// A child process: a fork() of the test running `body` (its result becomes
// the exit code), or a program started with posix_spawn. A child still
// running when the object goes is killed and reaped.
class Child {
 public:
  template <class Body>
  explicit Child(Body&& body) {
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      int rc = 100;
      try {
        rc = body();
      } catch (...) {
      }
      ::_exit(rc);
    }
  }
  // Runs `argv` (argv[0] a path) with standard input from /dev/null and
  // standard output and error to `out` (or /dev/null when out < 0).
  static std::unique_ptr<Child> spawn(const std::vector<std::string>& argv, int out = -1) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out >= 0) {
      posix_spawn_file_actions_adddup2(&actions, out, 1);
      posix_spawn_file_actions_adddup2(&actions, out, 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("posix_spawn failed: " + argv[0]);
    return std::make_unique<Child>(Spawned{pid});
  }
  // A process already started (by spawn()).
  struct Spawned {
    pid_t pid;
  };
  explicit Child(Spawned s) : pid_(s.pid) {}
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void kill_now() const { ::kill(pid_, SIGKILL); }
  [[nodiscard]] pid_t pid() const { return pid_; }

  // The exit code, or 128 + the signal that ended it.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
};

inline constexpr int kKilled = 128 + SIGKILL;

// Names in `dir` that begin with `prefix` (the temporary files of the writers
// of a file F are ".F.tmp-...").
inline std::vector<std::string> files_with_prefix(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> found;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  while (const dirent* e = d ? ::readdir(d.get()) : nullptr)
    if (std::string_view(e->d_name).substr(0, prefix.size()) == prefix)
      found.emplace_back(e->d_name);
  return found;
}

// The first of `lines` that `text` does not hold as whole lines (each ending
// in CR LF) in the given order, other lines allowed between them; empty when
// all are there.
inline std::string missing_line(std::string_view text, const std::vector<std::string>& lines) {
  std::size_t pos = 0;
  for (const std::string& line : lines) {
    const std::string whole = line + "\r\n";
    for (;;) {
      std::size_t at = text.find(whole, pos);
      if (at == std::string_view::npos) return line.empty() ? std::string("(blank line)") : line;
      pos = at + whole.size();
      if (at == 0 || text[at - 1] == '\n') break;  // it starts a line
    }
  }
  return {};
}

// A count from the environment variable `name` (a long run sets it), or
// `fallback`.
inline long count_from_env(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  return (end != nullptr && *end == '\0' && n > 0) ? n : fallback;
}

// Prints one line of figures, so that a run by hand shows what it proved.
__attribute__((format(printf, 1, 2))) inline void figures(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::printf("[ figures  ] ");
  std::vprintf(format, args);
  std::printf("\n");
  std::fflush(stdout);
  va_end(args);
}

}  // namespace qor::test
