// The tool's platform calls on POSIX: isatty and termios for the terminal,
// getrandom, setenv, O_EXCL|O_NOFOLLOW creation with mode 0600 for private files, and
// realpath.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/console.h"
#include "platform/posix/posix_internal.h"
#include "platform/posix/syscalls.h"

namespace qor::env::console {
namespace {

int fd_of(Stream s) noexcept {
  switch (s) {
    case Stream::input:
      return STDIN_FILENO;
    case Stream::output:
      return STDOUT_FILENO;
    case Stream::error:
      break;
  }
  return STDERR_FILENO;
}

// Sends the whole text, going on after a short write or an interrupted call. Any other failure
// ends it silently, as the caller gets no result.
void write_text(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Echo off on the terminal of standard input for the life of the object.
class QuietTerminal {
 public:
  // When either terminal call fails, active_ stays false, so the destructor does not write back
  // settings that were never read or changed.
  QuietTerminal() noexcept {
    if (::tcgetattr(STDIN_FILENO, &old_) != 0) return;
    termios quiet = old_;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    // TCSAFLUSH also discards input typed but not yet read, so keys struck before echo went off do
    // not become part of the secret.
    active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  QuietTerminal(const QuietTerminal&) = delete;
  QuietTerminal& operator=(const QuietTerminal&) = delete;
  ~QuietTerminal() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old_);
  }

 private:
  termios old_{};
  bool active_ = false;
};

}  // namespace

bool is_terminal(Stream s) noexcept { return ::isatty(fd_of(s)) != 0; }

void wipe(void* p, std::size_t size) noexcept { ::explicit_bzero(p, size); }

// An empty line succeeds with an empty secret; end of input before any byte fails. A line too long
// for the secret is still read to its end, then fails with `out` cleared.
bool read_secret_line(const char* prompt, Secret& out) {
  out.clear();
  const bool tty = is_terminal(Stream::input);
  std::unique_ptr<QuietTerminal> quiet;
  if (tty) {
    write_text(STDERR_FILENO, prompt);
    quiet = std::make_unique<QuietTerminal>();
  }
  bool got_any = false;
  bool fits = true;
  for (;;) {
    char c = 0;
    // Reading single bytes leaves whatever follows the newline for the next reader of the
    // descriptor.
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got_any = true;
    if (c == '\n') break;
    fits = fits && out.push(c);
    c = 0;
  }
  if (tty) {
    quiet.reset();
    write_text(STDERR_FILENO, "\n");
  }
  if (out.size() > 0 && out.view().back() == '\r') out.pop();
  if (!fits) out.clear();
  return got_any && fits;
}

// On false the buffer may be partly filled and must not be used.
bool random_bytes(unsigned char* buf, std::size_t size) noexcept {
  while (size > 0) {
    const ssize_t n = ::getrandom(buf, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void set_environment(const char* name, const std::string& value) {
  ::setenv(name, value.c_str(), 1);
}

Err write_private_file(const std::string& path, std::string_view text) {
  // O_EXCL makes an existing name fail here, so the unlink below only follows a creation by this
  // call.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return err_from_errno(errno);
  // The mode is set again whatever the umask made of it.
  bool ok = ::fchmod(fd, 0600) == 0;
  while (ok && !text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) text.remove_prefix(static_cast<std::size_t>(n));
  }
  ok = ok && ::fsync(fd) == 0;
  // Kept now because close and unlink may change errno.
  int saved = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok) return Err::ok;
  ::unlink(path.c_str());
  // A zero errno would map to Err::ok, so a failure without one is reported as EIO.
  return err_from_errno(saved != 0 ? saved : EIO);
}

std::string real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> full(::realpath(path.c_str(), nullptr), &std::free);
  return full ? std::string(full.get()) : std::string();
}

// Works on the text alone: with the current directory "/home/u", "././a" gives "/home/u/a" and "."
// gives "/home/u", while ".." parts and symbolic links stay unresolved.
std::string absolute_path(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  std::string dir = current_directory();
  if (dir.empty()) return path;
  if (dir.back() != '/') dir += '/';
  std::string_view rest = path;
  while (rest.size() >= 2 && rest.substr(0, 2) == "./") rest.remove_prefix(2);
  if (rest == ".") rest = {};
  std::string out = dir + std::string(rest);
  // The size test keeps the root directory "/" from becoming empty.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace qor::env::console
