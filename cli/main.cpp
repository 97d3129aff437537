// qorcfg: the command-line tool over the whole library. Each family of
// commands lives in its own file; this one parses the global options and runs
// the chosen command.
#include <cstdlib>
#include <string>

#include "cli/common.h"

int main(int argc, char** argv) {
  CLI::App app{"qorcfg - read and change the shared QOR configuration store"};
  app.require_subcommand(1);
  app.set_help_all_flag("--help-all", "Show help for every command");
  app.add_option_function<std::string>(
         "--registry", [](const std::string& file) { ::setenv("QOR_REGISTRY", file.c_str(), 1); },
         "Settings hive file to use (overrides QOR_REGISTRY)")
      ->type_name("FILE");

  qor::cli::Context ctx;
  qor::cli::add_store_commands(app, ctx);
  qor::cli::add_seal_commands(app, ctx);
  qor::cli::add_codec_commands(app, ctx);
  qor::cli::add_install_commands(app, ctx);
  qor::cli::add_hive_commands(app, ctx);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  return ctx.exit_code;
}
