// The tests' child processes (child_process.h): starting a program with its
// standard streams on pipes (posix_spawn; CreateProcess on Windows), threads
// that feed its input and gather its output while it runs, the bounded wait,
// the kill and the stop request, and the child roles of the test program,
// run in place of its tests when the environment names one.
#include "tests/support/child_process.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "platform/process.h"
#include "platform/win32/command_line.h"
#else
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#ifndef _WIN32
// Starts child processes for tests and keeps what is known of each one in a State, shared by the
// ChildProcess and the threads that gather its output. Starting a program also starts those
// threads; wait_for() later reaps the child, stores its exit code and ends the threads, and the
// destructor does this for a child still running. The mutex in State guards the gathered text and
// the count of open streams, but not the reaped mark or the exit code, so one thread at a time
// must wait for or kill a child.
extern char** environ;
#endif

namespace qor::test {
namespace {

// The environment variables that carry a child's role and its arguments
// (each argument followed by a unit separator).
constexpr const char* kRoleVariable = "QOR_TEST_CHILD";
constexpr const char* kArgsVariable = "QOR_TEST_CHILD_ARGS";
// Arguments must not contain this byte: self() writes it after each one and RoleRunner splits
// there, with no escaping.
constexpr char kSeparator = '\x1f';

#ifdef _WIN32
using Handle = HANDLE;
const Handle kNoHandle = nullptr;
void close_handle(Handle h) { ::CloseHandle(h); }
// Reads some bytes; 0 at the end (or on an error).
std::size_t read_some(Handle h, char* buf, std::size_t n) {
  DWORD got = 0;
  return ::ReadFile(h, buf, static_cast<DWORD>(n), &got, nullptr) ? got : 0;
}
bool write_all(Handle h, std::string_view data) {
  while (!data.empty()) {
    DWORD done = 0;
    if (!::WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &done, nullptr)) return false;
    data.remove_prefix(done);
  }
  return true;
}
#else
using Handle = int;
constexpr Handle kNoHandle = -1;
void close_handle(Handle h) { ::close(h); }
// Retries a read that a signal interrupted, so EINTR is not mistaken for the end of the stream.
std::size_t read_some(Handle h, char* buf, std::size_t n) {
  for (;;) {
    const ssize_t r = ::read(h, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 ? static_cast<std::size_t>(r) : 0;
  }
}
// A pipe may take only part of the data, so the view shrinks by what was taken: of 10 bytes with 4
// written, the next call gets the last 6.
bool write_all(Handle h, std::string_view data) {
  while (!data.empty()) {
    const ssize_t r = ::write(h, data.data(), data.size());
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(r));
  }
  return true;
}
#endif

// The test's environment for a child: without the variables of a child role
// (a child of a child is no role unless asked) and those `extra` gives anew,
// then `extra`.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  auto name_of = [](std::string_view entry) {
    // Windows keeps the current directory of each drive as "=C:=C:\...".
    const std::size_t eq = entry.find('=', 1);
    // Searching from position 1 skips a leading '=': "=C:=C:\dir" gives the name "=C:", and "A=b"
    // gives "A". Without any '=' the whole entry is the name.
    return entry.substr(0, eq);
  };
  auto dropped = [&](std::string_view entry) {
    const std::string_view name = name_of(entry);
    if (name == kRoleVariable || name == kArgsVariable) return true;
    for (const std::string& e : extra)
      if (name_of(e) == name) return true;
    return false;
  };
  std::vector<std::string> out;
#ifdef _WIN32
  if (char* own = ::GetEnvironmentStringsA()) {
    for (const char* p = own; *p != '\0'; p += std::strlen(p) + 1)
      if (!dropped(p)) out.emplace_back(p);
    ::FreeEnvironmentStringsA(own);
  }
#else
  for (char** e = environ; *e != nullptr; ++e)
    if (!dropped(*e)) out.emplace_back(*e);
#endif
  // Appended without a filter: this is how self() passes on the role variables that were just
  // dropped from the inherited ones.
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

