// What the sync's tests share: a real etcd on loopback ports with a data
// directory of the test's own (started, killed and started again on the
// same data), child processes that die with the test, and the store and
// log as the tests read them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/etcd_client.h"

namespace qor::test::sync {

using Entries = std::map<std::string, std::string>;
using namespace std::chrono_literals;

// Whether the etcd server program is there; the tests skip without it.
[[nodiscard]] bool etcd_installed();

// A process running `argv` (argv[0] a path) with its standard output and
// error appended to the files `out` and `err`. It is killed when the test's
// process ends, whatever ends it, and at the latest when the object goes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& out, const std::string& err);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  void signal(int sig) const noexcept;
  // The exit code once it has ended within `limit`; -1 when it was killed
  // by a signal, or still runs after `limit` (then it is killed).
  int wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
};

// The files of an etcd that serves TLS and asks its clients for a
// certificate: the authority that signed both sides, the server's
// certificate for 127.0.0.1 and the client's, each with its key.
struct Tls {
  std::string ca, server_cert, server_key, client_cert, client_key;
};

// Makes a certificate authority and the two certificates in `dir` (with the
// openssl program); false when it cannot.
[[nodiscard]] bool make_certificates(const std::string& dir, Tls& out);

// An etcd of one member serving 127.0.0.1 on ports of its own, its data in
// `dir`; over TLS with client certificates when `tls` is given.
class Etcd {
 public:
  explicit Etcd(std::string dir, const Tls* tls = nullptr);
  ~Etcd();
  // SIGKILL, as a crash; and a start on the same data and ports.
  void kill();
  void start();
  [[nodiscard]] std::string url() const;
  // The test's own calls authenticate as `user` from now on.
  void log_in(const std::string& user, const std::string& password);
  // The test's own calls, each tried again until the cluster answers (for a
  // few seconds); they fail the test when it does not.
  std::int64_t put(const std::string& key, const std::string& value);
  std::int64_t put_all(const std::vector<cli::etcd::KeyValue>& kvs);
  std::int64_t remove(const std::string& key);
  void compact(std::int64_t revision);
  // The keys under `prefix` (the prefix taken off) and the revision read.
  Entries read(const std::string& prefix, std::int64_t* revision = nullptr);

 private:
  template <class Call>
  void retry(const char* what, Call&& call);
  std::string dir_;
  std::optional<Tls> tls_;
  cli::ClusterOptions options_;
  int client_port_ = 0;
  int peer_port_ = 0;
  std::unique_ptr<Child> process_;
  std::unique_ptr<cli::etcd::Client> client_;
};

// Runs `qorcfg sync` with `args` after the command, appending to the files
// `out` and `err`.
[[nodiscard]] std::unique_ptr<Child> start_sync(const std::vector<std::string>& args,
                                                const std::string& out, const std::string& err);

// The entries of the store file at `path` (empty when there is none).
[[nodiscard]] Entries store_entries(const std::string& path);

// Polls `done` every few milliseconds until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit);

// The revisions of the report lines ("revision N...") of a sync's output,
// in order.
[[nodiscard]] std::vector<std::int64_t> reported_revisions(const std::string& out);

}  // namespace qor::test::sync
