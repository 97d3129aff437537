// The tool's platform calls on Windows: console handles, a secret read with
// echo off (SetConsoleMode), random bytes from the CryptoAPI's source, the
// environment through the C runtime (so that getenv sees it) and the
// process, private files created with an access list for their owner,
// SYSTEM and Administrators only, and whole paths (GetFullPathNameA).
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>

#include "platform/console.h"
#include "platform/win32/security_win32.h"
#include "platform/win32/win32.h"

#include <wincrypt.h>

namespace qor::env::console {
namespace {

// Standard input is read as bytes, as on POSIX: files piped in ("-") keep
// their CR LF line ends. (The tool's output stays in text mode.)
[[maybe_unused]] const int g_binary_input = ::_setmode(::_fileno(stdin), _O_BINARY);

HANDLE handle_of(Stream s) noexcept {
  switch (s) {
    case Stream::input:
      return ::GetStdHandle(STD_INPUT_HANDLE);
    case Stream::output:
      return ::GetStdHandle(STD_OUTPUT_HANDLE);
    case Stream::error:
      break;
  }
  return ::GetStdHandle(STD_ERROR_HANDLE);
}

void write_text(HANDLE h, std::string_view text) noexcept {
  DWORD done = 0;
  if (!text.empty()) ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
}

// Echo off on the console of standard input for the life of the object.
class QuietConsole {
 public:
  QuietConsole() noexcept : in_(::GetStdHandle(STD_INPUT_HANDLE)) {
    if (!::GetConsoleMode(in_, &old_)) return;
    active_ = ::SetConsoleMode(in_, old_ & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
  }
  QuietConsole(const QuietConsole&) = delete;
  QuietConsole& operator=(const QuietConsole&) = delete;
  ~QuietConsole() {
    if (active_) ::SetConsoleMode(in_, old_);
  }

 private:
  HANDLE in_;
  DWORD old_ = 0;
  bool active_ = false;
};

}  // namespace

bool is_terminal(Stream s) noexcept {
  DWORD mode = 0;
  return ::GetConsoleMode(handle_of(s), &mode) != 0;
}

void wipe(void* p, std::size_t size) noexcept { ::SecureZeroMemory(p, size); }

bool read_secret_line(const char* prompt, Secret& out) {
  out.clear();
  const bool tty = is_terminal(Stream::input);
  std::unique_ptr<QuietConsole> quiet;
  if (tty) {
    write_text(handle_of(Stream::error), prompt);
    quiet = std::make_unique<QuietConsole>();
  }
  const HANDLE in = handle_of(Stream::input);
  bool got_any = false;
  bool fits = true;
  for (;;) {
    char c = 0;
    DWORD n = 0;
    if (!::ReadFile(in, &c, 1, &n, nullptr) || n == 0) break;
    got_any = true;
    if (c == '\n') break;
    fits = fits && out.push(c);
    c = 0;
  }
  if (tty) {
    quiet.reset();
    write_text(handle_of(Stream::error), "\r\n");
  }
  if (out.size() > 0 && out.view().back() == '\r') out.pop();
  if (!fits) out.clear();
  return got_any && fits;
}

bool random_bytes(unsigned char* buf, std::size_t size) noexcept {
  // A context of its own, for random bytes only (no keys are kept in it).
  HCRYPTPROV prov = 0;
  if (!::CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
    return false;
  bool ok = true;
  constexpr std::size_t kPiece = 1u << 30;
  for (std::size_t at = 0; ok && at < size; at += kPiece) {
    const std::size_t n = size - at < kPiece ? size - at : kPiece;
    ok = ::CryptGenRandom(prov, static_cast<DWORD>(n), buf + at) != FALSE;
  }
  ::CryptReleaseContext(prov, 0);
  return ok;
}

void set_environment(const char* name, const std::string& value) {
  ::_putenv_s(name, value.c_str());
}

Err write_private_file(const std::string& path, std::string_view text) {
  win::PrivateSecurity security;
  if (security.attributes() == nullptr) return Err::access;
  // CREATE_NEW never opens what is there, a link included.
  win::Handle h(::CreateFileA(path.c_str(), GENERIC_WRITE, 0, security.attributes(), CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return win::last_err();
  bool ok = win::sys::write_all(h.get(), text.data(), text.size()) != FALSE;
  ok = ok && ::FlushFileBuffers(h.get());
  DWORD saved = ok ? 0 : ::GetLastError();
  if (!h.close() && ok) {
    ok = false;
    saved = ::GetLastError();
  }
  if (ok) return Err::ok;
  ::DeleteFileA(path.c_str());
  return win::err_from_win32(saved != 0 ? saved : ERROR_WRITE_FAULT);
}

std::string real_path(const std::string& path) {
  win::Handle h(::CreateFileA(path.c_str(), 0, win::kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return {};
  char buf[MAX_PATH + 1];
  const DWORD n = ::GetFullPathNameA(path.c_str(), sizeof buf, buf, nullptr);
  if (n == 0 || n >= sizeof buf) return {};
  return std::string(buf, n);
}

std::string absolute_path(const std::string& path) {
  if (path.empty() || is_absolute_path(path)) return path;
  char buf[MAX_PATH + 1];
  const DWORD n = ::GetFullPathNameA(path.c_str(), sizeof buf, buf, nullptr);
  if (n == 0 || n >= sizeof buf) return path;
  std::string out(buf, n);
  while (out.size() > 3 && is_separator(out.back())) out.pop_back();
  return out;
}

}  // namespace qor::env::console