std::string own_path() {
#ifdef _WIN32
  char self[MAX_PATH + 1];
  const DWORD n = ::GetModuleFileNameA(nullptr, self, sizeof self);
  return std::string(self, n);
#else
  char self[4096];
  // readlink adds no terminator and cuts a long path silently, so a result that fills the buffer
  // counts as a failure.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof self)
    throw std::runtime_error("cannot read /proc/self/exe");
  return std::string(self, static_cast<std::size_t>(n));
#endif
}

// The map is built on first use, so a ChildRole constructed during static initialization can
// register whatever the order of initialization.
std::map<std::string, ChildRoleBody, std::less<>>& roles() {
  static std::map<std::string, ChildRoleBody, std::less<>> registered;
  return registered;
}

// Runs the role that the environment names, at the start of the test
// program's run (after every role has been registered), and exits with its
// result instead of running tests.
class RoleRunner : public ::testing::EmptyTestEventListener {
  void OnTestProgramStart(const ::testing::UnitTest&) override {
    const char* role = std::getenv(kRoleVariable);
    if (role == nullptr || *role == '\0') return;
    std::vector<std::string> args;
    if (const char* packed = std::getenv(kArgsVariable)) {
      std::string arg;
      // Each argument ends at its separator, so empty ones survive: "a", separator, separator
      // gives "a" and "". An empty variable gives no arguments.
      for (const char* p = packed; *p != '\0'; ++p) {
        if (*p == kSeparator) {
          args.push_back(arg);
          arg.clear();
        } else {
          arg += *p;
        }
      }
    }
    // The exit code is 3 for a role nobody registered and 100 for one that threw.
    int rc = 3;
    const auto it = roles().find(std::string_view(role));
    if (it == roles().end()) {
      std::fprintf(stderr, "no child role %s in this program\n", role);
    } else {
      try {
        rc = it->second(args);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "child role %s: %s\n", role, e.what());
        rc = 100;
      } catch (...) {
        rc = 100;
      }
    }
    // _Exit runs no destructors or exit handlers and may leave stdio buffers unwritten, so without
    // this flush a role's printed output could be lost.
    std::fflush(nullptr);
    std::_Exit(rc);
  }
};

// GoogleTest owns the listeners given to it.
const bool g_runner_added = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(std::make_unique<RoleRunner>().release());
  return true;
}();

}  // namespace

// Each gathering thread holds its own shared_ptr to this, so one that finish_threads() detached
// can still append after the ChildProcess is gone.
struct ChildProcess::State {
#ifdef _WIN32
  HANDLE process = nullptr;
  DWORD id = 0;
#else
  pid_t pid = -1;
#endif
  // Once the status is collected the system may give the pid to another process; kill() and
  // request_stop() check this through running() so as not to signal a stranger.
  bool reaped = false;
  int code = -1;

  std::mutex mu;
  std::condition_variable changed;
  std::string out, err;
  // Output streams that have not reached their end: 2 at the start with capture, 0 without it and
  // for a fork.
  int open_streams = 0;
  std::vector<std::thread> threads;

  // Stays true for a child that has ended but was not waited for.
  [[nodiscard]] bool running() const {
#ifdef _WIN32
    return process != nullptr && !reaped;
#else
    return pid > 0 && !reaped;
#endif
  }
};

