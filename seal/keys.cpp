// Key-file parsing and the process-wide cache of the deployment's key
// material.
//
// The cache holds one entry: where the hive is and its change token, the key
// file's path and stamp, and the parsed keys. A stamp is what the system
// tells of a file's identity and last change (device, inode, size, mode,
// modification and change times to the nanosecond), so an atomic replace, an
// in-place rewrite and a chmod all show; the hive's token changes likewise
// whenever the hive is written.
//
// A stat costs more than the sealing of a short record itself, so the token
// and the stamp of a good entry are checked again only when kRecheckInterval
// has passed since their last check; a change of the hive or the key file is
// therefore seen by calls made up to that long after it. Where the hive is
// (QOR_REGISTRY) is compared on every call, so pointing it elsewhere takes
// effect at once.
//
// File times come from a clock that may tick in steps of a few milliseconds,
// so a rewrite of the same size within one tick of a load could keep its
// stamp: an entry loaded less than kSettleTime after the newest of its
// sources' change times is used once and then read again, until a load happens late enough to
// trust the stamps.
//
// The key file is opened once and checked through that descriptor (regular
// file, no access for others, size), so what is checked is what is read.
#include "seal/keys.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/last_error.h"
#include "platform/ascii.h"
#include "platform/env.h"
#include "seal/secure.h"

