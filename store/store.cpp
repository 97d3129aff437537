// The get and set operations of the store, plain and on a caller-given file,
// and the read-modify-write used by the registration list. Each call is
// self-contained: it takes the file's lock, loads the whole file into the
// entry table, reads or changes one entry, replaces the file atomically when
// it changed (or, for a file whose directory refuses the new one or that has
// more than one name, rewrites it in place under the lock), and releases the
// lock. Between calls the process keeps the resolved path of the plain store
// and the read cache (cache.h): a get whose file the cache holds exactly as
// it is opens and looks at the file, and neither locks nor reads it.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "QOR_api.h"
#include "core/c_api.h"
#include "core/errlog.h"
#include "core/last_error.h"
#include "core/portable.h"
#include "core/replace_status.h"
#include "platform/env.h"
#include "platform/per_thread.h"
#include "store/cache.h"
#include "store/cfgfile.h"
#include "store/location.h"
#include "store/store.h"

namespace qor::store {
namespace {

using log::kStore;

// The length of `s`, counted up to `limit`, with the C library's vectorised
// search: names and paths are checked on every call.
std::size_t length_up_to(const char* s, std::size_t limit) noexcept {
  const void* end = std::memchr(s, '\0', limit);
  return end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - s) : limit;
}

std::size_t bounded_length(const char* s) noexcept { return length_up_to(s, kMaxField + 1); }

// A name a set may store: not empty, at most 1024 characters, and nothing that
// would write another line into the file or a name no get can find ("=", CR,
// LF anywhere, "#" or a blank first).
bool storable_name(std::string_view n) noexcept {
  return !n.empty() && n.size() <= kMaxField && n.front() != '#' && n.front() != ' ' &&
         n.find_first_of("=\r\n") == std::string_view::npos;
}

bool storable_value(std::string_view v) noexcept {
  return v.size() <= kMaxField && v.find_first_of("\r\n") == std::string_view::npos;
}

// Leaves the reason a set refuses its arguments as the thread's detail.
void explain_refusal(const char* name, const char* value) noexcept {
  if (name == nullptr || value == nullptr) return last_error::set("a name or a value is missing");
  const std::string_view n(name, bounded_length(name));
  const std::string_view v(value, bounded_length(value));
  if (n.empty()) return last_error::set("a name cannot be empty");
  if (n.size() > kMaxField) return last_error::set("a name holds at most 1024 characters");
  if (n.front() == '#' || n.front() == ' ')
    return last_error::set("a name cannot begin with \"#\" or a space");
  if (n.find('=') != std::string_view::npos) return last_error::set("a name cannot hold \"=\"");
  if (!storable_name(n)) return last_error::set("a name cannot hold a line break");
  if (v.size() > kMaxField) return last_error::set("a value holds at most 1024 characters");
  if (!storable_value(v)) return last_error::set("a value cannot hold a line break");
}

// The error log's settings, read as a get of the plain store into a
// 1024-byte buffer.
bool log_setting(const char* name, std::string& out) {
  try {
    char value[kMaxField + 1] = {};
    unsigned short len = kMaxField;
    if (!get(name, value, &len).is_ok()) return false;
    out = value;
    return true;
  } catch (...) {
    return false;
  }
}

// Open the log, then resolve the plain store (steps shared by get and set).
Status prepare_plain(bool create, std::string& path) {
  log::open_if_needed(log_setting);
  last_error::clear();  // the log's own reads of the store leave no reason behind
  const Status s = resolved_store_path(create, path);
  if (!s.is_ok()) QOR_LOG(kStore, "init cfg file error!", nullptr);
  return s;
}

Status prepare_ex(const char* path, bool create) {
  log::open_if_needed(log_setting);
  last_error::clear();  // the log's own reads of the store leave no reason behind
  const Status s = check_config_file(path, create);
  if (!s.is_ok()) QOR_LOG(kStore, "init cfg file error!", nullptr);
  return s;
}

// What a step on the loaded table reports back.
struct Step {
  Status code;
  bool close_failed = false;  // the change is in place but not confirmed durable
  env::PendingSync sync;      // the directory sync of a replace, made after the unlock
  bool replaced = false;      // the file was written (or a write was tried)
  // A new text to keep as the table of the file it was renamed to, once the
  // lock is let go (see cache::keep_written()), the ticket that vouched for
  // the text it was built from, and how its table follows from that text's.
  std::unique_ptr<cache::ChangeMemory> written;
  env::watch::Ticket vouched;
  cache::Derivation how;
};

// A step that ends with `code` and nothing more.
Step only(Status code) {
  Step s;
  s.code = code;
  return s;
}

// Given the outcome `e` of taking the lock of `path` (held in `lock` when
// ok, unless `file` already holds a kept table; asked for at `start`), loads
// the file into `file` and runs `body` on it, then the
// close and unlock steps; failures are logged and mapped to status codes (an
// unlock failure wins over everything, then a close failure). A change's
// directory sync comes after the lock is released, so that the next writer
// need not wait for it; the call still returns only once it is done.
template <class Body>
Status with_locked_file(const std::string& path, const ReadStart& start, env::Err e,
                        env::FileLock& lock, Loaded& file, Body&& body) {
  if (e != env::Err::ok && e != env::Err::not_found && e != env::Err::not_regular &&
      e != env::Err::access) {
    if (const char* step = env::failed_lock_step(); step != nullptr) QOR_LOG(kStore, step, nullptr);
    QOR_LOG(kStore, "lockConfigFile error:", path.c_str());
    explain_lock_failure(path, e);
    return Code::lock;
  }
  Step step;
  if (e == env::Err::access) {
    // The file is there but may not be opened (no read access, or another
    // program holds it without sharing): a load failure.
    const std::string why = env::last_error_text();
    QOR_LOG(kStore, "openConfigFile error:", (path + " (" + why + ")").c_str());
    last_error::set_for(path, "cannot open the file", true);
    step.code = Code::cfg_file;
    step.close_failed = true;
  } else if (e != env::Err::ok) {
    // The file vanished or changed kind since it was checked: it cannot be
    // opened, and so it cannot be closed either.
    QOR_LOG(kStore, "openConfigFile error:", path.c_str());
    last_error::set_for(path,
                        "the file vanished or stopped being a regular file while it was locked");
    step.code = Code::cfg_file;
    step.close_failed = true;
  } else if (!file.load(path, lock, start)) {
    if (file.read_failed())
      last_error::set_for(path, "cannot read the file", true);
    else
      last_error::set_for(path, describe_load_failure(file.text(), file.table(), file.why()));
    QOR_LOG(kStore, "openConfigFile error:", path.c_str());
    step.code = Code::cfg_file;
    step.close_failed = true;
  } else {
    if constexpr (std::is_invocable_v<Body, std::string_view, const Table&,
                                      const env::watch::Ticket&, const env::FileLock&>)
      step = body(file.text(), file.table(), file.ticket(), lock);
    else if constexpr (std::is_invocable_v<Body, std::string_view, const Table&,
                                           const env::watch::Ticket&>)
      step = body(file.text(), file.table(), file.ticket());
    else
      step = body(file.text(), file.table());
  }
  // (A reader's lock went as soon as the file was read.)
  const bool unlocked = (!lock.held() || lock.release() == env::Err::ok) && !file.unlock_failed();
  if (step.sync.pending() && step.sync.finish() != env::Replace::done) {
    last_error::set_for(path, "the new text is in place, but its directory could not be synced",
                        true);
    step.close_failed = true;
  }
  if (step.close_failed) {
    QOR_LOG(kStore, "closeConfigFile error!", nullptr);
    step.code = Code::cfg_file;
  } else if (step.code.is_ok() && unlocked) {
    // What the cache keeps is made once the next writer may go on.
    if (step.written)
      cache::keep_written(path, step.written, step.vouched, step.how);
    else if (!step.replaced)
      file.keep_unchanged(path);
  }
  cache::give_back(std::move(step.written));
  if (!unlocked) {
    QOR_LOG(kStore, "unlockConfigFile error:", path.c_str());
    last_error::set_for(path, "cannot release the lock", true);
    return Code::unlock;
  }
  return step.code;
}

// Takes the lock of `path`, then as with_locked_file().
template <class Body>
Status with_loaded_file(const std::string& path, env::LockMode mode, Body&& body) {
  const ReadStart start = ReadStart::now();
  Loaded file;
  // The notification's watches and ticket come before the file is opened.
  if (mode == env::LockMode::shared) {
    if (file.watched(path)) {
      env::FileLock none;
      return with_locked_file(path, start, env::Err::ok, none, file, std::forward<Body>(body));
    }
    file.arm(path);
  } else {
    file.arm_for_change(path);
  }
  env::FileLock lock;
  env::Err e = env::lock_file(path, mode, lock);
  return with_locked_file(path, start, e, lock, file, std::forward<Body>(body));
}

// Replaces the file at `path` (whose exclusive lock is held, `lock` when
// given) with `next`; where the directory or the file's other names rule
// out a new file, the file is rewritten in place.
Step write_text(const std::string& path, std::string_view next,
                const env::FileLock* lock = nullptr) {
  Step step;
  step.replaced = true;
  // Whatever the outcome, what the cache keeps of the old file is of no use.
  cache::forget(path);
  // The directory's sync is left to the caller, after the lock is released.
  env::InPlace how = env::InPlace::no;
  // The lock's look at the path serves as the replace's.
  const env::FileStamp* locked =
      lock != nullptr && lock->names_file_itself() ? &lock->stamp() : nullptr;
  const env::Replace r = env::replace_file(
      path, next,
      {.holding_lock = true, .locked = locked, .sync_later = &step.sync, .in_place = &how});
  note_write(path, how);
  const Status s = replace_status(r, {Code::set_failed, Code::set_failed, Code::cfg_file});
  if (s == Code::set_failed) {
    QOR_LOG(kStore, "setConfigData error!", nullptr);
    last_error::set_for(path,
                        r == env::Replace::cannot_create ? "cannot create the new file beside it"
                                                         : "cannot write the new text",
                        true);
    step.code = s;
  } else if (s == Code::cfg_file) {
    last_error::set_for(path, "the new text is in place, but its directory could not be synced",
                        true);
    step.close_failed = true;
  }
  return step;
}

// The text after setting `name` to `value` in `text` (loaded into `table`),
// built into `out`; false when the value is already stored.
bool changed_text(std::string& out, std::string_view text, const Table& table,
                  std::string_view name, std::string_view value) {
  const std::optional<Table::Entry> e = table.find(name);
  if (e && e->value == value) return false;
  if (!e) {
    out = with_appended(text, name, value);
  } else {
    replace_into(out, text, *e, value, table.in_written_form());
  }
  return true;
}

// Sets each of `sets` in `current` in turn, each on the text the one before
// it gave, `table` loaded afresh for each; `changed` tells whether any set
// changed the text. False when a text on the way does not load.
bool apply_sets(std::string& current, Table& table,
                const std::vector<std::pair<std::string, std::string>>& sets, bool& changed) {
  std::string next;
  for (const auto& [name, value] : sets) {
    if (table.load(current) != Load::ok) return false;
    if (!changed_text(next, current, table, name, value)) continue;
    current.swap(next);
    changed = true;
  }
  return true;
}

// Runs a change of the file (with_loaded_file()) made in turn with the
// other writers.
template <class Body>
Status changing_file(const std::string& path, Body&& body) {
  return with_loaded_file(path, env::LockMode::in_turn, std::forward<Body>(body));
}

// The copy of a caller's path a get makes, in memory of the thread.
struct PathCopy {
  std::string text;
};

// Makes the file hold `name=value`: nothing is written when the value is
// already stored; else the new text replaces the file atomically. When the
// change notification vouched for `text` (`vouched`), the new text is kept
// as the table of the new file if the notification shows that nothing but
// this rename changed the path since.
Step store_entry(const std::string& path, std::string_view text, const Table& table,
                 std::string_view name, std::string_view value, const env::watch::Ticket& vouched,
                 const env::FileLock& lock) {
  // The new text is built in memory the cache can take over as the table
  // of the new file: the process's spare, a kept text's that went.
  std::unique_ptr<cache::ChangeMemory> m = cache::change_memory(text.size() + value.size() + 64);
  if (!changed_text(m->text, text, table, name, value)) {
    cache::give_back(std::move(m));
    return Step{};
  }
  Step step = write_text(path, m->text, &lock);
  step.written = std::move(m);
  step.vouched = vouched;
  // The table of the new text follows from the one changed (offsets moved,
  // the index as it was), made only once it is known to be kept.
  if (vouched.valid && step.code.is_ok()) step.how = {&table, name, value.size()};
  return step;
}

// A change of "ProductInfo" first tells the infrastructure service so: the
// hive's "ProductInfoChanged" becomes 1 (whether or not that can be written).
void mark_if_product_info(const char* name) {
  if (std::strcmp(name, "ProductInfo") == 0)
    (void)env::hive::write_dword(env::hive::kProductKey, "ProductInfoChanged", 1);
}

// The steps a set takes for particular names before the store changes.
Status before_change(const char* name, const char* value) {
  if (std::strcmp(name, "HomeDirectory") == 0) {
    const Status s = check_disk_space(value);
    if (!s.is_ok()) {
      QOR_LOG(kStore, "No enough disk space", nullptr);
      return s;
    }
  }
  mark_if_product_info(name);
  return Code::ok;
}

Status set_in(const std::string& path, const char* name, const char* value) {
  if (Status s = before_change(name, value); !s.is_ok()) return s;
  return changing_file(path, [&](std::string_view text, const Table& t, const env::watch::Ticket& k,
                                 const env::FileLock& lock) {
    return store_entry(path, text, t, name, value, k, lock);
  });
}

// A get's look at the file it opened, before it locks it: a table the cache
// keeps of a file with that very stamp is what the file holds, so the file
// is neither locked nor read (the reasoning is in store/cache.h).
class FromCache final : public env::BeforeLock {
 public:
  FromCache(Loaded& file, const ReadStart& start) noexcept : file_(file), start_(start) {}
  [[nodiscard]] bool may_suffice() noexcept override { return file_.may_use_kept(); }
  [[nodiscard]] bool suffices(const env::FileStamp& opened) noexcept override {
    return file_.use_kept(opened, start_);
  }