namespace {

// Gathers `from` into `into` until its end.
void gather(const std::shared_ptr<ChildProcess::State>& s, Handle from, std::string* into) {
  s->threads.emplace_back([s, from, into] {
    char buf[4096];
    for (std::size_t n; (n = read_some(from, buf, sizeof buf)) > 0;) {
      // The lock is taken after the read, so a child that prints nothing does not block out() or
      // wait_for_output().
      std::lock_guard lock(s->mu);
      into->append(buf, n);
      s->changed.notify_all();
    }
    close_handle(from);
    std::lock_guard lock(s->mu);
    // Counted down only after the last append, so whoever sees 0 under the lock also sees the
    // whole output.
    --s->open_streams;
    s->changed.notify_all();
  });
}

// Feeds `text` to `to` and closes it.
void feed(const std::shared_ptr<ChildProcess::State>& s, Handle to, std::string text) {
  // Writing on a separate thread keeps a large input from blocking the constructor when the child
  // fills its output before it reads on. This thread is not counted in open_streams.
  s->threads.emplace_back([to, text = std::move(text)] {
#ifndef _WIN32
    // A child that ends without reading its input makes the write fail
    // (EPIPE) instead of ending the test by SIGPIPE.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
#endif
    (void)write_all(to, text);
    // The child sees the end of its input only once this end is closed.
    close_handle(to);
  });
}

// Waits for the threads once the child has ended: a descendant that keeps
// the child's output open holds them up for a moment, then they are let go.
void finish_threads(const std::shared_ptr<ChildProcess::State>& s) {
  bool all_ended = false;
  {
    std::unique_lock lock(s->mu);
    // The wait is on the count because a join has no time limit.
    all_ended =
        s->changed.wait_for(lock, std::chrono::seconds(10), [&] { return s->open_streams == 0; });
  }
  for (std::thread& t : s->threads) {
    if (all_ended)
      t.join();
    else
      t.detach();
  }
  // Every thread was joined or detached above; destroying one still joinable would end the
  // program.
  s->threads.clear();
}

}  // namespace

