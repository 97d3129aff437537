// The settings hive file as the tool alone uses it: listed whole in file
// order, values and keys removed, and why it cannot be read.
#include <exception>

#include "platform/hive_list.h"
#include "platform/posix/hive_file.h"

namespace qor::env::hive {

using regedit::Parsed;

// A missing or empty hive gives true with no entries; false means it could not be loaded, and out
// is then empty too.
bool list(std::vector<Entry>& out) try {
  out.clear();
  std::string text;
  Parsed p;
  switch (load(text, p)) {
    case Load::missing:
      return true;
    case Load::denied:
    case Load::unreadable:
    case Load::not_hive:
      return false;
    case Load::ok:
      break;
  }
  out = regedit::list(p);
  return true;
} catch (const std::exception&) {
  out.clear();
  return false;
}

// Loads and parses the whole file as list() does. An empty file gives missing rather than
// not_hive, since load() tests for emptiness before it parses.
Health health() try {
  std::string text;
  Parsed p;
  switch (load(text, p)) {
    case Load::ok:
      return Health::ok;
    case Load::missing:
      return Health::missing;
    case Load::denied:
      return Health::denied;
    case Load::unreadable:
      return Health::unreadable;
    case Load::not_hive:
      return Health::not_hive;
  }
  return Health::unreadable;
} catch (const std::exception&) {
  return Health::unreadable;
}

// The lookup and the rewrite both run inside edit_file(), under one exclusive lock. With create
// false a missing file is not made.
Removal remove(std::string_view key, std::string_view name) {
  switch (edit_file([&](std::string_view text,
                        std::string& out) { return regedit::remove(text, key, name, out); },
                    false)) {
    case regedit::Edit::changed:
      return Removal::removed;
    case regedit::Edit::unchanged:
      return Removal::absent;
    // Also the outcome when the new text is in place but not durable, so the entry may already be
    // gone; last_write_not_durable() tells this case apart.
    case regedit::Edit::refused:
      break;
  }
  return Removal::failed;
}

}  // namespace qor::env::hive
