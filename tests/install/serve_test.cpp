// `qorcfg serve` as a service manager runs it: it refuses to start without a
// hook it can run (or an explicit --accept-all), saying why; SIGHUP reads
// its options file again and never ends it; and it tells systemd through
// $NOTIFY_SOCKET when it is ready, reloading and stopping.
#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/install/store_fixture.h"
#include "tests/support/child_process.h"

namespace qor::install {
namespace {

using std::chrono::milliseconds;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class Serve : public test::StoreTest {
 protected:
  // Writes a request and waits for the service's answer to it.
  [[nodiscard]] std::string answer_to(const std::string& product) const {
    put("AddProductResult", "");
    put("AddProduct", product);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto answer = value_of("AddProductResult");
      if (answer && !answer->empty()) return *answer;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return "<no answer>";
  }

  void write_options(const std::string& options) const {
    test::write_file(dir_ / "serve.options",
                     "# options of the service\nQORCFG_SERVE_OPTIONS=\"" + options + "\"\n");
  }

  // Waits until the service's log (its standard error) holds `part`.
  [[nodiscard]] static bool logs(const test::ChildProcess& service, const std::string& part) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!has(service.err(), part)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
  }
};

TEST_F(Serve, RefusesToStartWithoutAHookItCanRun) {
  test::write_file(dir_ / "not_executable", "#!/bin/sh\nexit 0\n");
  std::filesystem::create_directory(dir_ / "a_directory");
  write_options("--no-such-option");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string says;
  } cases[] = {
      {{}, 2, "no hook: give --hook PATH, or --accept-all"},
      {{"--hook", dir_ / "missing"}, 2, "missing: No such file or directory"},
      {{"--hook", dir_ / "a_directory"}, 2, "a_directory: not a regular file"},
#ifndef _WIN32
      {{"--hook", dir_ / "not_executable"}, 2, "not_executable: Permission denied"},
#endif
      {{"--hook", QOR_TEST_HOOK, "--accept-all"}, 2, "--hook and --accept-all exclude each other"},
      {{"--accept-all", "--options-file", dir_ / "missing.options"}, 4, "missing.options"},
      {{"--accept-all", "--options-file", dir_ / "serve.options"}, 2, "--no-such-option"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"serve", "--interval", "5"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = test::run_tool(args);  // returns: it never served
    EXPECT_EQ(r.exit_code, c.exit_code) << args.back() << ": " << r.err;
    EXPECT_TRUE(has(r.err, c.says)) << r.err;
  }
}

TEST_F(Serve, AcceptsEveryRequestOnlyWhenAskedTo) {
  test::ChildProcess service(QORCFG_BINARY, {"serve", "--interval", "5", "--accept-all"});
  EXPECT_EQ(answer_to("prodA"), "OK");
  EXPECT_EQ(service.stop(), 0) << service.err();
}

#ifndef _WIN32
void hang_up(const test::ChildProcess& service) {
  ::kill(static_cast<pid_t>(service.pid()), SIGHUP);
}

TEST_F(Serve, SighupReadsTheOptionsFileAgainAndNeverEndsTheService) {
  test::write_file(dir_ / "hook_refuse", "no licence\n");
  write_options("--accept-all");
  test::ChildProcess service(QORCFG_BINARY,
                             {"serve", "--interval", "5", "--options-file", dir_ / "serve.options"},
                             test::ChildOptions::with_env({"QOR_TEST_HOOK_DIR=" + dir_.path()}));
  EXPECT_EQ(answer_to("prodA"), "OK");

  // The file names the hook: requests go to it from then on.
  write_options(std::string("--hook ") + QOR_TEST_HOOK);
  hang_up(service);
  ASSERT_TRUE(logs(service, "reloaded: looking at the store every 5 ms, hook")) << service.err();
  EXPECT_EQ(answer_to("prodB"), "refused: no licence");

  // Options it cannot serve with change nothing.
  write_options("--hook " + (dir_ / "missing"));
  hang_up(service);
  ASSERT_TRUE(logs(service, "reload refused, serving as before: hook")) << service.err();
  EXPECT_EQ(answer_to("prodC"), "refused: no licence");
  std::filesystem::remove(dir_ / "serve.options");
  hang_up(service);
  ASSERT_TRUE(logs(service, "reload refused, serving as before: cannot open")) << service.err();
  EXPECT_EQ(test::read_file(dir_ / "hook.log"), "AddProduct prodB\nAddProduct prodC\n");
  EXPECT_EQ(service.stop(), 0) << service.err();
}

TEST_F(Serve, SighupWithoutAnOptionsFileIsNotFatal) {
  test::ChildProcess service(QORCFG_BINARY, {"serve", "--interval", "5", "--accept-all"});
  ASSERT_TRUE(logs(service, "serving:")) << service.err();
  hang_up(service);
  ASSERT_TRUE(logs(service, "reload refused, serving as before: no --options-file"))
      << service.err();
  EXPECT_EQ(answer_to("prodA"), "OK");
  EXPECT_EQ(service.stop(), 0) << service.err();
}

#ifdef QOR_TEST_HAVE_SYSTEMD
// A datagram socket in the test's directory that plays systemd's end of
// $NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  [[nodiscard]] bool bound() const { return bound_; }

  // The messages received until one holds `part` (within 10 s), joined by
  // " | ".
  [[nodiscard]] std::string until(const std::string& part) const {
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      const std::string message(buf, static_cast<std::size_t>(n));
      seen += (seen.empty() ? "" : " | ") + message;
      if (has(message, part)) return seen;
    }
    return seen + " | <no " + part + ">";
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST_F(Serve, TellsSystemdWhenReadyReloadingAndStopping) {
  write_options("--accept-all");
  const NotifySocket manager(dir_ / "notify.sock");
  ASSERT_TRUE(manager.bound());
  test::ChildProcess service(
      QORCFG_BINARY, {"serve", "--interval", "5", "--options-file", dir_ / "serve.options"},
      test::ChildOptions::with_env({"NOTIFY_SOCKET=" + (dir_ / "notify.sock")}));
  const std::string ready = manager.until("READY=1");
  EXPECT_TRUE(has(ready, "READY=1\nSTATUS=serving: looking at the store every 5 ms")) << ready;
  hang_up(service);
  const std::string reload = manager.until("READY=1");
  EXPECT_TRUE(has(reload, "RELOADING=1 | READY=1")) << reload;
  EXPECT_EQ(service.stop(), 0) << service.err();
  EXPECT_EQ(manager.until("STOPPING=1"), "STOPPING=1");
}
#endif
#endif

}  // namespace
}  // namespace qor::install
