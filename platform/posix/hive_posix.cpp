// The settings hive on POSIX: the local-machine registry kept as one REGEDIT4
// text file (QOR_REGISTRY, else /etc/qor/registry.reg) that administrators can
// read and edit by hand. The text's grammar, lookups and rewrite are
// platform-free (hive_text.h); this file reads the file, takes its lock and
// replaces it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "platform/env.h"
#include "platform/hive_text.h"
#include "platform/posix/hive_file.h"
#include "platform/read_growing.h"

namespace qor::env::hive {
namespace {

using regedit::Parsed;
using regedit::Type;
using regedit::Value;

}  // namespace

Load load(std::string& text, Parsed& p) {
  Err e = read_file(path(), text);
  if (e == Err::not_found) return Load::missing;
  if (e == Err::access) return Load::denied;
  if (e != Err::ok) return Load::unreadable;
  if (text.empty()) return Load::missing;  // made by a writer that then failed
  p = regedit::parse(text);
  return p.is_hive ? Load::ok : Load::not_hive;
}

namespace {

// Reads all of the file `lock` holds into `text`.
Err read_locked(const FileLock& lock, std::string& text) {
  return read_growing(text, lock.size(), SIZE_MAX,
                      [&](char* buf, std::size_t want, std::size_t& got) {
                        return lock.read({buf, want}, got);
                      });
}

}  // namespace

namespace {
// Set by the last edit_file() of the thread whose replace was not durable.
thread_local bool t_not_durable = false;
}  // namespace

bool last_write_not_durable() noexcept { return t_not_durable; }

regedit::Edit edit_file(const HiveChange& change, bool create) {
  using regedit::Edit;
  t_not_durable = false;
  try {
    const std::string file = path();
    if (create) {
      if (create_if_missing(file, Perm::owner_writes) != Err::ok) return Edit::refused;
    } else if (kind_of(file) == Kind::missing) {
      std::string unused;
      return change({}, unused);  // nothing to change, and no file made for it
    }
    FileLock lock;
    if (lock_file(file, LockMode::exclusive, lock) != Err::ok) return Edit::refused;
    std::string text;
    if (read_locked(lock, text) != Err::ok) return Edit::refused;
    std::string next;
    const Edit outcome = change(text, next);
    if (outcome != Edit::changed) return outcome;
    // Only a durable replace is a write (not_durable: see env.h); one that
    // is in place but not durable says so (last_write_not_durable()).
    const Replace r = replace_file(file, next, {.perm = Perm::owner_writes, .holding_lock = true});
    t_not_durable = r == Replace::not_durable;
    return r == Replace::done ? Edit::changed : Edit::refused;
  } catch (const std::exception&) {  // out of memory
    return Edit::refused;
  }
}

namespace {

bool write_value(std::string_view key, std::string_view name, const regedit::Data& d) {
  key = regedit::normalize_key(key);
  if (!regedit::valid_key(key) || !regedit::valid_name(name)) return false;
  if (d.type == Type::string && regedit::has_line_break_or_nul(d.text)) return false;
  return edit_file([&](std::string_view text,
                       std::string& out) { return regedit::set_value(text, key, name, d, out); },
                   true) != regedit::Edit::refused;
}

// The value that counts for `name` under `key`, or nullptr. `text` and `p`
// hold what the result points into.
const Value* lookup(std::string_view key, std::string_view name, std::string& text, Parsed& p) {
  key = regedit::normalize_key(key);
  if (!regedit::valid_key(key) || !regedit::valid_name(name) || load(text, p) != Load::ok)
    return nullptr;
  return regedit::lookup(p, key, name);
}

}  // namespace

std::string path() {
  // Never the invoking user's choice in a setuid or setcap process.
  const char* p = library_setting("QOR_REGISTRY");
  return (p != nullptr && *p != '\0') ? std::string(p) : std::string("/etc/qor/registry.reg");
}

bool change_token(ChangeToken& out) {
  FileStamp st;
  if (!stamp_file(path(), st)) return false;
  // Every field of the stamp (the two flags follow from the mode).
  char id[128];
  std::snprintf(
      id, sizeof id, "%llx:%llx:%llx:%x:%lld:%lld", static_cast<unsigned long long>(st.device),
      static_cast<unsigned long long>(st.inode), static_cast<unsigned long long>(st.size), st.mode,
      static_cast<long long>(st.modified_ns), static_cast<long long>(st.changed_ns));
  out.identity = id;
  out.changed_ns = std::max(st.modified_ns, st.changed_ns);
  return true;
}

void read_values(std::string_view key, std::span<ValueRead> values) {
  for (ValueRead& v : values) {
    v.exists = v.is_string = false;
    v.text.clear();
  }
  key = regedit::normalize_key(key);
  if (!regedit::valid_key(key)) return;
  try {
    std::string text;
    Parsed p;
    if (load(text, p) != Load::ok) return;
    for (ValueRead& v : values) {
      const Value* found = regedit::valid_name(v.name) ? regedit::lookup(p, key, v.name) : nullptr;
      if (found == nullptr) continue;
      v.exists = true;
      v.is_string = found->type == Type::string;
      if (v.is_string && v.want_text) v.text = found->text;
    }
  } catch (const std::exception&) {  // out of memory: nothing read
    for (ValueRead& v : values) v.exists = v.is_string = false;
  }
}

bool read_dword(std::string_view key, std::string_view value, std::uint32_t& out) {
  try {
    std::string text;
    Parsed p;
    const Value* v = lookup(key, value, text, p);
    if (v == nullptr || v->type != Type::dword) return false;
    out = v->number;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool write_string(std::string_view key, std::string_view value, std::string_view text) {
  return write_value(key, value, regedit::Data::string(text));
}

bool write_dword(std::string_view key, std::string_view value, std::uint32_t number) {
  return write_value(key, value, regedit::Data::dword(number));
}

bool key_exists(std::string_view key) {
  key = regedit::normalize_key(key);
  if (!regedit::valid_key(key)) return false;
  try {
    std::string text;
    Parsed p;
    if (load(text, p) != Load::ok) return false;
    return regedit::has_key(p, key);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace qor::env::hive
