// What `qorcfg sync` and `qorcfg publish` are told on their command line:
// the cluster to reach (etcd's endpoints, TLS files, a user), the prefix of
// keys they mirror, and the store they feed; and their summaries, which a
// tool that hands the commands to another program lists too.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace qor::cli {

// How to reach the etcd cluster.
struct ClusterOptions {
  std::vector<std::string> endpoints;  // http://HOST:PORT or https://HOST:PORT, tried in turn
  std::string ca_file;                 // certificates that vouch for the servers (https)
  std::string cert_file;               // this client's certificate, and its key
  std::string key_file;
  std::string user;           // etcd user; its password is read from password_file
  std::string password_file;  // a file whose first line is the password
};

struct SyncOptions {
  ClusterOptions cluster;
  std::string prefix;  // the keys mirrored: PREFIX + NAME is the store's entry NAME
  std::string store;   // a store file given by path; empty: the machine's store
  std::string state;   // the state file; empty: beside the store, its name + ".sync"
  bool once = false;   // bring the store up to date with one read, then end
  std::chrono::milliseconds retry_max{30000};  // the cap of the wait between two tries
};

struct PublishOptions {
  ClusterOptions cluster;
  std::string prefix;
  std::string store;
  std::vector<std::string> names;  // the entries whose local values go into the cluster
};

// The commands' one-line summaries in the tool's list of commands.
inline constexpr const char* kSyncSummary =
    "Keep the store fed from the keys under PREFIX in an etcd cluster, until SIGTERM";
inline constexpr const char* kPublishSummary =
    "Put the local values of the entries NAME... into the cluster under PREFIX";

}  // namespace qor::cli