 private:
  Loaded& file_;
  const ReadStart& start_;
};

// Takes the shared lock of `path` for a get, unless the cache holds the file
// as it is (then `file` holds its table and `lock` stays empty).
env::Err lock_for_get(const std::string& path, const ReadStart& start, env::FileLock& lock,
                      Loaded& file) {
  FromCache look(file, start);
  return env::lock_file(path, lock, look);
}

// The get's answer from the table of `path`: the value of `name` into
// `buffer` (of *lineLen bytes, cut short to fit), its length in *lineLen.
Status answer(std::string_view path, const Table& t, const char* name, char* buffer,
              unsigned short* lineLen) {
  const unsigned size = *lineLen;
  const std::optional<std::string_view> value = t.value_of(name);
  if (!value) {
    QOR_LOG(kStore, "getConfigData error!", name);
    last_error::set_for(path, std::string("there is no entry \"") + name + "\"");
    return Code::no_entry;
  }
  const std::string_view v = value_as_got(*value);
  std::size_t n = v.size();
  Status out = Code::ok;
  if (n >= size) {
    n = size - 1;
    QOR_LOG(kStore, "Buffer too small!", nullptr);
    out = Code::buffer_too_small;
  }
  std::memcpy(buffer, v.data(), n);
  buffer[n] = '\0';
  *lineLen = static_cast<unsigned short>(n);
  return out;
}

// The get on the file whose shared lock was asked for with outcome `e`.
Status get_locked(const std::string& path, const ReadStart& start, env::Err e, env::FileLock& lock,
                  Loaded& file, const char* name, char* buffer, unsigned short* lineLen) {
  return with_locked_file(path, start, e, lock, file, [&](std::string_view, const Table& t) {
    Step step;
    step.code = answer(path, t, name, buffer, lineLen);
    return step;
  });
}

bool settable(const char* name, const char* value) {
  return name != nullptr && value != nullptr && storable_name({name, bounded_length(name)}) &&
         storable_value({value, bounded_length(value)});
}

bool gettable(const char* name, const char* buffer, const unsigned short* lineLen) {
  return name != nullptr && buffer != nullptr && lineLen != nullptr && *lineLen != 0;
}

// A caller-given store path: not empty and at most 1023 characters.
bool usable_path(const char* path) {
  return path != nullptr && *path != '\0' && length_up_to(path, 1024) < 1024;
}

}  // namespace

