// The error log: an optional text file of one record per failing step,
// switched on by the store values "CFG_CFG_DEBUG_LOG_ON" and "DebugLogPath".
// Records look like
//   03-05 14:07:09,00812:-,[Error],lockConfigFile error::1234, [QOR_config(88)]
// (month-day time, process id, message, optional ":" and detail, source name
// and line of the reporting site). The log stays open for the life of the
// process once opened.
#pragma once

#include <string>

namespace qor::log {

// Source names of the two modules that report into the log.
inline constexpr const char* kStore = "QOR_config";
inline constexpr const char* kL2 = "QOR_configL2";

// Writes one record if the log is open; does nothing otherwise.
void error(const char* source, int line, const char* message, const char* detail) noexcept;

// Where the log's settings come from: the store's value of `name` into `out`
// (read as a get into a 1024-byte buffer reads it); false when it cannot be
// read. The store gives its own reader, so the log needs no exported call.
using SettingReader = bool (*)(const char* name, std::string& out);

// Opens the log named `file_name` in the directory that "DebugLogPath" names
// when "CFG_CFG_DEBUG_LOG_ON" starts with "1", both read with `read`.
// "none" closes an open log. 0, or -1 when the log file cannot be opened.
[[nodiscard]] int open(const char* file_name, SettingReader read) noexcept;

// What every get and set does first: opens "CFG_error.log" unless a log is
// open or an attempt was made; a failed attempt is repeated next time.
void open_if_needed(SettingReader read) noexcept;
// Whether open_if_needed() would read the settings now (no log open, no
// attempt made).
[[nodiscard]] bool will_open() noexcept;

namespace testing {
// Closes the log and clears the attempted flag and the kept process id.
void reset() noexcept;
}  // namespace testing

}  // namespace qor::log

#define QOR_LOG(source, message, detail) ::qor::log::error((source), __LINE__, (message), (detail))
