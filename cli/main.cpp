// qorcfg: the command-line tool over the whole library. Each family of
// commands lives in its own file; this one finds the command being run,
// builds only that one (the whole tree only for the overall help), parses,
// runs it, and turns every outcome into one of the tool's exit codes. The
// cluster's commands run here (QORCFG_WITH_SYNC) or, in the statically
// linked tool, in the sync program it hands them to (QORCFG_SYNC_PROGRAM),
// as it hands `serve` where the service manager is told through libsystemd
// (QORCFG_SERVE_ELSEWHERE).
#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/common.h"
#include "core/last_error.h"
#include "platform/service_manager.h"
#if defined(QORCFG_SYNC_PROGRAM)
#include "cli/sync_handoff.h"
#include "cli/sync_options.h"
#endif

namespace {

using qor::cli::Context;

#ifndef QORCFG_VERSION
#define QORCFG_VERSION "0"
#endif

// The help's footer: the exit-code table and the environment.
std::string footer() {
  std::string out = "Exit codes:\n";
  for (const qor::cli::ExitRow& row : qor::cli::exit_table())
    out += "  " + std::to_string(row.code) + "  " + row.meaning + "\n";
  out += "\nEnvironment: QOR_REGISTRY names the settings hive (default /etc/qor/registry.reg).\n";
  return out;
}

// The tokens before the command: the global options.
struct Scan {
  std::string_view command;    // the first word that is not an option, or empty
  std::string_view sub;        // the word after it, or empty
  bool help_first = false;     // a help flag comes before the command
  bool anything_else = false;  // some other option comes first
  std::string_view unknown;    // the first option before the command that is not a global one
};

Scan scan(int argc, char** argv) {
  Scan s;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--registry") {
      ++i;
    } else if (a.substr(0, 11) == "--registry=") {
    } else if (a == "-h" || a == "--help" || a == "--help-all") {
      s.help_first = true;
    } else if (!a.empty() && a.front() == '-') {
      s.anything_else = true;
      if (a != "--version" && s.unknown.empty()) s.unknown = a;
    } else {
      s.command = a;
      if (i + 1 < argc) s.sub = argv[i + 1];
      break;
    }
  }
  return s;
}

// The command `name` of `app`, or nullptr.
CLI::App* find_command(CLI::App& app, std::string_view name) {
  for (CLI::App* a : app.get_subcommands(std::function<bool(CLI::App*)>{}))
    if (a->check_name(std::string(name))) return a;
  return nullptr;
}

bool has_commands(CLI::App& app) {
  return !app.get_subcommands(std::function<bool(CLI::App*)>{}).empty();
}

int usage(std::string_view message) {
  std::cerr << "qorcfg: " << message << "\nRun 'qorcfg --help' for the commands.\n";
  return qor::cli::kUsage;
}

// Whatever the command printed must have reached standard output.
int finish(int code) {
  std::cout.flush();
  if (!std::cout || std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    const int e = errno;
    std::cerr << "qorcfg: cannot write the output: " << std::strerror(e) << "\n";
    return code == 0 ? qor::cli::kFile : code;
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  const Scan s = scan(argc, argv);
  CLI::App app{"qorcfg - read and change the shared QOR configuration store", "qorcfg"};
  app.require_subcommand(1);
  app.footer(footer());
  app.set_help_all_flag("--help-all", "Show help for every command");
  app.set_version_flag("--version",
                       "qorcfg " QORCFG_VERSION "\nQORCfgApi " QORCFG_VERSION " (built in)",
                       "Show the versions of the tool and of the library");
  app.add_option_function<std::string>(
         "--registry",
         [](const std::string& file) {
           if (file == "-")
             throw CLI::ValidationError("--registry",
                                        "- is not taken: the settings hive is a file that is read "
                                        "and changed in place");
           qor::env::console::set_environment("QOR_REGISTRY", file);
         },
         "Settings hive file to use (overrides QOR_REGISTRY)")
      ->type_name("FILE");

  Context ctx;
  ctx.notify = qor::env::service::notify;
  if (!s.help_first) ctx.only = s.command;
  qor::cli::add_store_commands(app, ctx);
  qor::cli::add_seal_commands(app, ctx);
  qor::cli::add_codec_commands(app, ctx);
  qor::cli::add_install_commands(app, ctx);
  qor::cli::add_hive_commands(app, ctx);
#if defined(QORCFG_SYNC_PROGRAM)
  // The cluster's commands, their help and their usage errors are the sync
  // program's; they are only listed here.
  if (ctx.only == "sync" || ctx.only == "publish") return qor::cli::hand_over_to_sync(argv);
#if defined(QORCFG_SERVE_ELSEWHERE)
  // The service tells the service manager its state, which needs the
  // dynamically linked program.
  if (ctx.only == "serve") return qor::cli::hand_over_to_sync(argv);
#endif
  if (ctx.only.empty()) {
    app.add_subcommand("sync", qor::cli::kSyncSummary);
    app.add_subcommand("publish", qor::cli::kPublishSummary);
  }
#elif defined(QORCFG_WITH_SYNC)
  qor::cli::add_sync_commands(app, ctx);
#endif

  if (!s.help_first && !s.unknown.empty())
    return usage("unknown option '" + std::string(s.unknown) + "'");
  CLI::App* chosen = nullptr;
  if (!ctx.only.empty()) {
    chosen = find_command(app, ctx.only);
    if (chosen == nullptr) return usage("unknown command '" + std::string(ctx.only) + "'");
  } else if (!s.help_first && !s.anything_else) {
    return usage("no command given");
  }
  // A family (addr, hive, ...) names its own commands.
  if (chosen != nullptr && has_commands(*chosen)) {
    const std::string family(s.command);
    if (s.sub.empty() || (s.sub.front() == '-' && s.sub != "-h" && s.sub != "--help")) {
      std::string names;
      for (CLI::App* c : chosen->get_subcommands(std::function<bool(CLI::App*)>{}))
        names += " " + c->get_name();
      return usage("'" + family + "' needs one of its commands:" + names);
    }
    if (s.sub.front() != '-' && find_command(*chosen, s.sub) == nullptr)
      return usage("unknown command '" + family + " " + std::string(s.sub) + "'");
  }

  qor::last_error::clear();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return finish(app.exit(e));
  } catch (const CLI::CallForAllHelp& e) {
    return finish(app.exit(e));
  } catch (const CLI::CallForVersion& e) {
    return finish(app.exit(e));
  } catch (const CLI::ParseError& e) {
    return usage(e.what());
  }
  return finish(ctx.exit_code);
}
