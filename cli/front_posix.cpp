// qorcfg's program on POSIX systems where the tool is linked statically: it
// answers `qorcfg [--registry FILE] get [--file PATH] NAME` itself and hands
// every other command line, unchanged, to the full tool (execv of
// QORCFG_COMMANDS_PATH beside this program: the commands of main.cpp). A get
// thereby costs a process no more than a C program calling the library's
// get: this program carries neither the command-line parser, nor the C++
// streams and locales, nor libcrypto, whose start-up work would otherwise
// take a good part of the run. A command line it does not recognise in
// every word goes to the full tool, so usage errors, help and every other
// command read exactly as they do there.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "QOR_api.h"
#include "cli/hand_over.h"
#include "cli/outcome.h"
#include "core/last_error.h"
#include "store/cache.h"

#ifndef QORCFG_COMMANDS_PATH
#error "QORCFG_COMMANDS_PATH: the full tool's path relative to this program's directory"
#endif
#ifndef QORCFG_COMMANDS_INSTALLED
#error "QORCFG_COMMANDS_INSTALLED: the full tool's installed path"
#endif

namespace {

using qor::cli::kFailed;
using qor::cli::kFile;

// A get this program serves: every word was understood.
struct Get {
  const char* registry = nullptr;  // --registry FILE before the command
  const char* file = nullptr;      // --file PATH
  const char* name = nullptr;      // NAME
};

// The value of an option given as "--opt VALUE" or "--opt=VALUE" at argv[i]
// (advancing i past it), or nullptr when argv[i] is not that option or its
// value is missing, empty or looks like an option.
const char* option_value(std::string_view opt, int argc, char** argv, int& i) {
  const std::string_view a = argv[i];
  const char* value = nullptr;
  if (a == opt) {
    if (i + 1 >= argc) return nullptr;
    value = argv[++i];
  } else if (a.size() > opt.size() && a.substr(0, opt.size()) == opt && a[opt.size()] == '=') {
    value = argv[i] + opt.size() + 1;
  } else {
    return nullptr;
  }
  return value[0] == '\0' || value[0] == '-' ? nullptr : value;
}

// Whether the command line is a plain get; fills `g`.
bool parse_get(int argc, char** argv, Get& g) {
  int i = 1;
  for (; i < argc && std::string_view(argv[i]).substr(0, 10) == "--registry"; ++i) {
    if (g.registry != nullptr) return false;  // given twice: the full tool says so
    g.registry = option_value("--registry", argc, argv, i);
    if (g.registry == nullptr) return false;
  }
  if (i >= argc || std::string_view(argv[i]) != "get") return false;
  for (++i; i < argc; ++i) {
    if (argv[i][0] != '-') {
      if (g.name != nullptr) return false;
      g.name = argv[i];
    } else if (g.file == nullptr && (g.file = option_value("--file", argc, argv, i))) {
    } else {
      return false;  // help, "--", an unknown option, a repeated or empty --file
    }
  }
  return g.name != nullptr && g.name[0] != '\0';
}

// Writes all `n` bytes of `p` to `fd`, going on after a short or
// interrupted write; false (errno set) on failure.
bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

void write_error(const std::string& text) {
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

int serve(const Get& g) {
  if (g.registry != nullptr && ::setenv("QOR_REGISTRY", g.registry, 1) != 0) {
    write_error(std::string("qorcfg: cannot set QOR_REGISTRY: ") + std::strerror(errno) + "\n");
    return kFailed;
  }
  qor::last_error::clear();
  qor::store::cache::keep_nothing();  // one call: nothing is asked again
  char buf[1025] = {};
  unsigned short len = sizeof buf;
  const int rc = g.file == nullptr ? QOR_getCfgData(g.name, buf, &len)
                                   : QOR_getCfgDataEx(g.file, g.name, buf, &len);
  if (rc == QOR_ERR_NO_ENTRY) {
    if (std::string hint = qor::cli::near_name_hint(g.file, g.name); !hint.empty())
      qor::last_error::set(qor::last_error::detail() + "; " + hint);
  }
  if (rc != 0) {
    const qor::cli::Failure f = qor::cli::failure_of(qor::Status::from_code(rc), g.name);
    write_error(f.line);
    return f.exit;
  }
  // The value and its line end in one write, straight from the buffer: no
  // stream, whose first use would look at standard output and allocate a
  // buffer of its own.
  std::size_t n = std::strlen(buf);
  buf[n++] = '\n';
  if (!write_all(STDOUT_FILENO, buf, n)) {
    write_error(std::string("qorcfg: cannot write the output: ") + std::strerror(errno) + "\n");
    return kFile;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Get g;
  return parse_get(argc, argv, g)
             ? serve(g)
             : qor::cli::hand_over_to(QORCFG_COMMANDS_PATH, QORCFG_COMMANDS_INSTALLED, argv);
}
