// Creation of a product's database tables. The product's command file
// "CreateTable.bat" is run from the current directory with the server, the
// database, the product and the extra text as four separate arguments (no
// shell ever parses them); when it exits with 0 the caller receives the ODBC
// connection string of the new database.
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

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

  // The command line the command file sees, "CreateTable.bat" and the four
  // arguments with one blank between each, must fit its buffer as well.
  std::size_t command_line = kCommandFile.size();
  for (std::string_view a : args) {
    if (!fits(a.size())) return Code::failed;
    command_line += 1 + a.size();
  }
  if (!fits(command_line)) return Code::failed;

  std::string conn = "SERVER=";
  conn.append(server).append(";DATABASE=").append(database).append(";DRIVER=").append(driver_text);
  if (!fits(conn.size())) return Code::failed;

  const std::vector<std::string> argv(std::begin(args), std::end(args));
  const auto exit_code = env::run_command_file(kCommandFile, argv);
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
