// qorcfg commands over the store itself: get, set, unset, apply, list,
// backup, restore, init and where. "-" stands for standard input or output
// where a command takes a file to read or write.
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "QOR_api.h"
#include "cli/common.h"
#include "core/last_error.h"
#include "platform/env.h"
#include "store/location.h"
#include "store/store.h"

namespace qor::cli {
namespace {

struct StoreArgs {
  std::string name, value, file, target;
  bool json = false;
};

const char* file_or_null(const std::string& file) { return file.empty() ? nullptr : file.c_str(); }

void add_file_option(CLI::App* cmd, StoreArgs& a) {
  cmd->add_option("--file", a.file, "Use this configuration file instead of the store")
      ->type_name("PATH");
}

// The name=value lines of an apply: blank lines and lines whose first
// character after leading spaces is "#" are skipped, as the store skips
// them. `lines` receives each entry's line number.
int parse_assignments(std::string_view text, std::vector<std::pair<std::string, std::string>>& out,
                      std::vector<std::size_t>& lines) {
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view rest = line.substr(std::min(line.find_first_not_of(' '), line.size()));
    if (rest.empty() || rest.front() == '#') continue;
    const std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos)
      return fail(kUsage, "apply: line " + std::to_string(number) + ": no \"=\" in \"" +
                              std::string(rest.substr(0, 64)) + "\"");
    out.emplace_back(std::string(rest.substr(0, eq)), std::string(rest.substr(eq + 1)));
    lines.push_back(number);
  }
  return kOk;
}

// The store file, as backup copies it, written to standard output.
int backup_to_stdout() {
  std::string dir;
  if (Status s = store::config_dir(dir); !s.is_ok()) return report(s, "backup");
  const std::string file = store::store_path_in(dir);
  std::string text;
  if (env::kind_of(file) != env::Kind::regular) {
    last_error::set(file + ": no such file");
    return report(Code::cfg_file, "backup");
  }
  if (env::read_file(file, text) != env::Err::ok) {
    last_error::set(file + ": cannot read the file: " + env::last_error_text());
    return report(Code::cfg_file, "backup");
  }
  std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
  return kOk;
}

// The directory of the settings hive's file, created when it is missing.
int ensure_hive_directory() {
  const std::string hive = env::hive::path();
  const std::size_t slash = hive.rfind('/');
  if (slash == std::string::npos || slash == 0) return kOk;
  const std::string dir = hive.substr(0, slash);
  if (env::kind_of(dir) == env::Kind::directory) return kOk;
  if (!store::make_dir(dir).is_ok())
    return fail(kFile, "init: the directory " + dir + " of the settings hive is missing and " +
                           "cannot be created: " + last_error::detail());
  std::cerr << "qorcfg: init: created " << dir << " for the settings hive\n";
  return kOk;
}

void add_init(CLI::App& app, Context& ctx, const std::shared_ptr<StoreArgs>& a) {
  auto* init = app.add_subcommand(
      "init",
      "Make DIR the configuration directory: write \"ConfigDir\", create DIR and an empty store");
  init->add_option("DIR", a->target, "Configuration directory (a relative one is made absolute)")
      ->required();
  init->callback([a, &ctx] {
    const std::string dir = env::console::absolute_path(a->target);
    const std::string file = store::store_path_in(dir);
    if (!env::is_absolute_path(dir) || file.empty()) {
      ctx.exit_code = fail(kUsage, "init: the directory must be a path of at most " +
                                       std::to_string(store::kPathBuffer - 1 - 8) + " characters");
      return;
    }
    if (int rc = ensure_hive_directory(); rc != kOk) {
      ctx.exit_code = rc;
    } else if (!env::hive::write_string(env::hive::kProductKey, "ConfigDir", dir)) {
      int exit = kStore;
      const std::string why = hive_write_failure(exit);
      ctx.exit_code = fail(exit, "init: cannot set \"ConfigDir\": " + why);
    } else if (!store::make_dir(dir).is_ok()) {
      ctx.exit_code = fail(kFile, "init: cannot create " + dir + ": " + last_error::detail());
    } else if (env::create_if_missing(file, env::Perm::standard) != env::Err::ok) {
      ctx.exit_code = fail(kFile, "init: cannot create " + file + ": " + env::last_error_text());
    } else {
      std::cout << file << "\n";
    }
  });
}

}  // namespace

