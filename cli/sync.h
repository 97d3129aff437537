// `qorcfg sync` and `qorcfg publish`: the store of this machine fed from a
// prefix of keys in an etcd cluster, and local values put into it.
//
// The sync reads the whole prefix at one revision and applies it in one
// atomic change of the store, then watches the prefix and applies the events
// of each revision as one change. It keeps the last revision it applied and
// the names it owns (those it wrote from the cluster) in a state file, and
// resumes from there after a disconnect or a restart; when that revision is
// no longer kept by the cluster, it reads the whole prefix again and applies
// the difference. A delete in the cluster removes only an owned name: what
// installers set locally stays.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/etcd_client.h"
#include "cli/sync_options.h"
#include "cli/sync_state.h"

namespace qor::cli {

// Why the store would refuse the entry NAME=VALUE (a name that is empty,
// begins with "#" or a space, or holds "=", CR, LF or NUL; a value that
// holds CR, LF or NUL; more than 1024 characters in either); empty when it
// takes it.
[[nodiscard]] std::string_view refusal(std::string_view name, std::string_view value);

// Applies what the cluster says to one store and keeps the state file in
// step. Each method applies one atomic change of the store, then saves the
// state, and writes one line for it to `report` (the revision and the names
// changed); each refused key and each failure goes to `warn`. false when the
// change could not be stored or the state not saved (then the state still
// names the revision before it, so applying it again is right).
class Mirror {
 public:
  using Line = std::function<void(const std::string&)>;
  Mirror(std::string store, std::string state_path, SyncState& state, Line report, Line warn);

  // The whole prefix as one revision holds it: every key set, every owned
  // name that the cluster no longer holds removed.
  [[nodiscard]] bool whole(const etcd::Snapshot& snapshot);

  // The events of one revision.
  [[nodiscard]] bool revision(std::int64_t revision, const std::vector<etcd::Event>& events);

 private:
  struct Change;
  [[nodiscard]] bool commit(std::int64_t revision, Change& change, bool whole);

  std::string store_;  // empty: the machine's store
  std::string state_path_;
  SyncState& state_;
  Line report_, warn_;
};

// The state file of a sync of `store` (empty: the machine's store) when none
// is given: the store's path and ".sync". Empty, with the reason in `why`,
// when the machine's store is not configured.
[[nodiscard]] std::string default_state_path(const std::string& store, std::string& why);

// The commands themselves; each returns the tool's exit code.
[[nodiscard]] int run_sync(const SyncOptions& options);
[[nodiscard]] int run_publish(const PublishOptions& options);

}  // namespace qor::cli