Status set(const char* name, const char* value) {
  last_error::clear();
  const env::CallBound bound;  // every wait of the call together: one bound
  if (!settable(name, value)) {
    QOR_LOG(kStore, "Illegal parameters", nullptr);
    explain_refusal(name, value);
    return Code::illegal_parameters;
  }
  std::string path;
  if (Status s = prepare_plain(true, path); !s.is_ok()) return s;
  return set_in(path, name, value);
}

namespace {

// The first get of a process opens the error log, whose settings are read
// by gets of the same store: those gets load into the table of the get that
// opens the log (its `lent`), which then answers from it as well, so that
// the file is read once for the whole call.
struct LentLoad {
  Loaded* file = nullptr;
  std::string path;  // the store it was loaded from
};
thread_local LentLoad t_lent;

}  // namespace

Status get(const char* name, char* buffer, unsigned short* lineLen) {
  last_error::clear();
  const env::CallBound bound;  // every wait of the call together: one bound
  if (!gettable(name, buffer, lineLen)) {
    QOR_LOG(kStore, "Illegal parameters", nullptr);
    return Code::illegal_parameters;
  }
  std::string path;
  Loaded own, lent;
  LentLoad* const lender = t_lent.file != nullptr ? &t_lent : nullptr;  // this get is the log's
  const bool lends = lender == nullptr && log::will_open();
  std::string lent_from;  // the store `lent` was loaded from
  {
    struct Lending {
      bool on;
      std::string& from;
      ~Lending() {
        if (!on) return;
        from = std::move(t_lent.path);
        t_lent = {};
      }
    } lending{lends, lent_from};
    if (lends) t_lent.file = &lent;
    if (Status s = prepare_plain(false, path); !s.is_ok()) return s;
  }
  Loaded* use = &own;
  if (lender != nullptr) {
    // One of the log's gets: it loads the lender's table, or answers from it.
    if (!lender->file->loaded()) {
      use = lender->file;
      lender->path = path;
    } else if (lender->path == path) {
      use = lender->file;
    }
  } else if (lends && lent.loaded() && lent_from == path) {
    use = &lent;
  }
  Loaded& file = *use;
  // A table loaded already in this call, or one the change notification
  // vouches for, answers at once; else the file is opened and looked at.
  if (file.loaded() || file.watched(path)) return answer(path, file.table(), name, buffer, lineLen);
  file.arm(path);
  const ReadStart start = ReadStart::now();
  env::FileLock lock;
  const env::Err e = lock_for_get(path, start, lock, file);
  return get_locked(path, start, e, lock, file, name, buffer, lineLen);
}