namespace qor::seal {
namespace {

constexpr long long kSettleTimeNs = 50'000'000;      // 50 ms, several file-clock ticks
constexpr long long kRecheckInterval = 100'000'000;  // 100 ms

using Stamp = env::FileStamp;

using ascii::is_space;

bool parse_word(std::string_view word, Block& out) noexcept {
  if (word.size() != 16) return false;
  for (std::size_t i = 0; i < 8; ++i) {
    const int hi = ascii::hex_value(word[2 * i]);
    const int lo = ascii::hex_value(word[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return true;
}

// Reads the file at `path` through one descriptor, refusing anything but a
// small regular file closed to others; `stamp` receives what the descriptor
// showed.
bool read_key_file(const std::string& path, KeyMaterial& out, Stamp& stamp) {
  // Key material that someone else could have written is no key material:
  // the file must belong to this user or the administrator, and sit in a
  // directory where others cannot put another file in its place.
  if (env::directory_open_to_others(path)) {
    last_error::set("the key file " + path +
                    " is in a directory that other users may write (another file could be put "
                    "in its place)");
    return false;
  }
  SecureBytes text(kMaxKeyFileSize + 1);
  std::size_t got = 0;
  if (const env::Err e = env::read_file(path, {text.data(), text.size()}, got, {.stamp = &stamp});
      e != env::Err::ok) {
    last_error::set("the key file " + path + " cannot be read: " +
                    (e == env::Err::not_regular ? "not a regular file" : env::last_error_text()));
    return false;
  }
  if (stamp.open_to_others) {
    last_error::set("the key file " + path +
                    " is open to other users (it may be read or written only by its owner and "
                    "group)");
    return false;
  }
  if (env::owner_of(stamp) == env::Owner::other_user) {
    last_error::set("the key file " + path +
                    " belongs to another user (it must be this user's or the administrator's)");
    return false;
  }
  if (got > kMaxKeyFileSize ||
      !parse_key_text(std::string_view(reinterpret_cast<const char*>(text.data()), got), out)) {
    last_error::set("the key file " + path +
                    " is malformed (it holds four words of 16 hexadecimal digits)");
    return false;
  }
  return true;
}

// One cached load: where the keys came from, and the keys.
struct Entry {
  std::string hive_path;
  env::hive::ChangeToken hive;
  std::string key_path;
  Stamp key;
  KeyMaterial keys;
  bool settled = false;                       // the stamps can be trusted to show the next change
  mutable std::atomic<long long> checked{0};  // CLOCK_MONOTONIC of the last check
};

env::ForkSafeMutex g_mutex{env::kRankKeyCache};  // guards g_entry
std::shared_ptr<const Entry> g_entry;            // the last good load, or none
std::atomic<long> g_loads{0};
std::atomic<long long> g_recheck{kRecheckInterval};

std::shared_ptr<const Entry> load_entry(const std::string& hive_path,
                                        const env::hive::ChangeToken& hive) {
  const long long started = env::wall_clock_ns();
  auto e = std::make_shared<Entry>();
  e->checked.store(env::monotonic_ns(), std::memory_order_relaxed);
  e->hive_path = hive_path;
  e->hive = hive;
  if (!env::hive::read_string(env::hive::kProductKey, kKeyFileValue, e->key_path) ||
      e->key_path.empty()) {
    last_error::set("the settings hive " + hive_path + " names no key file (\"" +
                    std::string(kKeyFileValue) + "\")");
    return nullptr;
  }
  g_loads.fetch_add(1, std::memory_order_relaxed);
  if (!read_key_file(e->key_path, e->keys, e->key)) return nullptr;
  const long long newest = std::max({e->hive.changed_ns, e->key.modified_ns, e->key.changed_ns});
  e->settled = started - newest > kSettleTimeNs;
  return e;
}

}  // namespace

bool parse_key_text(std::string_view text, KeyMaterial& out) noexcept {
  Block* fields[] = {&out.first, &out.second, &out.third, &out.mask_iv};
  std::size_t count = 0;
  std::size_t i = 0;
  while (true) {
    while (i < text.size() && is_space(text[i])) ++i;
    if (i == text.size()) break;
    std::size_t end = i;
    while (end < text.size() && !is_space(text[end])) ++end;
    if (count == 4 || !parse_word(text.substr(i, end - i), *fields[count])) return false;
    ++count;
    i = end;
  }
  return count == 4;
}

std::string key_text(const KeyMaterial& keys) {
  std::string out;
  out.reserve(68);
  for (const Block* b : {&keys.first, &keys.second, &keys.third, &keys.mask_iv}) {
    if (!out.empty()) out += ' ';
    for (unsigned char c : *b) {
      char two[2];
      ascii::put_hex(c, two);
      out.append(two, 2);
    }
  }
  out += '\n';
  return out;
}

bool load_key_file(const std::string& path, KeyMaterial& out) {
  Stamp ignored;
  return read_key_file(path, out, ignored);
}

std::shared_ptr<const KeyMaterial> deployment_keys() noexcept {
  try {
    const std::string hive_path = env::hive::path();
    std::shared_ptr<const Entry> e;
    {
      std::lock_guard<env::ForkSafeMutex> hold(g_mutex);
      e = g_entry;
    }
    if (e != nullptr && e->settled && e->hive_path == hive_path) {
      const long long now = env::monotonic_ns();
      if (now - e->checked.load(std::memory_order_relaxed) <
          g_recheck.load(std::memory_order_relaxed))
        return std::shared_ptr<const KeyMaterial>(e, &e->keys);
      env::hive::ChangeToken hive;
      Stamp key{};
      if (env::hive::change_token(hive) && hive == e->hive && env::stamp_file(e->key_path, key) &&
          key == e->key) {
        e->checked.store(now, std::memory_order_relaxed);
        return std::shared_ptr<const KeyMaterial>(e, &e->keys);
      }
    }
    env::hive::ChangeToken hive;
    std::shared_ptr<const Entry> fresh = nullptr;
    if (env::hive::change_token(hive))
      fresh = load_entry(hive_path, hive);
    else
      last_error::set("the settings hive " + hive_path +
                      " is missing or unreadable, so it names no key file (\"" +
                      std::string(kKeyFileValue) + "\")");
    {
      std::lock_guard<env::ForkSafeMutex> hold(g_mutex);
      g_entry = fresh;
    }
    return fresh != nullptr ? std::shared_ptr<const KeyMaterial>(fresh, &fresh->keys) : nullptr;
  } catch (...) {
    return nullptr;
  }
}

namespace testing {
long key_file_loads() noexcept { return g_loads.load(std::memory_order_relaxed); }
void set_recheck_interval(std::chrono::milliseconds interval) noexcept {
  g_recheck.store(interval.count() < 0 ? kRecheckInterval : interval.count() * 1'000'000LL,
                  std::memory_order_relaxed);
}
void forget_keys() noexcept {
  std::lock_guard<env::ForkSafeMutex> hold(g_mutex);
  g_entry.reset();
}
}  // namespace testing

}  // namespace qor::seal
