// A client of etcd's v3 API through its JSON gateway (the HTTP face every
// etcd server has): reading a prefix at one revision, putting keys, and
// watching a prefix as a stream of revisions. HTTP and TLS are libcurl's,
// JSON is nlohmann-json's; keys and values travel base64-encoded, as the
// gateway wants them. One client talks to one endpoint at a time and moves
// to the next of its list when asked to.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/sync_options.h"

namespace qor::cli::etcd {

struct KeyValue {
  std::string key;
  std::string value;
};

// One change of a watched key: a put (with its new value) or a delete.
struct Event {
  bool deleted = false;
  KeyValue kv;
};

// What a call came to.
struct Outcome {
  enum class Kind {
    ok,
    unreachable,  // no answer from the endpoint: connection, TLS, time-out, stream cut
    refused,      // the server answered with an error (authentication, a bad request)
    compacted,    // the revision asked for is older than the cluster keeps
    stopped,      // the caller asked to stop
    aborted,      // the caller's handler gave up on the stream
  };
  Kind kind = Kind::ok;
  std::string text;                   // what went wrong, for a log line
  std::int64_t compact_revision = 0;  // with `compacted`: the oldest revision kept
  [[nodiscard]] bool ok() const noexcept { return kind == Kind::ok; }
};

// The keys of a prefix as one revision of the cluster holds them.
struct Snapshot {
  std::int64_t revision = 0;
  std::vector<KeyValue> kvs;  // in key order
};

// What a watch tells its caller. `created` runs once the watch is in place;
// `revision` runs for the events of each revision, in order, and returns
// false to end the watch (Outcome::aborted). `stop` is asked between reads
// (about once a second while the stream is idle) and ends the watch with
// Outcome::stopped.
struct WatchHandler {
  std::function<void()> created;
  std::function<bool(std::int64_t revision, const std::vector<Event>& events)> revision;
  std::function<bool()> stop;
};

// The end of the key range that holds exactly the keys that begin with
// `prefix` (etcd's range_end): the prefix with its last byte that is not
// 0xff increased and what follows it dropped; "\0" (every key) when there is
// none.
[[nodiscard]] std::string prefix_end(std::string_view prefix);

class Client {
 public:
  // `password` is the user's password (empty without a user).
  Client(ClusterOptions options, std::string password);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The endpoint in use, and a move to the next one of the list.
  [[nodiscard]] const std::string& endpoint() const;
  void next_endpoint();

  // Every key under `prefix`, read at one revision (in pages of a few
  // hundred keys, the later pages at the first page's revision).
  [[nodiscard]] Outcome read_prefix(std::string_view prefix, Snapshot& out);

  // Puts every key to its value in one transaction (one revision), which
  // `revision` receives.
  [[nodiscard]] Outcome put_all(const std::vector<KeyValue>& kvs, std::int64_t& revision);

  // Deletes `key` (nothing when it is not there); `revision` receives the
  // cluster's revision after it.
  [[nodiscard]] Outcome remove(std::string_view key, std::int64_t& revision);

  // Lets the cluster forget the revisions before `revision`.
  [[nodiscard]] Outcome compact(std::int64_t revision);

  // Watches the keys under `prefix` from `start_revision` on until the
  // stream ends, the handler stops it, or the revision is compacted.
  [[nodiscard]] Outcome watch(std::string_view prefix, std::int64_t start_revision,
                              const WatchHandler& handler);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qor::cli::etcd
