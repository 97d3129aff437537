// qorcfg commands over an etcd cluster: `sync`, which keeps the store fed
// from a prefix of keys, and `publish`, which puts local values into it:
// their command lines, for the program that runs them (sync.cpp).
#include <memory>
#include <string>

#include "cli/common.h"
#include "cli/sync.h"

namespace qor::cli {
namespace {

// The options keep references to `c`, `prefix` and `store`, so these must live until the command
// line is parsed; both callers pass members of an object their callback shares.
void add_cluster_options(CLI::App* cmd, ClusterOptions& c, std::string& prefix,
                         std::string& store) {
  cmd->add_option("--endpoints", c.endpoints,
                  "etcd endpoints, comma-separated (http://HOST:PORT or https://HOST:PORT)")
      ->delimiter(',')
      ->required()
      ->type_name("URL[,URL...]");
  cmd->add_option("--prefix", prefix,
                  "Keys mirrored: PREFIX + NAME in the cluster is the store's entry NAME")
      ->required()
      ->type_name("PREFIX");
  cmd->add_option("--store", store, "Use this configuration file instead of the store")
      ->type_name("FILE");
  cmd->add_option("--cacert", c.ca_file, "Certificates that vouch for the servers (PEM)")
      ->type_name("FILE");
  cmd->add_option("--cert", c.cert_file, "This client's certificate (PEM)")->type_name("FILE");
  cmd->add_option("--key", c.key_file, "The key of the client's certificate (PEM)")
      ->type_name("FILE");
  cmd->add_option("--user", c.user, "etcd user to authenticate as")->type_name("NAME");
  cmd->add_option("--password-file", c.password_file,
                  "File whose first line is the user's password")
      ->type_name("FILE");
}

}  // namespace

void add_sync_commands(CLI::App& app, Context& ctx) {
  if (ctx.wants("sync")) {
    auto o = std::make_shared<SyncOptions>();
    // Held as a plain number of seconds for the parser and the range check, and turned into a
    // duration in the callback. Without --retry-max it stays 30, the default shown in the help.
    auto retry = std::make_shared<long long>(30);
    auto* sync = app.add_subcommand(
        "sync", "Keep the store fed from the keys under PREFIX in an etcd cluster, until SIGTERM");
    add_cluster_options(sync, o->cluster, o->prefix, o->store);
    sync->add_option("--state", o->state,
                     "State file: last revision applied, names owned (default: the store's "
                     "path and \".sync\")")
        ->type_name("FILE");
    sync->add_flag("--once", o->once, "Bring the store up to date with one read, then end");
    // Values outside 1 to 3600 are refused while parsing, so a wait of zero cannot reach run_sync.
    sync->add_option("--retry-max", *retry,
                     "Longest wait between two tries to reach the cluster, s")
        ->check(CLI::Range(1LL, 3600LL))
        ->capture_default_str();
    // The callback holds `o` and `retry` by value as shared pointers, which keeps alive the
    // objects the options write to after this function has returned.
    sync->callback([&ctx, o, retry] {
      // Copied only now, because the parser has written the final number by the time the callback
      // runs.
      o->retry_max = std::chrono::seconds(*retry);
      ctx.exit_code = run_sync(*o);
    });
  }
  if (ctx.wants("publish")) {
    auto o = std::make_shared<PublishOptions>();
    auto* publish = app.add_subcommand("publish", kPublishSummary);
    add_cluster_options(publish, o->cluster, o->prefix, o->store);
    // Binds to a list, so several names can follow one another on the command line; at least one
    // is required.
    publish->add_option("NAME", o->names, "Entry names")->required();
    publish->callback([&ctx, o] { ctx.exit_code = run_publish(*o); });
  }
}

}  // namespace qor::cli
