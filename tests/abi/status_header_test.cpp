// The public header's status macros against the library's table of codes
// (core/status.def): every QOR_ERR_* macro of QOR_status.h is a row of the
// table with the same value and is known by that name, and every row named
// QOR_ERR_* is a macro of the header; the README's table of status codes
// lists the same codes with the same names. The files are read as text, since
// a program cannot list the macros it was compiled with.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>

#include "QOR_status.h"
#include "core/status.h"

namespace qor {
namespace {

// name -> value of every "#define QOR_ERR_..." line of the public header.
std::map<std::string, int> header_macros() {
  std::ifstream in(QOR_STATUS_HEADER);
  EXPECT_TRUE(in) << "cannot read " << QOR_STATUS_HEADER;
  const std::regex define(R"(^#define (QOR_ERR_[A-Z_]+) \((-[0-9]+)\)\s*$)");
  std::map<std::string, int> macros;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("#define QOR_ERR_")) continue;
    std::smatch m;
    if (!std::regex_match(line, m, define)) {
      ADD_FAILURE() << "a status macro not of the form \"#define QOR_ERR_NAME (-N)\": " << line;
      continue;
    }
    EXPECT_TRUE(macros.emplace(m[1], std::stoi(m[2])).second) << "defined twice: " << m[1];
  }
  return macros;
}

struct Row {
  const char* name;
  int value;
};

constexpr Row kRows[] = {
#define QOR_STATUS(id, value, name, exit, text) {name, static_cast<int>(Code::id)},
#include "core/status.def"
#undef QOR_STATUS
};

TEST(StatusHeader, EveryMacroIsTheTablesCodeOfItsName) {
  const auto macros = header_macros();
  ASSERT_FALSE(macros.empty());
  for (const auto& [name, value] : macros)
    EXPECT_STREQ(status_name(Status::from_code(value)), name.c_str()) << value;
  // One macro seen by the compiler, against the same text.
  EXPECT_EQ(macros.at("QOR_ERR_LOCK"), QOR_ERR_LOCK);
}

TEST(StatusHeader, TheTableHasNoExportedCodeTheHeaderLacks) {
  const auto macros = header_macros();
  for (const Row& r : kRows) {
    if (!std::string_view(r.name).starts_with("QOR_ERR_")) continue;
    const auto at = macros.find(r.name);
    ASSERT_NE(at, macros.end()) << r.name << " is in core/status.def but not in QOR_status.h";
    EXPECT_EQ(at->second, r.value) << r.name;
  }
}

// The README's rows "| -2017 | `QOR_ERR_LOCK` | ... |" (the name may be
// empty) under its "## Status codes" heading.
std::map<int, std::string> readme_rows() {
  std::ifstream in(QOR_README);
  EXPECT_TRUE(in) << "cannot read " << QOR_README;
  const std::regex row(R"(^\| (-?[0-9]+) \| (?:`([A-Z_]+)` )?\|.*)");
  std::map<int, std::string> rows;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("## ")) inside = line == "## Status codes";
    std::smatch m;
    if (inside && std::regex_match(line, m, row)) {
      EXPECT_TRUE(rows.emplace(std::stoi(m[1]), m[2]).second) << "listed twice: " << m[1];
    }
  }
  return rows;
}

TEST(StatusHeader, TheReadmeListsEveryCodeByItsName) {
  const auto rows = readme_rows();
  for (const auto& [value, name] : rows)
    if (!name.empty()) {
      EXPECT_STREQ(status_name(Status::from_code(value)), name.c_str()) << value;
    }
  for (const Row& r : kRows) {
    const auto at = rows.find(r.value);
    ASSERT_NE(at, rows.end()) << r.name << " is not in the README's table";
    if (std::string_view(r.name).starts_with("QOR_ERR_")) {
      EXPECT_EQ(at->second, r.name);
    }
  }
  EXPECT_EQ(rows.size(), std::size(kRows));
}

}  // namespace
}  // namespace qor