Status set_ex(const char* path, const char* name, const char* value) {
  last_error::clear();
  const env::CallBound bound;  // every wait of the call together: one bound
  if (!usable_path(path) || !settable(name, value)) {
    QOR_LOG(kStore, "Illegal parameters", nullptr);
    if (usable_path(path))
      explain_refusal(name, value);
    else
      last_error::set("a file path must hold 1 to 1023 characters");
    return Code::illegal_parameters;
  }
  if (Status s = prepare_ex(path, true); !s.is_ok()) return s;
  return set_in(path, name, value);
}

Status get_ex(const char* path, const char* name, char* buffer, unsigned short* lineLen) {
  last_error::clear();
  const env::CallBound bound;  // every wait of the call together: one bound
  if (!usable_path(path) || !gettable(name, buffer, lineLen)) {
    QOR_LOG(kStore, "Illegal parameters", nullptr);
    return Code::illegal_parameters;
  }
  // A lock taken at once shows the file to be there and a regular file, all
  // that the check of the path would find; the check (with its messages and
  // codes) runs only when the lock cannot be had, and a time-out needs no
  // check: the file was there to be waited for.
  if (log::will_open()) {
    log::open_if_needed(log_setting);
    last_error::clear();  // the log's own reads of the store leave no reason behind
  }
  // A table the change notification vouches for answers at once: no copy
  // of the path, no clock asked, no lock.
  Loaded loaded;
  if (loaded.watched(path)) return answer(path, loaded.table(), name, buffer, lineLen);
  // The path's copy lives in memory of the thread, reused by its next call.
  std::string& file = env::per_thread<PathCopy>().text;
  file.assign(path);
  loaded.arm(file);
  const ReadStart start = ReadStart::now();
  env::FileLock lock;
  env::Err e = lock_for_get(file, start, lock, loaded);
  if (e != env::Err::ok && e != env::Err::timeout) {
    if (Status s = check_config_file(file, false); !s.is_ok()) {
      QOR_LOG(kStore, "init cfg file error!", nullptr);
      return s;
    }
    e = lock_for_get(file, start, lock, loaded);
  }
  return get_locked(file, start, e, lock, loaded, name, buffer, lineLen);
}

