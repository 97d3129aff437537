// The sync tests' harness: processes started with fork and exec, each
// asked to die with the test (PR_SET_PDEATHSIG), and killed and reaped by
// their owners; etcd on ports the kernel hands out.
#include "tests/sync/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "store/store.h"

namespace qor::test::sync {
namespace {

using Clock = std::chrono::steady_clock;

// A loopback port that nothing listens on at the moment.
int free_port() {
  // Binding to port 0, as the zeroed address asks, makes the kernel choose a free port, and
  // getsockname reads back which one. The result is 0 when any step fails.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (s >= 0) ::close(s);
  return port;
}

}  // namespace

bool etcd_installed() { return *QOR_ETCD_BINARY != '\0' && ::access(QOR_ETCD_BINARY, X_OK) == 0; }

Child::Child(const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
  // Built before the fork, so the child allocates no memory between fork and exec. The pointers
  // reach into the strings of `argv`, and execv needs the null at the end.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  // The parent leaves here, also when fork failed: pid_ is then -1, which signal() ignores and
  // wait() answers with -1.
  if (pid_ != 0) return;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before prctl took effect, its death signal would never come. A changed
  // parent pid shows that, and the child ends itself.
  if (::getppid() != parent) ::_exit(127);
  // Appending lets `out` and `err` name the same file without one overwriting the other, and a
  // process started again keeps the output of the one before.
  const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  const int in = ::open("/dev/null", O_RDONLY);
  if (o < 0 || e < 0 || in < 0) ::_exit(127);
  ::dup2(in, 0);
  ::dup2(o, 1);
  ::dup2(e, 2);
  ::execv(args[0], args.data());
  ::_exit(127);
}

Child::~Child() {
  // A limit of zero polls once: a process that has ended is just reaped, one still running is
  // killed and then reaped, so no zombie stays.
  if (pid_ > 0) (void)wait(0ms);
}

void Child::signal(int sig) const noexcept {
  // The guard matters: kill() with pid -1 would signal every process the user may signal.
  if (pid_ > 0) ::kill(pid_, sig);
}

int Child::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  const auto until = Clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    // Looked at only after a poll, so a process that ended just before the limit still gives its
    // own exit code.
    if (r < 0 || Clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
  // Once reaped, the pid may be given to another process, so it is forgotten. A second wait()
  // therefore returns -1, not the exit code again.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool make_certificates(const std::string& dir, Tls& out) {
  out = {dir + "/ca.crt", dir + "/server.crt", dir + "/server.key", dir + "/client.crt",
         dir + "/client.key"};
  // EC keys: quick to make. Each certificate is signed by the authority; the
  // server's names 127.0.0.1.
  const std::string script =
      "set -e; cd '" + dir +
      "'; k='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes';"
      "openssl req -x509 $k -keyout ca.key -out ca.crt -days 2 -subj /CN=qor-test-ca;"
      "for who in server client; do"
      "  openssl req $k -keyout $who.key -out $who.csr -subj /CN=127.0.0.1;"
      "  printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth,clientAuth\\n' "
      "    > $who.ext;"
      "  openssl x509 -req -in $who.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2"
      "    -extfile $who.ext -out $who.crt;"
      "done";
  // `set -e` stops the script at its first failing command, so exit code 0 means that every file
  // was made.
  Child c({"/bin/sh", "-c", script}, dir + "/openssl.log", dir + "/openssl.log");
  return c.wait(30s) == 0;
}

Etcd::Etcd(std::string dir, const Tls* tls)
    : dir_(std::move(dir)), client_port_(free_port()), peer_port_(free_port()) {
  // tls_ has to be set before url() is called below, because it decides between https and http.
  if (tls != nullptr) {
    tls_ = *tls;
    options_.ca_file = tls->ca;
    options_.cert_file = tls->client_cert;
    options_.key_file = tls->client_key;
  }
  options_.endpoints = {url()};
  // The client must exist before start(), which uses it to find out when etcd answers. A failed
  // start is recorded as a fatal test failure but does not stop the constructor, so callers check
  // HasFatalFailure().
  client_ = std::make_unique<cli::etcd::Client>(options_, "");
  start();
}

Etcd::~Etcd() { kill(); }

std::string Etcd::url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(client_port_);
}

void Etcd::log_in(const std::string& user, const std::string& password) {
  // Changes only the client of this object; the running etcd is left alone.
  options_.user = user;
  client_ = std::make_unique<cli::etcd::Client>(options_, password);
}

