// The installer's silent response file and the install status that the
// infrastructure's setup leaves in the settings hive. The response file is
// written exactly as the Windows profile writer writes a new file: section
// headers and Key=Value entries in the order written, every line ending in
// CR LF, no blank lines.
#include <climits>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "QOR_api.h"
#include "core/c_api.h"
#include "core/last_error.h"
#include "core/replace_status.h"
#include "install/response.h"
#include "platform/ascii.h"
#include "platform/env.h"

namespace qor::install {
namespace {

struct Entry {
  std::string_view section;
  std::string_view key;
  std::string_view value;
};

constexpr Entry kResponseEntries[] = {
    {"InstallShield Silent", "Version", "v5.00.000"},
    {"InstallShield Silent", "File", "Response File"},
    {"File Transfer", "OverwriteReadOnly", "NoToAll"},
    {"DlgOrder", "Dlg0", "SetupType-0"},
    {"DlgOrder", "Count", "1"},
    {"SetupType-0", "Result", "302"},
    {"Application", "Name", "VantorSoft Infrastructure"},
    {"Application", "Version", "1.000"},
    {"Application", "Company", "Vantor"},
    {"Application", "Lang", "0009"},
};

constexpr std::string_view kInstallStatus = "InstallStatus";

// The registry value is read into a buffer of this size, terminator included;
// a longer value cannot be read.
constexpr std::size_t kStatusBuffer = 1024;

Status create_response_file(const char* file_name) {
  if (file_name == nullptr || *file_name == '\0') return Code::illegal_parameters;
  const std::string path = file_name;
  // No entry of an earlier file may survive: the atomic replace writes a new
  // file whole, and an old regular file stays as it was when the new one
  // cannot be written. Anything else there (a symbolic link of the caller's
  // own included, whose target is not the response file's to replace) is
  // removed first, so that the new file takes its place. A link of another
  // user's is neither followed nor removed: the call fails and it stays.
  if (env::foreign_link(path)) {
    last_error::set_for(path, "not replaced", true);
    return Code::response_file;
  }
  std::error_code ec;
  const auto there = std::filesystem::symlink_status(path, ec).type();
  if (!ec && there != std::filesystem::file_type::not_found &&
      there != std::filesystem::file_type::regular)
    (void)env::remove_file(path);
  // Only a durable file counts as written (see replace_file()).
  return replace_status(env::replace_file(path, response_text()),
                        {Code::response_file, Code::response_file, Code::response_file});
}

Result install_result() {
  std::string text;
  if (!env::hive::read_string(env::hive::kProductKey, kInstallStatus, text))
    return Result::number(0);
  if (text.size() >= kStatusBuffer) return Result::number(0);
  return Result::number(decimal_prefix(text));
}

Status reset_install_result() {
  // The key is opened, never created: without it the setup never ran here.
  if (!env::hive::key_exists(env::hive::kProductKey)) return Code::set_failed;
  return env::hive::write_string(env::hive::kProductKey, kInstallStatus, "0") ? Code::ok
                                                                              : Code::set_failed;
}

}  // namespace

std::string response_text() {
  // Entries of one section stay together under its header, in the order
  // written, and sections appear in the order first written.
  struct Section {
    std::string_view name;
    std::string lines;
  };
  std::vector<Section> sections;
  for (const Entry& e : kResponseEntries) {
    auto it = sections.begin();
    while (it != sections.end() && it->name != e.section) ++it;
    if (it == sections.end()) it = sections.insert(it, Section{e.section, {}});
    it->lines.append(e.key).append("=").append(e.value).append("\r\n");
  }
  std::string text;
  for (const Section& s : sections) text.append("[").append(s.name).append("]\r\n").append(s.lines);
  return text;
}

int decimal_prefix(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size() && ascii::is_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long n = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    n = n * 10 + (text[i] - '0');
    if (n > static_cast<long long>(INT_MAX) + 1) break;  // saturates below
  }
  if (negative) n = -n;
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<int>(n);
}

}  // namespace qor::install

extern "C" QOR_API int QOR_CreateResponseFile(const char* fileName) {
  return qor::c_call(qor::Code::response_file,
                     [&] { return qor::install::create_response_file(fileName); });
}

extern "C" QOR_API int QOR_GetInstallResult(void) {
  return qor::c_call(qor::Code::ok, [] { return qor::install::install_result(); });
}

extern "C" QOR_API int QOR_ResetInstallResult(void) {
  return qor::c_call(qor::Code::set_failed, [] { return qor::install::reset_install_result(); });
}
