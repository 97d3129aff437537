// Creation of a product's database tables. The product's command file
// "CreateTable.bat" is run from the current directory with the command line
// "CreateTable.bat SERVER DATABASE PRODUCT EXTRA": the four texts separated
// by single spaces, unquoted, an empty text for a null extra, so that the
// file's %1..%n (its argv on POSIX) are the words of that line. A text
// holding a character the command interpreter acts on is refused before
// anything runs: no caller text ever becomes a second command. When the
// file exits with 0 the caller receives the ODBC connection string of the
// new database.
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "DM_api.h"
#include "core/c_api.h"
#include "core/errlog.h"
#include "platform/env.h"

namespace qor::install {
namespace {

// Working limit of every caller string, of the command line and of the
// connection string, terminator included. Longer input is refused, never cut.
constexpr std::size_t kWorkBuffer = 4096;

constexpr std::string_view kCommandFile = "CreateTable.bat";
constexpr std::string_view kDefaultDriver = "SQL Server";

[[nodiscard]] bool fits(std::size_t length) noexcept { return length < kWorkBuffer; }

// A text the command line may carry: none of the characters the command
// interpreter acts on, inside quotes or outside them.
[[nodiscard]] bool cmd_safe(std::string_view text) noexcept {
  return text.find_first_of(std::string_view("\"%!^&|<>\r\n", 10)) == std::string_view::npos;
}

Status create_sql_table(const char* product, const char* extra, const char* server,
                        const char* database, const char* driver, char* connection,
                        int* connection_len) {
  if (product == nullptr || server == nullptr || database == nullptr || connection == nullptr ||
      connection_len == nullptr) {
    QOR_LOG(log::kL2, "Illegal parameters!", nullptr);
    return Code::illegal_parameters;
  }
  const std::string_view extra_text = extra != nullptr ? extra : "";
  const std::string_view driver_text = driver != nullptr ? driver : kDefaultDriver;
  const std::string_view args[] = {server, database, product, extra_text};

  // The command line, "CreateTable.bat" and the four texts with one blank
  // between each, must fit its buffer as well.
  std::string arguments;
  for (std::size_t i = 0; i < std::size(args); ++i) {
    if (!fits(args[i].size()) || !cmd_safe(args[i])) return Code::failed;
    if (i > 0) arguments += ' ';
    arguments.append(args[i]);
  }
  if (!fits(kCommandFile.size() + 1 + arguments.size())) return Code::failed;

  std::string conn = "SERVER=";
  conn.append(server).append(";DATABASE=").append(database).append(";DRIVER=").append(driver_text);
  if (!fits(conn.size())) return Code::failed;

  const auto exit_code = env::run_command_file(kCommandFile, arguments);
  if (!exit_code || *exit_code != 0) return Code::failed;

  if (*connection_len <= 0 || conn.size() > static_cast<std::size_t>(*connection_len - 1))
    return Code::failed;
  std::memcpy(connection, conn.c_str(), conn.size() + 1);
  *connection_len = static_cast<int>(conn.size());
  return Code::ok;
}

}  // namespace
}  // namespace qor::install

extern "C" QOR_API int DM_CreateSQLTable(const char* product, const char* extra, const char* server,
                                         const char* database, const char* driver, char* connection,
                                         int* connectionLen) {
  return qor::c_call(qor::Code::failed, [&] {
    return qor::install::create_sql_table(product, extra, server, database, driver, connection,
                                          connectionLen);
  });
}

// The Oracle variant exists as an entry point only.
extern "C" QOR_API int DM_CreateOracleTable(void) {
  return qor::c_call(qor::Code::failed, [] { return qor::Status(qor::Code::failed); });
}
