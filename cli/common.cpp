// Status reporting and secret input for qorcfg.
#include "cli/common.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "core/status.h"

namespace qor::cli {

int report(int code, std::string_view what) {
  if (code == 0) return 0;
  std::cerr << "qorcfg: ";
  if (!what.empty()) std::cerr << what << ": ";
  std::cerr << status_name(code) << " (" << code << "): " << status_text(code) << "\n";
  return 1;
}

bool read_secret(const char* prompt, std::string& out) {
  out.clear();
  const bool tty = ::isatty(STDIN_FILENO) != 0;
  termios old{};
  if (tty) {
    std::fprintf(stderr, "%s", prompt);
    std::fflush(stderr);
    if (::tcgetattr(STDIN_FILENO, &old) == 0) {
      termios quiet = old;
      quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
  }
  bool got = static_cast<bool>(std::getline(std::cin, out));
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    std::fprintf(stderr, "\n");
  }
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return got;
}

}  // namespace qor::cli
