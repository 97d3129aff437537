// Shared pieces of the qorcfg tool: how a command reports a status, how
// secrets are read (standard input or a prompt without echo, never the
// command line), and the registration of each family of commands.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <string_view>

namespace qor::cli {

// State shared by all commands of one run.
struct Context {
  int exit_code = 0;  // set by the command that ran
};

// For a non-zero code prints "qorcfg: NAME (code): sentence" (and `what`
// first when given) on stderr; returns the process exit code (0 or 1).
int report(int code, std::string_view what = {});

// Reads one secret line: from standard input when it is not a terminal, else
// after `prompt` on the terminal with echo off. The line end is dropped.
// false when nothing could be read.
[[nodiscard]] bool read_secret(const char* prompt, std::string& out);

// Each family adds its commands to the tool.
void add_store_commands(CLI::App& app, Context& ctx);
void add_seal_commands(CLI::App& app, Context& ctx);
void add_codec_commands(CLI::App& app, Context& ctx);
void add_install_commands(CLI::App& app, Context& ctx);
void add_hive_commands(CLI::App& app, Context& ctx);

}  // namespace qor::cli