Status update(const char* name, const UpdateFn& change) {
  last_error::clear();
  const env::CallBound bound;  // every wait of the call together: one bound
  if (name == nullptr || !storable_name({name, bounded_length(name)})) {
    QOR_LOG(kStore, "Illegal parameters", nullptr);
    return Code::illegal_parameters;
  }
  std::string path;
  if (Status s = prepare_plain(true, path); !s.is_ok()) return s;
  mark_if_product_info(name);
  return changing_file(path, [&](std::string_view text, const Table& t, const env::watch::Ticket& k,
                                 const env::FileLock& lock) {
    Step step;
    const std::optional<Table::Entry> e = t.find(name);
    std::string current;
    if (e) current = value_as_got(e->value);
    std::string next;
    Status kept;
    if (change(e ? &current : nullptr, next, kept) == Update::keep) {
      step.code = kept;
      return step;
    }
    if (!storable_value(next)) {
      QOR_LOG(kStore, "setConfigData error!", nullptr);
      explain_refusal(name, next.c_str());
      step.code = Code::set_failed;
      return step;
    }
    return store_entry(path, text, t, name, next, k, lock);
  });
}

Status update_many(const std::vector<std::string>& names, const UpdateManyFn& change) {
  last_error::clear();
  const env::CallBound bound;  // every wait of the call together: one bound
  for (const std::string& name : names)
    if (name.find('\0') != std::string::npos || !storable_name(name) || name == "HomeDirectory") {
      QOR_LOG(kStore, "Illegal parameters", nullptr);
      explain_refusal(name.c_str(), "");
      return Code::illegal_parameters;
    }
  std::string path;
  if (Status s = prepare_plain(true, path); !s.is_ok()) return s;
  for (const std::string& name : names) mark_if_product_info(name.c_str());
  return with_loaded_file(path, env::LockMode::in_turn, [&](std::string_view text, const Table& t) {
    std::vector<std::optional<std::string>> current;
    current.reserve(names.size());
    for (const std::string& name : names) {
      const std::optional<Table::Entry> e = t.find(name);
      current.push_back(e ? std::optional<std::string>(value_as_got(e->value)) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::string>> sets;
    Status kept;
    if (change(current, sets, kept) == Update::keep) return only(kept);
    for (const auto& [name, value] : sets) {
      const bool named = std::find(names.begin(), names.end(), name) != names.end();
      if (!named || value.find('\0') != std::string::npos || !storable_value(value)) {
        QOR_LOG(kStore, "setConfigData error!", nullptr);
        explain_refusal(name.c_str(), value.c_str());
        return only(Code::set_failed);
      }
    }
    // Each change is made on the text the one before it gave; the file is
    // replaced once, at the end.
    std::string now(text);
    Table table;
    bool changed = false;
    if (!apply_sets(now, table, sets, changed)) return only(Code::set_failed);
    return changed ? write_text(path, now) : Step{};
  });
}

bool plain_store_stamp(env::FileStamp& out) {
  std::string path;
  return resolved_store_path(false, path).is_ok() && env::stamp_file(path, out);
}

// The store file a call names: the plain store (`path` == nullptr) or the
// caller's file, checked as a get or a set checks it. Code::ok or their codes.
Status resolve(const char* path, bool create, std::string& file) {
  if (path == nullptr) return prepare_plain(create, file);
  if (!usable_path(path)) {
    QOR_LOG(kStore, "Illegal parameters", nullptr);
    last_error::set("a file path must hold 1 to 1023 characters");
    return Code::illegal_parameters;
  }
  if (Status s = prepare_ex(path, create); !s.is_ok()) return s;
  file = path;
  return Code::ok;
}

Status remove(const char* path, const char* name) {
  last_error::clear();
  const env::CallBound bound;  // every wait of the call together: one bound
  if (name == nullptr || *name == '\0' || bounded_length(name) > kMaxField) {
    QOR_LOG(kStore, "Illegal parameters", nullptr);
    last_error::set(name == nullptr || *name == '\0' ? "a name cannot be empty"
                                                     : "a name holds at most 1024 characters");
    return Code::illegal_parameters;
  }
  std::string file;
  if (Status s = resolve(path, false, file); !s.is_ok()) return s;
  return with_loaded_file(file, env::LockMode::in_turn, [&](std::string_view text, const Table& t) {
    const std::optional<Table::Entry> e = t.find(name);
    if (!e) {
      last_error::set_for(file, std::string("there is no entry \"") + name + "\"");
      return only(Code::no_entry);
    }
    return write_text(file, with_removed(text, *e));
  });
}

Status apply(const char* path, const std::vector<std::pair<std::string, std::string>>& sets,
             const std::vector<std::string>& removals, std::size_t* refused) {
  last_error::clear();
  const env::CallBound bound;  // every wait of the call together: one bound
  const auto refuse = [&](std::size_t i) {
    QOR_LOG(kStore, "Illegal parameters", nullptr);
    if (refused != nullptr) *refused = i;
    return Code::illegal_parameters;
  };
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const auto& [name, value] = sets[i];
    const bool nul = name.find('\0') != std::string::npos || value.find('\0') != std::string::npos;
    if (nul || !settable(name.c_str(), value.c_str())) {
      if (nul)
        last_error::set("a name or a value cannot hold a NUL byte");
      else
        explain_refusal(name.c_str(), value.c_str());
      return refuse(i);
    }
  }
  for (std::size_t i = 0; i < removals.size(); ++i) {
    const std::string& name = removals[i];
    if (name.empty() || name.size() > kMaxField || name.find('\0') != std::string::npos) {
      last_error::set(name.empty() ? "a name cannot be empty"
                                   : "a name holds at most 1024 characters and no NUL byte");
      return refuse(sets.size() + i);
    }
  }
  std::string file;
  if (Status s = resolve(path, true, file); !s.is_ok()) return s;
  for (std::size_t i = 0; i < sets.size(); ++i)
    if (Status s = before_change(sets[i].first.c_str(), sets[i].second.c_str()); !s.is_ok()) {
      if (refused != nullptr) *refused = i;
      return s;
    }
  return with_loaded_file(file, env::LockMode::in_turn, [&](std::string_view text, const Table&) {
    // Each change is made on the text the one before it gave; the file is
    // replaced once, at the end.
    std::string current(text), next;
    Table table;
    bool changed = false;
    if (!apply_sets(current, table, sets, changed)) return only(Code::set_failed);
    for (const std::string& name : removals) {
      if (table.load(current) != Load::ok) return only(Code::set_failed);
      const std::optional<Table::Entry> e = table.find(name);
      if (!e) continue;
      next = with_removed(current, *e);
      current.swap(next);
      changed = true;
    }
    return changed ? write_text(file, current) : Step{};
  });
}

Status replace_if_unchanged(const char* path, std::string_view expected, std::string_view next,
                            bool& changed_meanwhile) {
  last_error::clear();
  changed_meanwhile = false;
  const env::CallBound bound;  // every wait of the call together: one bound
  {
    Table check;
    if (const Load why = check.load(next); why != Load::ok) {
      last_error::set("the new text does not load: " + describe_load_failure(next, check, why));
      return Code::cfg_file;
    }
  }
  std::string file;
  if (Status s = resolve(path, false, file); !s.is_ok()) return s;
  return with_loaded_file(file, env::LockMode::in_turn, [&](std::string_view text, const Table&) {
    if (text != expected) {
      changed_meanwhile = true;
      last_error::set_for(file, "the file was changed by someone else meanwhile");
      return only(Code::set_failed);
    }
    return text == next ? Step{} : write_text(file, next);
  });
}

Status set_many(const char* path, const std::vector<std::pair<std::string, std::string>>& entries,
                std::size_t* refused) {
  return apply(path, entries, {}, refused);
}

Status list(const char* path, std::vector<std::pair<std::string, std::string>>& out) {
  last_error::clear();
  const env::CallBound bound;  // every wait of the call together: one bound
  std::string file;
  if (path == nullptr) {
    if (Status s = prepare_plain(false, file); !s.is_ok()) return s;
  } else {
    if (!usable_path(path)) return Code::illegal_parameters;
    if (Status s = prepare_ex(path, false); !s.is_ok()) return s;
    file = path;
  }
  return with_loaded_file(file, env::LockMode::shared, [&](std::string_view, const Table& t) {
    out.clear();
    for (const Table::Entry e : t.entries())
      out.emplace_back(std::string(e.name), std::string(value_as_got(e.value)));
    return Step{};
  });
}

void note_write(const std::string& path, env::InPlace how) {
  if (how == env::InPlace::no) return;
  // The stores of this process already told of (a handful at most).
  static env::ForkSafeMutex told_mutex(env::kRankInPlaceNote);
  static std::vector<std::string> told;
  {
    const std::lock_guard<env::ForkSafeMutex> hold(told_mutex);
    if (std::find(told.begin(), told.end(), path) != told.end()) return;
    told.push_back(path);
  }
  const std::string detail =
      path + (how == env::InPlace::second_name ? " (the file has more than one name)"
                                               : " (its directory refuses new files)");
  QOR_LOG(kStore, "cfg file rewritten in place, not atomically (a crash may leave it partial):",
          detail.c_str());
}

void explain_lock_failure(const std::string& path, env::Err e) noexcept {
  if (e == env::Err::timeout) {
    const auto ms = env::lock_timeout().count();
    return last_error::set_for(path, "the lock was not released by its holder within " +
                                         (ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds"
                                                         : std::to_string(ms) + " ms"));
  }
  last_error::set_for(
      path, e == env::Err::access ? "cannot open the file to lock it" : "cannot lock the file",
      true);
}

namespace testing {
void reset() noexcept {
  reset_location();
  cache::testing::reset();
}
}  // namespace testing

}  // namespace qor::store

extern "C" {

using qor::Code;

QOR_API int QOR_setCfgData(const char* name, const char* value) {
  return qor::c_call(Code::set_failed, [&] { return qor::store::set(name, value); });
}

QOR_API int QOR_getCfgData(const char* name, char* buffer, unsigned short* lineLen) {
  return qor::c_call(Code::cfg_file, [&] { return qor::store::get(name, buffer, lineLen); });
}

QOR_API int QOR_setCfgDataEx(const char* path, const char* name, const char* value) {
  return qor::c_call(Code::set_failed, [&] { return qor::store::set_ex(path, name, value); });
}

QOR_API int QOR_getCfgDataEx(const char* path, const char* name, char* buffer,
                             unsigned short* lineLen) {
  return qor::c_call(Code::cfg_file,
                     [&] { return qor::store::get_ex(path, name, buffer, lineLen); });
}

}  // extern "C"
