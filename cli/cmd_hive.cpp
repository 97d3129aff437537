// qorcfg commands over the settings hive, so that nobody has to edit the
// hive file by hand to set up a machine: hive get, hive set, hive unset and
// hive list. KEY is a key path below HKEY_LOCAL_MACHINE, written with or
// without "HKEY_LOCAL_MACHINE\" or "HKLM\" in front; "QOR" is short for the
// product key SOFTWARE\VantorSoft\QOR. A key of another hive
// (HKEY_CURRENT_USER\..., HKCU\...) is refused: the settings hive holds the
// local machine's keys only.
#include <charconv>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/common.h"
#include "platform/ascii.h"
#include "platform/env.h"
#include "platform/hive_list.h"
#include "platform/hive_text.h"

namespace qor::cli {
namespace {

namespace hive = env::hive;

constexpr std::string_view kRoot = "HKEY_LOCAL_MACHINE\\";

struct HiveArgs {
  std::string key, name, text;
  bool dword = false;
  bool json = false;
};

using ascii::iequal;

// The key path the hive takes: "QOR" names the product key, and a leading
// "HKEY_LOCAL_MACHINE\" as regedit shows it, or "HKLM\" as reg.exe takes
// it, is dropped. Empty, with `why` set, for a key of another hive.
std::string key_path(std::string_view key, std::string& why) {
  if (iequal(key, "QOR")) return std::string(hive::kProductKey);
  const std::string_view first = key.substr(0, key.find('\\'));
  for (std::string_view root : {std::string_view("HKEY_LOCAL_MACHINE"), std::string_view("HKLM")})
    if (iequal(first, root)) return std::string(key.substr(std::min(key.size(), root.size() + 1)));
  static constexpr std::string_view kOthers[] = {"HKCU", "HKCR", "HKU", "HKCC"};
  bool other = first.size() > 5 && iequal(first.substr(0, 5), "HKEY_");
  for (std::string_view o : kOthers) other = other || iequal(first, o);
  if (other)
    why = "\"" + std::string(key) + "\" is a key of " + std::string(first) +
          "; the settings hive holds HKEY_LOCAL_MACHINE only (write KEY as SOFTWARE\\..., "
          "HKLM\\SOFTWARE\\... or HKEY_LOCAL_MACHINE\\SOFTWARE\\...)";
  return other ? std::string() : std::string(key);
}

std::string shown(std::string_view key) { return std::string(kRoot) + std::string(key); }

// A decimal number, or a hexadecimal one after "0x", that fits 32 bits.
bool parse_number(std::string_view s, std::uint32_t& out) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  if (s.empty() || s.front() == '+' || s.front() == '-') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && end == s.data() + s.size();
}

bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// The key path of the argument `key` and whether it and `name` can name a
// value (an empty `name` names the key itself where `name_optional`); `why`
// says what is wrong when they cannot.
bool usable(std::string_view key, std::string_view name, std::string& path, std::string& why,
            bool name_optional = false) {
  path = key_path(key, why);
  if (!why.empty()) return false;
  if (!regedit::valid_key_path(regedit::normalize_key(path)))
    why = "KEY must be a key path below HKEY_LOCAL_MACHINE such as SOFTWARE\\VantorSoft\\QOR";
  else if (name.empty() && !name_optional)
    why = "VALUE must name a value";
  else if (has_line_break(path) || has_line_break(name))
    why = "key paths and names cannot hold a line break";
  return why.empty();
}

int fail_hive(int exit, std::string_view command, std::string_view sentence) {
  std::cerr << "qorcfg: hive " << command << ": " << sentence << "\n";
  return exit;
}

// Why the hive cannot be written, with its exit code.
int fail_unwritable(std::string_view command) {
  int exit = kStore;
  const std::string why = hive_write_failure(exit);
  return fail_hive(exit, command, why);
}

// The hive's trouble when it cannot be read, with its exit code.
int fail_unreadable(std::string_view command) {
  int exit = kFile;
  std::string why = hive_trouble(exit);
  if (why.empty()) why = "cannot read the settings hive " + hive::path();
  return fail_hive(exit, command, why);
}

}  // namespace

