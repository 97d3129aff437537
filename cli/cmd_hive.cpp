// qorcfg commands over the settings hive, so that nobody has to edit the
// hive file by hand to set up a machine: hive get, hive set and hive list.
// KEY is a key path below HKEY_LOCAL_MACHINE; "QOR" is short for the product
// key SOFTWARE\VantorSoft\QOR.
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
// "HKEY_LOCAL_MACHINE\" as regedit shows it is dropped.
std::string key_path(std::string_view key) {
  if (iequal(key, "QOR")) return std::string(hive::kProductKey);
  if (key.size() > kRoot.size() && iequal(key.substr(0, kRoot.size()), kRoot))
    key.remove_prefix(kRoot.size());
  return std::string(key);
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

// Why KEY or VALUE cannot name a value, or empty when they can.
std::string bad_names(std::string_view key, std::string_view name) {
  if (!regedit::valid_key_path(regedit::normalize_key(key)))
    return "KEY must be a key path below HKEY_LOCAL_MACHINE such as SOFTWARE\\VantorSoft\\QOR";
  if (name.empty()) return "VALUE must name a value";
  if (has_line_break(key) || has_line_break(name))
    return "key paths and names cannot hold a line break";
  return {};
}

int fail_hive(int exit, std::string_view command, std::string_view sentence) {
  std::cerr << "qorcfg: hive " << command << ": " << sentence << "\n";
  return exit;
}

std::string unreadable() {
  return "cannot read the settings hive " + hive::path() +
         " (no permission, or not a REGEDIT4 file)";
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
      "Key path below HKEY_LOCAL_MACHINE, e.g. 'SOFTWARE\\VantorSoft\\QOR'; 'QOR' is short for "
      "that "
      "product key";

  auto* get = cmd->add_subcommand("get", "Print a value: a string as it is, a dword in decimal");
  get->add_option("KEY", a->key, key_help)->required();
  get->add_option("VALUE", a->name, "Value name")->required();
  get->callback([a, &ctx] {
    const std::string key = key_path(a->key);
    if (std::string why = bad_names(key, a->name); !why.empty()) {
      ctx.exit_code = fail_hive(kUsage, "get", why);
      return;
    }
    std::string text;
    std::uint32_t number = 0;
    if (hive::read_string(key, a->name, text)) {
      std::cout << text << "\n";
    } else if (hive::read_dword(key, a->name, number)) {
      std::cout << number << "\n";
    } else if (std::vector<hive::Entry> all; !hive::list(all)) {
      ctx.exit_code = fail_hive(kFile, "get", unreadable());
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
    const std::string key = key_path(a->key);
    if (std::string why = bad_names(key, a->name); !why.empty()) {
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
    if (!ok)
      ctx.exit_code = fail_hive(kStore, "set",
                                "cannot write the settings hive " + hive::path() +
                                    " (its directory must exist and be writable, and the file "
                                    "must be a REGEDIT4 file)");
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
      ctx.exit_code = fail_hive(kFile, "list", unreadable());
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