// Leaves a State with no process, which fork() fills in. As the other constructor delegates here,
// the destructor runs even if that one's body throws.
ChildProcess::ChildProcess(Unstarted) : state_(std::make_shared<State>()) {}

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args,
                           ChildOptions options)
    : ChildProcess(Unstarted{}) {
  const std::shared_ptr<State>& s = state_;
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = child_environment(options.env);
  // An empty input means the null device instead of a pipe, so the child reads the end at once.
  const bool has_input = !options.input.empty();
#ifdef _WIN32
  // Every inheritable handle goes to a child: the pipes of one child must
  // not reach another started at the same time.
  static std::mutex starting;
  std::lock_guard one_at_a_time(starting);
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE child_in = nullptr, child_out = nullptr, child_err = nullptr;
  HANDLE parent_in = nullptr, parent_out = nullptr, parent_err = nullptr;
  // The parent's end loses its inherit flag: a child holding the write end of its own input would
  // never see that input end.
  auto pipe_for = [&](HANDLE& child_end, HANDLE& parent_end, bool child_reads) {
    HANDLE r = nullptr, w = nullptr;
    if (!::CreatePipe(&r, &w, &inherit, 0)) return;
    child_end = child_reads ? r : w;
    parent_end = child_reads ? w : r;
    ::SetHandleInformation(parent_end, HANDLE_FLAG_INHERIT, 0);
  };
  auto nul = [&](bool write) {
    return ::CreateFileA("NUL", write ? GENERIC_WRITE : GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  if (has_input)
    pipe_for(child_in, parent_in, true);
  else
    child_in = nul(false);
  if (options.capture) {
    pipe_for(child_out, parent_out, false);
    pipe_for(child_err, parent_err, false);
  } else {
    child_out = nul(true);
    child_err = nul(true);
  }
  // The block is a run of NUL-ended strings with one more NUL at its end: A=1, NUL, B=2, NUL, NUL.
  std::string block;
  for (const std::string& e : env) block.append(e).push_back('\0');
  block.push_back('\0');
  std::string line = env::win::command_line(argv);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = child_in;
  si.hStdOutput = child_out;
  si.hStdError = child_err;
  PROCESS_INFORMATION pi{};
  const BOOL ok = ::CreateProcessA(path.c_str(), line.data(), nullptr, nullptr, TRUE,
                                   CREATE_NO_WINDOW, block.data(), nullptr, &si, &pi);
  for (HANDLE h : {child_in, child_out, child_err})
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  if (ok) {
    ::CloseHandle(pi.hThread);
    s->process = pi.hProcess;
    s->id = pi.dwProcessId;
  }
#else
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  // O_CLOEXEC keeps these descriptors out of every program started; the copies that adddup2 makes
  // on 0, 1 and 2 do not carry the flag, so the child keeps just those.
  if (has_input && ::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  if (options.capture && (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0))
    throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (has_input)
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.capture) {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // These arrays point into argv and env, which must not change until the spawn is done.
  std::vector<char*> a, e;
  for (std::string& arg : argv) a.push_back(arg.data());
  a.push_back(nullptr);
  for (std::string& entry : env) e.push_back(entry.data());
  e.push_back(nullptr);
  pid_t pid = -1;
  const bool ok = ::posix_spawn(&pid, a[0], &actions, nullptr, a.data(), e.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  // While this process kept a write end of the output pipes open, gather() would never reach their
  // end.
  for (int fd : {in_pipe[0], out_pipe[1], err_pipe[1]})
    if (fd >= 0) ::close(fd);
  const Handle parent_in = in_pipe[1], parent_out = out_pipe[0], parent_err = err_pipe[0];
  if (ok) s->pid = pid;
#endif
  // A failed spawn does not throw: started() stays false and wait() gives -1.
  if (!ok) {
    for (Handle h : {parent_in, parent_out, parent_err})
      if (h != kNoHandle) close_handle(h);
    return;
  }
  if (has_input) feed(s, parent_in, std::move(options.input));
  if (options.capture) {
    // Set before the gathering threads exist, as each counts it down when it ends.
    s->open_streams = 2;
    gather(s, parent_out, &s->out);
    gather(s, parent_err, &s->err);
  }
}

std::unique_ptr<ChildProcess> ChildProcess::self(std::string_view role,
                                                 const std::vector<std::string>& args,
                                                 ChildOptions options) {
  std::string packed;
  for (const std::string& a : args) packed.append(a).push_back(kSeparator);
  options.env.push_back(std::string(kRoleVariable) + "=" + std::string(role));
  options.env.push_back(std::string(kArgsVariable) + "=" + packed);
  // No tests run in a child (the role runs first and exits): the filter
  // keeps it so should the role never run.
  return std::make_unique<ChildProcess>(own_path(), std::vector<std::string>{"--gtest_filter=-*"},
                                        std::move(options));
}

#ifndef _WIN32
// The body runs in a copy of the test process and its result becomes the exit code, 100 if it
// throws. Leaving by _exit keeps the child from running the test program's exit handlers or
// writing its buffered output a second time. The child also has copies of open pipe ends, so the
// body must close those it does not use.
std::unique_ptr<ChildProcess> ChildProcess::fork(std::function<int()> body) {
  auto child = std::make_unique<ChildProcess>(Unstarted{});
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int rc = 100;
    try {
      rc = body();
    } catch (...) {
    }
    ::_exit(rc);
  }
  child->state_->pid = pid;
  return child;
}
#endif

// Killing first leaves wait() only the status to collect, so no process outlives its object.
ChildProcess::~ChildProcess() {
  if (state_->running()) {
    kill();
    (void)wait(std::chrono::hours(1));
  }
  finish_threads(state_);
#ifdef _WIN32
  if (state_->process != nullptr) ::CloseHandle(state_->process);
#endif
}

bool ChildProcess::started() const {
#ifdef _WIN32
  return state_->process != nullptr;
#else
  return state_->pid > 0;
#endif
}

long ChildProcess::pid() const {
#ifdef _WIN32
  return static_cast<long>(state_->id);
#else
  return state_->pid;
#endif
}

// Does not reap: wait() or wait_for() must still collect the status.
void ChildProcess::kill() {
  if (!state_->running()) return;
#ifdef _WIN32
  ::TerminateProcess(state_->process, kKilled);
#else
  ::kill(state_->pid, SIGKILL);
#endif
}

void ChildProcess::request_stop() {
  if (!state_->running()) return;
#ifdef _WIN32
  // The stop event exists once the child has set up its stop handling.
  const std::string name = env::proc::stop_event_name(state_->id);
  // The child may not have created its event yet, so opening it is retried for up to 5 seconds, or
  // until the child ends.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline &&
         ::WaitForSingleObject(state_->process, 0) == WAIT_TIMEOUT) {
    if (HANDLE e = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str())) {
      ::SetEvent(e);
      ::CloseHandle(e);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
#else
  ::kill(state_->pid, SIGTERM);
#endif
}

// Gives nothing when the child never started, is still running at the bound or cannot be waited
// for. The code is kept, so later calls return it again.
std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds bound) {
  State& s = *state_;
  if (s.reaped) return s.code;
  if (!started()) return std::nullopt;
#ifdef _WIN32
  if (::WaitForSingleObject(s.process, static_cast<DWORD>(bound.count())) != WAIT_OBJECT_0)
    return std::nullopt;
  DWORD code = 0;
  s.code = ::GetExitCodeProcess(s.process, &code) ? static_cast<int>(code) : -1;
#else
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int status = 0;
  // waitpid has no time limit, so this polls with pauses that double from 50 microseconds (100,
  // 200, 400 and so on) up to 5000. The deadline is checked after waitpid, so even a bound of 0
  // looks once.
  for (auto pause = std::chrono::microseconds(50);;
       pause = std::min(pause * 2, decltype(pause)(5000))) {
    const pid_t done = ::waitpid(s.pid, &status, WNOHANG);
    if (done == s.pid) break;
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(pause);
  }
  // An exit with 3 gives 3; a death by SIGKILL, signal 9, gives 128 + 9 = 137.
  s.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
  s.reaped = true;
  // Makes out() and err() complete on return, unless a descendant keeps the streams open; that can
  // add up to 10 seconds to the bound.
  finish_threads(state_);
  return s.code;
}

// A child that outlives the bound is killed and reaped, and kStillRunning tells the caller so.
int ChildProcess::wait(std::chrono::milliseconds bound) {
  if (!started()) return -1;
  if (const auto code = wait_for(bound)) return *code;
  kill();
  (void)wait_for(std::chrono::hours(1));
  return kStillRunning;
}

// A child that ignores the request is killed by wait() once the bound has passed.
int ChildProcess::stop(std::chrono::milliseconds bound) {
  if (!started()) return -1;
  request_stop();
  return wait(bound);
}

// Copied under the lock, since a gathering thread may still be appending; before the child has
// been waited for, the text may be partial.
std::string ChildProcess::out() const {
  std::lock_guard lock(state_->mu);
  return state_->out;
}

std::string ChildProcess::err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

// Also wakes when both streams have ended, so a child that quits without the text fails the wait
// early; the second search tells the two cases apart. It searches all standard output so far, so
// text printed before the call counts.
bool ChildProcess::wait_for_output(std::string_view text, std::chrono::milliseconds bound) {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, bound, [&] {
    return state_->out.find(text) != std::string::npos || state_->open_streams == 0;
  }) && state_->out.find(text) != std::string::npos;
}

#ifndef _WIN32
Pipe::Pipe() {
  if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

Pipe::~Pipe() {
  close_read();
  close_write();
}

void Pipe::close_read() {
  if (fds_[0] >= 0) ::close(fds_[0]);
  fds_[0] = -1;
}

// A reader sees the end only when every process holding a copy of the write end has closed it. The
// -1 makes a second close do nothing.
void Pipe::close_write() {
  if (fds_[1] >= 0) ::close(fds_[1]);
  fds_[1] = -1;
}

bool Pipe::put(const void* data, std::size_t n) {
  return write_all(fds_[1], std::string_view(static_cast<const char*>(data), n));
}

// Reads until exactly n bytes have come, however the writer split them. On false, part of the data
// may already be filled.
bool Pipe::get(void* data, std::size_t n) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    const std::size_t r = read_some(fds_[0], p, n);
    if (r == 0) return false;
    p += r;
    n -= r;
  }
  return true;
}
#endif

// A second role of the same name replaces the first.
ChildRole::ChildRole(const char* name, ChildRoleBody body) { roles()[name] = body; }

// Writes past the stdio buffer, so a parent in wait_for_output() sees the text at once.
void child_says(std::string_view text) {
#ifdef _WIN32
  (void)write_all(::GetStdHandle(STD_OUTPUT_HANDLE), text);
#else
  (void)write_all(1, text);
#endif
}

}  // namespace qor::test