void Etcd::kill() {
  // Nothing to do when already killed, so the destructor may follow an explicit kill(). The wait
  // reaps the old process before start() reuses its ports and data.
  if (!process_) return;
  process_->signal(SIGKILL);
  (void)process_->wait(10s);
  process_.reset();
}

void Etcd::start() {
  // The peer side stays plain http even with TLS. The member name and this address must match the
  // --initial-cluster entry, or etcd refuses to form a new cluster.
  const std::string peer = "http://127.0.0.1:" + std::to_string(peer_port_);
  std::vector<std::string> argv{QOR_ETCD_BINARY,
                                "--name",
                                "test",
                                "--data-dir",
                                dir_ + "/data",
                                "--listen-client-urls",
                                url(),
                                "--advertise-client-urls",
                                url(),
                                "--listen-peer-urls",
                                peer,
                                "--initial-advertise-peer-urls",
                                peer,
                                "--initial-cluster",
                                "test=" + peer};
  if (tls_)
    argv.insert(argv.end(), {"--cert-file", tls_->server_cert, "--key-file", tls_->server_key,
                             "--trusted-ca-file", tls_->ca, "--client-cert-auth"});
  process_ = std::make_unique<Child>(argv, dir_ + "/etcd.log", dir_ + "/etcd.log");
  cli::etcd::Snapshot s;
  // A successful read, not merely an open port, counts as being up.
  const bool up = eventually([&] { return client_->read_prefix("/", s).ok(); }, 20s);
  ASSERT_TRUE(up) << "etcd did not answer at " << url() << "; see " << dir_ << "/etcd.log";
}

template <class Call>
void Etcd::retry(const char* what, Call&& call) {
  cli::etcd::Outcome o;
  const bool done = eventually(
      [&] {
        o = call();
        // Only an unreachable cluster is tried again; any other error ends the loop at once and
        // fails below. `call` may run several times, so it must bear repeating.
        return o.kind != cli::etcd::Outcome::Kind::unreachable;
      },
      20s);
  // ASSERT returns from this function only: the caller goes on and returns what it has.
  ASSERT_TRUE(done && o.ok()) << what << " at " << url() << ": " << o.text;
}

std::int64_t Etcd::put(const std::string& key, const std::string& value) {
  return put_all({{key, value}});
}

std::int64_t Etcd::put_all(const std::vector<cli::etcd::KeyValue>& kvs) {
  std::int64_t rev = 0;
  retry("put", [&] { return client_->put_all(kvs, rev); });
  return rev;
}

std::int64_t Etcd::remove(const std::string& key) {
  std::int64_t rev = 0;
  retry("delete", [&] { return client_->remove(key, rev); });
  return rev;
}

void Etcd::compact(std::int64_t revision) {
  retry("compaction", [&] { return client_->compact(revision); });
}

Entries Etcd::read(const std::string& prefix, std::int64_t* revision) {
  cli::etcd::Snapshot s;
  retry("read", [&] { return client_->read_prefix(prefix, s); });
  Entries out;
  // With the prefix "/qor/web/" (9 characters), "/qor/web/Port" becomes "Port".
  for (const auto& kv : s.kvs) out[kv.key.substr(prefix.size())] = kv.value;
  if (revision != nullptr) *revision = s.revision;
  return out;
}

std::unique_ptr<Child> start_sync(const std::vector<std::string>& args, const std::string& out,
                                  const std::string& err) {
  std::vector<std::string> argv{QORCFG_BINARY, "sync"};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<Child>(argv, out, err);
}

Entries store_entries(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> list;
  Entries out;
  // A store that cannot be listed gives an empty map, just like one without entries.
  if (store::list(path.c_str(), list).is_ok())
    for (auto& [n, v] : list) out[n] = v;
  return out;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    // Tested before the clock, so `done` runs at least once even with a limit of zero. A slow
    // `done` is not interrupted and can overrun the limit.
    if (done()) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
}

std::vector<std::int64_t> reported_revisions(const std::string& out) {
  std::vector<std::int64_t> revs;
  for (std::size_t at = 0; at < out.size();) {
    // A last line without a newline ends at the end of the text; `at` then passes the size and the
    // loop stops.
    const std::size_t end = std::min(out.find('\n', at), out.size());
    // "revision " is 9 characters long. From "revision 12: set Marker" stoll gets "12: set Marker"
    // and stops at the colon, giving 12. It throws if no number follows.
    if (out.compare(at, 9, "revision ") == 0)
      revs.push_back(std::stoll(out.substr(at + 9, end - at - 9)));
    at = end + 1;
  }
  return revs;
}

}  // namespace qor::test::sync
