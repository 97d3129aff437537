// Child processes for the installation tests.
#include "tests/install/child.h"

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
