// Shared pieces of the qorcfg tool: its exit codes and how a command reports
// a failure (the status, and the reason the library left for the thread),
// how secrets are read (standard input or a prompt without echo, never the
// command line, into buffers that are wiped), JSON text, and the
// registration of each family of commands.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "cli/outcome.h"
#include "platform/console.h"

namespace qor::cli {

// State shared by all commands of one run.
struct Context {
  int exit_code = 0;      // set by the command that ran
  std::string_view only;  // the one top-level command to build ("" = all)
  // Tells the service manager that started the tool the state of a command
  // that serves ("READY=1"); set by the program that links the notifier.
  std::function<bool(const std::string&)> notify;
  // Whether the command `name` is to be built in this run.
  [[nodiscard]] bool wants(std::string_view name) const noexcept {
    return only.empty() || only == name;
  }
};

// For a failed status prints its report (failure_of) on standard error.
// Returns the exit code.
int report(Status status, std::string_view what = {}, int minus_one = kFailed);
// The same for the int result of an exported function.
int report(int result, std::string_view what = {}, int minus_one = kFailed);

// Why the settings hive could not be written just now: its trouble when it
// cannot be read (hive_trouble); for a new text in place whose directory
// could not be synced, that it is in place and only its durability failed;
// else "cannot write the settings hive FILE: the system's reason". `exit`
// receives kFile for a permission problem or a hive that cannot be read,
// kStore for anything else.
[[nodiscard]] std::string hive_write_failure(int& exit);

// Prints "qorcfg: MESSAGE" on standard error and returns `exit`.
int fail(int exit, std::string_view message);

// Reads one secret line: from standard input when it is not a terminal, else
// after `prompt` on the terminal with echo off. The line end is dropped.
// false when nothing could be read.
[[nodiscard]] bool read_secret(const char* prompt, env::console::Secret& out);

// Reads all of standard input, or the file at `path` ("-" means standard
// input). false (with the system's reason in `why`) when it cannot be read.
[[nodiscard]] bool read_input(const std::string& path, std::string& out, std::string& why);

// A new file in the system's temporary directory, readable and writable by
// its owner only, holding `text`; its path, or empty when none could be
// made (the system's reason is then the thread's).
[[nodiscard]] std::string private_copy(std::string_view text);

// A private temporary file (private_copy) removed when the scope ends.
class PrivateFile {
 public:
  explicit PrivateFile(std::string_view text) : path_(private_copy(text)) {}
  ~PrivateFile();
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;
  [[nodiscard]] const std::string& path() const noexcept { return path_; }  // empty: none made

 private:
  std::string path_;
};

// `s` as a JSON string literal. Valid UTF-8 passes as it is; every byte that
// is not part of valid UTF-8 becomes \u00XX, the character of that number
// (as Latin-1 reads the byte), so that the output is always valid JSON.
[[nodiscard]] std::string json(std::string_view s);

// Each family adds the commands `ctx` wants to the tool.
void add_store_commands(CLI::App& app, Context& ctx);
void add_seal_commands(CLI::App& app, Context& ctx);
void add_codec_commands(CLI::App& app, Context& ctx);
void add_install_commands(CLI::App& app, Context& ctx);
void add_hive_commands(CLI::App& app, Context& ctx);
// The cluster's commands (sync, publish), in the programs that run them.
void add_sync_commands(CLI::App& app, Context& ctx);

}  // namespace qor::cli