void add_hive_commands(CLI::App& app, Context& ctx) {
  if (!ctx.wants("hive")) return;
  auto a = std::make_shared<HiveArgs>();
  auto* cmd = app.add_subcommand(
      "hive",
      "Read and change the settings hive (stands in for HKEY_LOCAL_MACHINE); the file is "
      "--registry, else $QOR_REGISTRY, else /etc/qor/registry.reg");
  cmd->require_subcommand(1);
  const char* key_help =
      "Key path below HKEY_LOCAL_MACHINE, e.g. 'SOFTWARE\\VantorSoft\\QOR' (also written "
      "'HKLM\\SOFTWARE\\...' or 'HKEY_LOCAL_MACHINE\\SOFTWARE\\...'); 'QOR' is short for that "
      "product key";

  auto* get = cmd->add_subcommand("get", "Print a value: a string as it is, a dword in decimal");
  get->add_option("KEY", a->key, key_help)->required();
  get->add_option("VALUE", a->name, "Value name")->required();
  get->callback([a, &ctx] {
    std::string key, why;
    if (!usable(a->key, a->name, key, why)) {
      ctx.exit_code = fail_hive(kUsage, "get", why);
      return;
    }
    std::string text;
    std::uint32_t number = 0;
    if (hive::read_string(key, a->name, text)) {
      std::cout << text << "\n";
    } else if (hive::read_dword(key, a->name, number)) {
      std::cout << number << "\n";
    } else if (const hive::Health h = hive::health();
               h != hive::Health::ok && h != hive::Health::missing) {
      ctx.exit_code = fail_unreadable("get");
    } else if (!hive::key_exists(key)) {
      ctx.exit_code =
          fail_hive(kAbsent, "get", "there is no key " + shown(key) + " in " + hive::path());
    } else {
      ctx.exit_code = fail_hive(kAbsent, "get",
                                "there is no string or dword value \"" + a->name + "\" under " +
                                    shown(key) + " in " + hive::path());
    }
  });

  auto* set = cmd->add_subcommand(
      "set", "Set a string value (with --dword a number), creating the key and the file if needed");
  set->add_option("KEY", a->key, key_help)->required();
  set->add_option("VALUE", a->name, "Value name")->required();
  set->add_option("TEXT", a->text, "The text (with --dword: a number, decimal or 0x hexadecimal)")
      ->required();
  set->add_flag("--dword", a->dword, "Store TEXT as a 32-bit number (a dword value)");
  set->callback([a, &ctx] {
    std::string key, why;
    if (!usable(a->key, a->name, key, why)) {
      ctx.exit_code = fail_hive(kUsage, "set", why);
      return;
    }
    std::uint32_t number = 0;
    if (a->dword && !parse_number(a->text, number)) {
      ctx.exit_code = fail_hive(
          kUsage, "set",
          "\"" + a->text + "\" is not a 32-bit number (decimal, or hexadecimal after 0x)");
      return;
    }
    if (!a->dword && has_line_break(a->text)) {
      ctx.exit_code = fail_hive(kUsage, "set", "a string value cannot hold a line break");
      return;
    }
    const bool ok = a->dword ? hive::write_dword(key, a->name, number)
                             : hive::write_string(key, a->name, a->text);
    if (!ok) ctx.exit_code = fail_unwritable("set");
  });

  auto* unset = cmd->add_subcommand(
      "unset", "Remove the value VALUE of KEY or, without VALUE, KEY with every key below it");
  unset->add_option("KEY", a->key, key_help)->required();
  unset->add_option("VALUE", a->name, "Value name (none: the whole key)");
  unset->callback([a, &ctx] {
    std::string key, why;
    if (!usable(a->key, a->name, key, why, true)) {
      ctx.exit_code = fail_hive(kUsage, "unset", why);
      return;
    }
    switch (hive::remove(key, a->name)) {
      case hive::Removal::removed:
        return;
      case hive::Removal::absent:
        ctx.exit_code =
            fail_hive(kAbsent, "unset",
                      a->name.empty() ? "there is no key " + shown(key) + " in " + hive::path()
                                      : "there is no value \"" + a->name + "\" under " +
                                            shown(key) + " in " + hive::path());
        return;
      case hive::Removal::failed:
        ctx.exit_code = fail_unwritable("unset");
        return;
    }
  });

  auto* list = cmd->add_subcommand(
      "list",
      "Print every value, one a line: key, name and value separated by tabs (a dword as "
      "dword:XXXXXXXX)");
  list->add_flag("--json", a->json,
                 "Print a JSON array of {\"key\", \"name\", \"type\", \"value\"} objects (a "
                 "dword's value as a number)");
  list->callback([a, &ctx] {
    std::vector<hive::Entry> all;
    if (!hive::list(all)) {
      ctx.exit_code = fail_unreadable("list");
      return;
    }
    if (!a->json) {
      for (const auto& e : all) std::cout << e.key << '\t' << e.name << '\t' << e.text << '\n';
      return;
    }
    std::string out = "[";
    for (std::size_t i = 0; i < all.size(); ++i) {
      const hive::Entry& e = all[i];
      out += (i ? ",\n " : "\n ") + std::string("{\"key\": ") + json(e.key) +
             ", \"name\": " + json(e.name) + ", \"type\": " +
             (e.is_dword ? "\"dword\", \"value\": " + std::to_string(e.number)
                         : "\"string\", \"value\": " + json(e.text)) +
             "}";
    }
    std::cout << out << (all.empty() ? "]\n" : "\n]\n");
  });
}

}  // namespace qor::cli
