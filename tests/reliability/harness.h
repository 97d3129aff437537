// Shared pieces of the reliability tests: the files a writer may leave in a
// directory, a check that given lines survive in a file in their order, the
// size of a run taken from the environment, and the one-line figures each
// test prints. Child processes come from tests/support/child_process.h.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tests/support/child_process.h"

namespace qor::test {

// Names in `dir` that begin with `prefix` (the temporary files of the writers
// of a file F are ".F.tmp-...").
inline std::vector<std::string> files_with_prefix(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (std::string_view(name).substr(0, prefix.size()) == prefix) found.push_back(name);
  }
  return found;
}

// The first of `lines` that `text` does not hold as whole lines (each ending
// in CR LF) in the given order, other lines allowed between them; empty when
// all are there.
inline std::string missing_line(std::string_view text, const std::vector<std::string>& lines) {
  std::size_t pos = 0;
  for (const std::string& line : lines) {
    const std::string whole = line + "\r\n";
    for (;;) {
      std::size_t at = text.find(whole, pos);
      if (at == std::string_view::npos) return line.empty() ? std::string("(blank line)") : line;
      pos = at + whole.size();
      if (at == 0 || text[at - 1] == '\n') break;  // it starts a line
    }
  }
  return {};
}

// A count from the environment variable `name` (a long run sets it), or
// `fallback`.
inline long count_from_env(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  return (end != nullptr && *end == '\0' && n > 0) ? n : fallback;
}

// Prints one line of figures, so that a run by hand shows what it proved.
__attribute__((format(printf, 1, 2))) inline void figures(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::printf("[ figures  ] ");
  std::vprintf(format, args);
  std::printf("\n");
  std::fflush(stdout);
  va_end(args);
}

}  // namespace qor::test