void add_store_commands(CLI::App& app, Context& ctx) {
  auto a = std::make_shared<StoreArgs>();

  if (ctx.wants("get")) {
    auto* get = app.add_subcommand("get", "Print the value of NAME (exit 1 when there is none)");
    get->add_option("NAME", a->name, "Entry name")->required();
    add_file_option(get, *a);
    get->callback([a, &ctx] {
      char buf[1025] = {};
      unsigned short len = sizeof buf;
      int rc = a->file.empty() ? QOR_getCfgData(a->name.c_str(), buf, &len)
                               : QOR_getCfgDataEx(a->file.c_str(), a->name.c_str(), buf, &len);
      if (rc == 0) std::cout << buf << "\n";
      ctx.exit_code = report(rc, a->name);
    });
  }

  if (ctx.wants("set")) {
    auto* set = app.add_subcommand("set", "Set NAME to VALUE (adding the entry when missing)");
    set->add_option("NAME", a->name, "Entry name")->required();
    set->add_option("VALUE", a->value, "New value (may be empty)")->required();
    add_file_option(set, *a);
    set->callback([a, &ctx] {
      int rc = a->file.empty()
                   ? QOR_setCfgData(a->name.c_str(), a->value.c_str())
                   : QOR_setCfgDataEx(a->file.c_str(), a->name.c_str(), a->value.c_str());
      ctx.exit_code = report(rc, a->name);
    });
  }

  if (ctx.wants("unset")) {
    auto* unset = app.add_subcommand(
        "unset", "Remove the entry NAME, keeping every other line (exit 1 when there is none)");
    unset->add_option("NAME", a->name, "Entry name")->required();
    add_file_option(unset, *a);
    unset->callback([a, &ctx] {
      ctx.exit_code = report(store::remove(file_or_null(a->file), a->name.c_str()), a->name);
    });
  }

  if (ctx.wants("apply")) {
    auto* apply = app.add_subcommand(
        "apply",
        "Set every NAME=VALUE line of FILE (- for standard input) in one change: all or nothing");
    apply->add_option("FILE", a->target, "File of NAME=VALUE lines, or -")->required();
    add_file_option(apply, *a);
    apply->callback([a, &ctx] {
      std::string text, why;
      if (!read_input(a->target, text, why)) {
        ctx.exit_code = fail(kFile, "apply: " + why);
        return;
      }
      std::vector<std::pair<std::string, std::string>> entries;
      std::vector<std::size_t> lines;
      if (int rc = parse_assignments(text, entries, lines); rc != kOk) {
        ctx.exit_code = rc;
        return;
      }
      std::size_t refused = 0;
      const Status rc = store::set_many(file_or_null(a->file), entries, &refused);
      if (rc == Code::illegal_parameters && refused < lines.size()) {
        ctx.exit_code = fail(kUsage, "apply: line " + std::to_string(lines[refused]) + ": " +
                                         last_error::detail() + "; nothing was changed");
        return;
      }
      ctx.exit_code = report(rc, "apply");
    });
  }

  if (ctx.wants("list")) {
    auto* list = app.add_subcommand("list", "Print every entry in file order");
    add_file_option(list, *a);
    list->add_flag("--json", a->json, "Print a JSON array of {\"name\", \"value\"} objects");
    list->callback([a, &ctx] {
      std::vector<std::pair<std::string, std::string>> entries;
      const Status rc = store::list(file_or_null(a->file), entries);
      if (rc.is_ok() && a->json) {
        std::string out = "[";
        for (std::size_t i = 0; i < entries.size(); ++i) {
          out += i ? ",\n " : "\n ";
          out += "{\"name\": " + json(entries[i].first) +
                 ", \"value\": " + json(entries[i].second) + "}";
        }
        out += entries.empty() ? "]\n" : "\n]\n";
        std::cout << out;
      } else if (rc.is_ok()) {
        for (const auto& [n, v] : entries) std::cout << n << "=" << v << "\n";
      }
      ctx.exit_code = report(rc, "list");
    });
  }

  if (ctx.wants("backup")) {
    auto* backup =
        app.add_subcommand("backup", "Copy the store file to TARGET (- for standard output)");
    backup->add_option("TARGET", a->target, "File to write, or -")->required();
    backup->callback([a, &ctx] {
      ctx.exit_code = a->target == "-" ? backup_to_stdout()
                                       : report(QOR_backupCfgStorage(a->target.c_str()), "backup");
    });
  }

  if (ctx.wants("restore")) {
    auto* restore = app.add_subcommand(
        "restore",
        "Replace the store file with SOURCE (- for standard input); a source that does not load "
        "as a store is refused");
    restore->add_option("SOURCE", a->target, "File to copy from, or -")->required();
    restore->callback([a, &ctx] {
      if (a->target != "-") {
        ctx.exit_code = report(QOR_restoreCfgStorage(a->target.c_str()), "restore");
        return;
      }
      std::string text, why;
      if (!read_input("-", text, why)) {
        ctx.exit_code = fail(kFile, "restore: " + why);
        return;
      }
      ctx.exit_code = report(store::restore_text(text, "standard input"), "restore");
    });
  }

  if (ctx.wants("init")) add_init(app, ctx, a);

  if (ctx.wants("where")) {
    auto* where =
        app.add_subcommand("where", "Show the settings hive, the directory and the store path");
    where->callback([&ctx] {
      std::cout << "hive:      " << env::hive::path() << "\n";
      std::string dir;
      const Status rc = store::config_dir(dir);
      if (!rc.is_ok()) {
        std::cout << "directory: (not configured)\n";
        ctx.exit_code = report(rc, "where");
        return;
      }
      std::string file = store::store_path_in(dir);
      std::cout << "directory: " << dir << "\n";
      std::cout << "store:     " << file
                << (env::kind_of(file) == env::Kind::regular ? "" : " (missing)") << "\n";
    });
  }
}

}  // namespace qor::cli
