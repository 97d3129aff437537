// qorcfg commands over the store itself: get, set, list, backup, restore,
// init and where.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "QOR_api.h"
#include "cli/common.h"
#include "platform/env.h"
#include "store/location.h"
#include "store/store.h"

namespace qor::cli {
namespace {

// Writes `s` as a JSON string literal.
void json_string(std::ostream& os, const std::string& s) {
  os << '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        os << "\\\"";
        break;
      case '\\':
        os << "\\\\";
        break;
      case '\n':
        os << "\\n";
        break;
      case '\r':
        os << "\\r";
        break;
      case '\t':
        os << "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          os << buf;
        } else {
          os << static_cast<char>(c);
        }
    }
  }
  os << '"';
}

struct StoreArgs {
  std::string name, value, file, target;
  bool json = false;
};

}  // namespace

void add_store_commands(CLI::App& app, Context& ctx) {
  auto a = std::make_shared<StoreArgs>();

  auto* get = app.add_subcommand("get", "Print the value of NAME");
  get->add_option("NAME", a->name, "Entry name")->required();
  get->add_option("--file", a->file, "Use this configuration file instead of the store")
      ->type_name("PATH");
  get->callback([a, &ctx] {
    char buf[1025] = {};
    unsigned short len = sizeof buf;
    int rc = a->file.empty() ? QOR_getCfgData(a->name.c_str(), buf, &len)
                             : QOR_getCfgDataEx(a->file.c_str(), a->name.c_str(), buf, &len);
    if (rc == 0) std::cout << buf << "\n";
    ctx.exit_code = report(rc, a->name);
  });

  auto* set = app.add_subcommand("set", "Set NAME to VALUE (adding the entry when missing)");
  set->add_option("NAME", a->name, "Entry name")->required();
  set->add_option("VALUE", a->value, "New value (may be empty)")->required();
  set->add_option("--file", a->file, "Use this configuration file instead of the store")
      ->type_name("PATH");
  set->callback([a, &ctx] {
    int rc = a->file.empty() ? QOR_setCfgData(a->name.c_str(), a->value.c_str())
                             : QOR_setCfgDataEx(a->file.c_str(), a->name.c_str(), a->value.c_str());
    ctx.exit_code = report(rc, a->name);
  });

  auto* list = app.add_subcommand("list", "Print every entry in file order");
  list->add_option("--file", a->file, "Use this configuration file instead of the store")
      ->type_name("PATH");
  list->add_flag("--json", a->json, "Print a JSON array of {\"name\", \"value\"} objects");
  list->callback([a, &ctx] {
    std::vector<std::pair<std::string, std::string>> entries;
    int rc = store::list(a->file.empty() ? nullptr : a->file.c_str(), entries);
    if (rc == 0 && a->json) {
      std::cout << "[";
      for (std::size_t i = 0; i < entries.size(); ++i) {
        std::cout << (i ? ",\n " : "\n ") << "{\"name\": ";
        json_string(std::cout, entries[i].first);
        std::cout << ", \"value\": ";
        json_string(std::cout, entries[i].second);
        std::cout << "}";
      }
      std::cout << (entries.empty() ? "]\n" : "\n]\n");
    } else if (rc == 0) {
      for (const auto& [n, v] : entries) std::cout << n << "=" << v << "\n";
    }
    ctx.exit_code = report(rc);
  });

  auto* backup = app.add_subcommand("backup", "Copy the store file to TARGET");
  backup->add_option("TARGET", a->target, "File to write")->required();
  backup->callback([a, &ctx] { ctx.exit_code = report(QOR_backupCfgStorage(a->target.c_str())); });

  auto* restore = app.add_subcommand("restore", "Replace the store file with SOURCE");
  restore->add_option("SOURCE", a->target, "File to copy from")->required();
  restore->callback(
      [a, &ctx] { ctx.exit_code = report(QOR_restoreCfgStorage(a->target.c_str())); });

  auto* init = app.add_subcommand(
      "init",
      "Make DIR the configuration directory: write \"ConfigDir\", create DIR and an empty store");
  init->add_option("DIR", a->target, "Configuration directory (absolute)")->required();
  init->callback([a, &ctx] {
    const std::string& dir = a->target;
    std::string file = store::store_path_in(dir);
    if (!env::is_absolute_path(dir) || file.empty()) {
      std::cerr << "qorcfg: init: the directory must be an absolute path of at most "
                << store::kPathBuffer - 1 - 8 << " characters\n";
      ctx.exit_code = 1;
    } else if (!env::hive::write_string(env::hive::kProductKey, "ConfigDir", dir)) {
      std::cerr << "qorcfg: init: cannot write \"ConfigDir\" into the settings hive "
                << env::hive::path() << "\n";
      ctx.exit_code = 1;
    } else if (store::make_dir(dir) != 0 ||
               env::create_if_missing(file, env::Perm::standard) != env::Err::ok) {
      std::cerr << "qorcfg: init: cannot create " << file << "\n";
      ctx.exit_code = 1;
    } else {
      std::cout << file << "\n";
    }
  });

  auto* where =
      app.add_subcommand("where", "Show the settings hive, the directory and the store path");
  where->callback([&ctx] {
    std::cout << "hive:      " << env::hive::path() << "\n";
    std::string dir;
    int rc = store::config_dir(dir);
    if (rc != 0) {
      std::cout << "directory: (not configured)\n";
      ctx.exit_code = report(rc);
      return;
    }
    std::string file = store::store_path_in(dir);
    std::cout << "directory: " << dir << "\n";
    std::cout << "store:     " << file
              << (env::kind_of(file) == env::Kind::regular ? "" : " (missing)") << "\n";
  });
}

}  // namespace qor::cli
