// The sync's loop (read, apply, watch, resume; a capped back-off between
// tries, endpoints taken in turn) and the mirror that turns the cluster's
// keys and events into atomic changes of the store; and publish.
#include "cli/sync.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <thread>
#include <utility>

#include "cli/common.h"
#include "core/last_error.h"
#include "platform/env.h"
#include "platform/process.h"
#include "store/location.h"
#include "store/store.h"

namespace qor::cli {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Counted in bytes, for a name and for a value alike.
constexpr std::size_t kMaxField = 1024;
constexpr std::size_t kNamesShown = 20;  // names listed in one report line, the rest counted
// The first wait after a failure. run_sync() doubles it up to retry_max: with a maximum of 3000 ms
// the waits are 500, 1000, 2000, 3000, 3000.
constexpr milliseconds kFirstRetry{500};

// Only for comparing values in commit(): a difference in trailing blanks alone is not reported as
// a change.
std::string_view trimmed(std::string_view v) {
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The store's functions take a null pointer for the machine's own store. The pointer is good only
// as long as `s` lives unchanged.
const char* path_or_null(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

// The store's entries by name; empty when there is no store file yet.
std::map<std::string, std::string> current_entries(const std::string& store) {
  std::vector<std::pair<std::string, std::string>> list;
  std::map<std::string, std::string> out;
  // Any failure to list gives an empty map, not just a missing file. commit() uses the map for its
  // report alone, so this does not alter what is written.
  if (store::list(path_or_null(store), list).is_ok())
    for (auto& [n, v] : list) out.emplace(std::move(n), std::move(v));
  return out;
}

// "a, b, c" of at most kNamesShown names, and how many more.
std::string name_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < kNamesShown; ++i) {
    if (i != 0) out += ", ";
    out += names[i];
  }
  // With 23 names, 20 are written out and " and 3 more" follows.
  if (names.size() > kNamesShown)
    out += " and " + std::to_string(names.size() - kNamesShown) + " more";
  return out;
}

// std::endl flushes, so each line reaches a pipe or log at once, which matters in a process that
// runs for long.
void print_line(std::ostream& out, const std::string& line) { out << line << std::endl; }

// The first line of the file at `path`: the password.
bool read_password(const std::string& path, std::string& out, std::string& why) {
  if (env::read_file(path, out) != env::Err::ok) {
    why = path + ": cannot read the password file: " + env::last_error_text();
    return false;
  }
  // find_first_of gives npos when there is no line end, and erase() throws for a position past the
  // end; the min turns that into erasing nothing.
  out.erase(std::min(out.find_first_of("\r\n"), out.size()));
  return true;
}

// `password` is filled only when a password file is given and stays as it was otherwise. The
// arguments are judged before the file is read, so a usage error is reported ahead of a file
// error.
int check_cluster_args(const ClusterOptions& c, const std::string& prefix, const char* what,
                       std::string& password) {
  if (c.endpoints.empty()) return fail(kUsage, std::string(what) + ": --endpoints names none");
  for (const std::string& e : c.endpoints)
    if (e.rfind("http://", 0) != 0 && e.rfind("https://", 0) != 0)
      return fail(kUsage, std::string(what) + ": an endpoint is http://HOST:PORT or " +
                              "https://HOST:PORT, not \"" + e + "\"");
  // The length 3 is spelled out so that the NUL belongs to the set; without it the view would end
  // before that byte.
  if (prefix.empty() || prefix.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return fail(kUsage, std::string(what) + ": the prefix must be a non-empty line of text");
  if (c.user.empty() != c.password_file.empty())
    return fail(kUsage, std::string(what) + ": --user and --password-file go together");
  std::string why;
  if (!c.password_file.empty() && !read_password(c.password_file, password, why))
    return fail(kFile, std::string(what) + ": " + why);
  return kOk;
}

// Waits `d`, or less when a stop is asked for.
void pause(milliseconds d) {
  // Sleeps in steps of at most 100 ms, so a stop is noticed within about that time. If the
  // deadline passes between the test and the sleep, the duration is negative and sleep_for returns
  // at once.
  const auto until = Clock::now() + d;
  while (!env::proc::stop_requested() && Clock::now() < until)
    std::this_thread::sleep_for(std::min<Clock::duration>(milliseconds(100), until - Clock::now()));
}

}  // namespace

// An empty result means the entry is accepted. The results are views of string literals and stay
// valid. The test for an empty name must come first, because front() needs at least one character.
std::string_view refusal(std::string_view name, std::string_view value) {
  if (name.empty()) return "a name cannot be empty";
  if (name.size() > kMaxField) return "a name holds at most 1024 characters";
  if (name.front() == '#' || name.front() == ' ')
    return "a name cannot begin with \"#\" or a space";
  if (name.find('=') != std::string_view::npos) return "a name cannot hold \"=\"";
  if (name.find_first_of("\r\n") != std::string_view::npos)
    return "a name cannot hold a line break";
  if (value.size() > kMaxField) return "a value holds at most 1024 characters";
  if (value.find_first_of("\r\n") != std::string_view::npos)
    return "a value cannot hold a line break";
  if (name.find('\0') != std::string_view::npos || value.find('\0') != std::string_view::npos)
    return "a name or a value cannot hold a NUL byte";
  return {};
}

// One change of the store being made: its sets and removals, and what the
// report says of each.
struct Mirror::Change {
  // store::apply() names a refused entry by its index here, so commit() must pass this very vector
  // and erase from it by that index.
  std::vector<std::pair<std::string, std::string>> sets;
  std::vector<std::string> removals;
  std::vector<std::string> kept;  // deletes of names the sync does not own
};

Mirror::Mirror(std::string store, std::string state_path, SyncState& state, Line report, Line warn)
    : store_(std::move(store)),
      state_path_(std::move(state_path)),
      state_(state),
      report_(std::move(report)),
      warn_(std::move(warn)) {}

// Makes the store match the snapshot for the names the sync owns, and leaves other local names
// alone. With A and B owned and A and C in the cluster, A and C are set and B is removed. A
// refused key does not count as present, so an owned name whose new value is refused is removed
// too.
bool Mirror::whole(const etcd::Snapshot& snapshot) {
  Change c;
  std::map<std::string, bool> in_cluster;
  for (const etcd::KeyValue& kv : snapshot.kvs) {
    // Each key must begin with the prefix: substr throws if the key is shorter. A key equal to the
    // prefix gives an empty name, which refusal() turns down.
    const std::string_view name = std::string_view(kv.key).substr(state_.prefix.size());
    if (const std::string_view why = refusal(name, kv.value); !why.empty()) {
      warn_("revision " + std::to_string(snapshot.revision) + ": refused " + kv.key + ": " +
            std::string(why));
      continue;
    }
    in_cluster.emplace(name, true);
    c.sets.emplace_back(name, kv.value);
  }
  for (const auto& owned : state_.owned)
    if (!in_cluster.contains(owned.first)) c.removals.push_back(owned.first);
  return commit(snapshot.revision, c, true);
}

bool Mirror::revision(std::int64_t revision, const std::vector<etcd::Event>& events) {
  Change c;
  for (const etcd::Event& e : events) {
    const std::string_view name = std::string_view(e.kv.key).substr(state_.prefix.size());
    // A delete is judged by its name alone, with an empty value in place of the event's.
    const std::string_view why = refusal(name, e.deleted ? std::string_view() : e.kv.value);
    if (!why.empty()) {
      // A name the store refuses was never written: its delete has nothing to do.
      if (!e.deleted)
        warn_("revision " + std::to_string(revision) + ": refused " + e.kv.key + ": " +
              std::string(why));
      continue;
    }
    const std::string n(name);
    // The last event for a name wins: what an earlier one put into the sets or removals is
    // dropped, so a name is never both set and removed in one change.
    std::erase_if(c.sets, [&](const auto& s) { return s.first == n; });
    std::erase(c.removals, n);
    if (!e.deleted)
      c.sets.emplace_back(n, e.kv.value);
    else if (state_.owned.contains(n))
      c.removals.push_back(n);
    else
      c.kept.push_back(n);
  }
  return commit(revision, c, false);
}

// Applies the change, then brings the state up to date, saves it and reports, in that order. When
// the store refuses as a whole, state_ is untouched and the same revision can be tried again.
bool Mirror::commit(std::int64_t revision, Change& c, bool whole) {
  const std::string rev = "revision " + std::to_string(revision);
  // Must be read before the change is applied; afterwards the local values it is compared with are
  // gone.
  const std::map<std::string, std::string> before = current_entries(store_);
  // What changes, and which owned names were changed locally since the sync
  // wrote them.
  const auto changed_locally = [&](const std::string& name) {
    // True only for a name the sync owns that still exists with another value than the one
    // recorded. A name deleted locally does not count.
    const auto owned = state_.owned.find(name);
    const auto now = before.find(name);
    return owned != state_.owned.end() && now != before.end() &&
           fingerprint(now->second) != owned->second;
  };
  // Each refused entry is warned about and dropped, and the rest is tried again: with A, B, C and
  // index 1 refused, the next try has A and C. Every retry has one set fewer, so the loop ends.
  for (;;) {
    // Larger than any index, so a failure not tied to one entry is not taken for a refusal of the
    // first.
    std::size_t refused = static_cast<std::size_t>(-1);
    const Status rc = store::apply(path_or_null(store_), c.sets, c.removals, &refused);
    if (rc.is_ok()) break;
    // Copied at once, before a later call can replace the thread's detail.
    const std::string detail = last_error::detail();
    if (refused < c.sets.size()) {
      warn_(rev + ": refused " + state_.prefix + c.sets[refused].first + ": " +
            (detail.empty() ? failure_line(rc, {}) : detail));
      c.sets.erase(c.sets.begin() + static_cast<std::ptrdiff_t>(refused));
      continue;
    }
    std::string line = failure_line(rc, rev);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    warn_(line);
    return false;
  }
  std::vector<std::string> set, removed;
  for (const auto& [name, value] : c.sets) {
    const auto now = before.find(name);
    // Must be asked before the fingerprint is overwritten below, or no local change would be seen.
    const bool local = changed_locally(name);
    if (now == before.end() || trimmed(now->second) != trimmed(value) || local)
      set.push_back(local ? name + " (local change overwritten)" : name);
    // An applied name becomes owned even if its value was already there, so a later delete in the
    // cluster removes it.
    state_.owned[name] = fingerprint(value);
  }
  for (const std::string& name : c.removals) {
    if (before.contains(name))
      removed.push_back(changed_locally(name) ? name + " (local change dropped)" : name);
    state_.owned.erase(name);
  }
  // Moves on only after the store has the change. If the process ends before the state is saved,
  // the next run starts from the older revision and applies the change again.
  state_.revision = revision;
  std::string why;
  if (!save_state(state_path_, state_, why)) {
    // False is returned although the store already holds the change and state_ has moved on.
    warn_(rev + ": applied, but the state is not saved: " + why);
    return false;
  }
  std::string line = rev + (whole ? " (whole prefix)" : "") + ":";
  if (set.empty() && removed.empty() && c.kept.empty()) line += " no change";
  if (!set.empty()) line += " set " + name_list(set);
  if (!removed.empty())
    line += std::string(set.empty() ? "" : ";") + " removed " + name_list(removed);
  if (!c.kept.empty())
    line += std::string(set.empty() && removed.empty() ? "" : ";") + " kept " + name_list(c.kept) +
            " (set locally, not the sync's)";
  report_(line);
  return true;
}

std::string default_state_path(const std::string& store, std::string& why) {
  // An empty result tells the caller that no path could be found, with the reason in `why`.
  if (!store.empty()) return store + ".sync";
  std::string dir;
  if (!store::config_dir(dir).is_ok()) {
    why = "the machine's store is not configured: give --state";
    return {};
  }
  return store::store_path_in(dir) + ".sync";
}

int run_sync(const SyncOptions& o) {
  std::string password, why;
  if (int rc = check_cluster_args(o.cluster, o.prefix, "sync", password); rc != kOk) return rc;
  const std::string state_path = o.state.empty() ? default_state_path(o.store, why) : o.state;
  if (state_path.empty()) return fail(kNoStore, "sync: " + why);
  SyncState state;
  if (!load_state(state_path, state, why)) return fail(kFile, "sync: " + why);
  const auto warn = [](const std::string& line) { print_line(std::cerr, "qorcfg sync: " + line); };
  if (state.prefix != o.prefix) {
    if (!state.prefix.empty())
      warn("the state file followed " + state.prefix + ": reading the whole of " + o.prefix);
    // A revision reached under another prefix says nothing about this one, so 0 forces a whole
    // read. The owned names are kept: those the new prefix does not have are removed by that read.
    state.prefix = o.prefix;
    state.revision = 0;
  }
  const env::proc::StopSignals signals;
  etcd::Client client(o.cluster, password);
  Mirror mirror(
      o.store, state_path, state, [](const std::string& line) { print_line(std::cout, line); },
      warn);
  milliseconds wait = std::min(kFirstRetry, o.retry_max);
  // Revision 0 stands for nothing applied yet. With `once` the whole prefix is read even if a
  // revision was saved.
  bool read_whole = o.once || state.revision == 0;
  etcd::WatchHandler handler;
  // A watch that gets established ends the run of failures, so the next back-off starts small
  // again.
  handler.created = [&] { wait = std::min(kFirstRetry, o.retry_max); };
  handler.revision = [&](std::int64_t rev, const std::vector<etcd::Event>& events) {
    return mirror.revision(rev, events);
  };
  handler.stop = [] { return env::proc::stop_requested(); };
  while (!env::proc::stop_requested()) {
    etcd::Outcome out;
    if (read_whole) {
      etcd::Snapshot snapshot;
      out = client.read_prefix(o.prefix, snapshot);
      // A change that cannot be applied becomes an `aborted` outcome and takes the same way
      // through reporting and waiting as a cluster failure. read_whole stays true, so the next
      // round reads again.
      if (out.ok() && !mirror.whole(snapshot))
        out = {etcd::Outcome::Kind::aborted, "the change could not be applied", 0};
      if (out.ok()) {
        read_whole = false;
        wait = std::min(kFirstRetry, o.retry_max);
        if (o.once) return kOk;
      }
    }
    // Watches from the revision after the last one applied: after a snapshot at 41 it starts at
    // 42, with no gap and no repeat. When nothing was read this round, `out` is as constructed and
    // has to count as ok() for the watch to start.
    if (out.ok()) out = client.watch(o.prefix, state.revision + 1, handler);
    using Kind = etcd::Outcome::Kind;
    if (out.kind == Kind::stopped) break;
    // The events needed to catch up are gone, so only a whole read can close the gap. It follows
    // at once, without a back-off.
    if (out.kind == Kind::compacted) {
      warn("revision " + std::to_string(state.revision + 1) + " is compacted (the oldest kept is " +
           std::to_string(out.compact_revision) + "): reading the whole prefix");
      read_whole = true;
      continue;
    }
    // An `aborted` outcome is a local failure, so no endpoint is named for it; with `once` it
    // exits kStore, the cluster's failures kNo.
    const std::string where = out.kind == Kind::aborted ? "" : client.endpoint() + ": ";
    if (o.once) return fail(out.kind == Kind::aborted ? kStore : kNo, "sync: " + where + out.text);
    warn(where + out.text + "; trying again in " + std::to_string(wait.count()) + " ms");
    // Only an endpoint that cannot be reached is given up for the next; after other failures the
    // same one is tried again.
    if (out.kind == Kind::unreachable) client.next_endpoint();
    pause(wait);
    wait = std::min(wait * 2, o.retry_max);
  }
  return kOk;
}

int run_publish(const PublishOptions& o) {
  std::string password;
  if (int rc = check_cluster_args(o.cluster, o.prefix, "publish", password); rc != kOk) return rc;
  std::vector<std::pair<std::string, std::string>> list;
  if (const Status rc = store::list(path_or_null(o.store), list); !rc.is_ok())
    return report(rc, "publish");
  const std::map<std::string, std::string> entries(list.begin(), list.end());
  std::vector<etcd::KeyValue> kvs;
  // Every name is looked up before the cluster is contacted, so one absent name means that nothing
  // is published.
  for (const std::string& name : o.names) {
    const auto e = entries.find(name);
    if (e == entries.end()) return fail(kAbsent, "publish: there is no entry \"" + name + "\"");
    kvs.push_back({o.prefix + name, e->second});
  }
  etcd::Client client(o.cluster, password);
  std::int64_t revision = 0;
  etcd::Outcome out;
  std::string tried;
  // Each endpoint gets at most one try, and any outcome but `unreachable` ends the loop.
  // check_cluster_args() has refused an empty list, so at least one try is made.
  for (std::size_t tries = 0; tries < o.cluster.endpoints.size(); ++tries) {
    // Remembered because the client moves on after a failed try, even the last; the error line
    // must name the endpoint that gave `out`.
    tried = client.endpoint();
    out = client.put_all(kvs, revision);
    if (out.kind != etcd::Outcome::Kind::unreachable) break;
    client.next_endpoint();
  }
  if (!out.ok()) return fail(kNo, "publish: " + tried + ": " + out.text);
  std::cout << "revision " << revision << ": published " << name_list(o.names) << "\n";
  return kOk;
}

}  // namespace qor::cli
