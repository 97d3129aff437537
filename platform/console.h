// The platform calls of the command-line tool beyond the library's own: the
// terminal (whether a stream is one, a secret read with echo off), random
// bytes for new key material, the process's environment, a new private file,
// and absolute paths. Declared
// here so that the tool stays free of operating-system headers; one
// implementation per OS (platform/posix/console_posix.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/env.h"

namespace qor::env::console {

enum class Stream { input, output, error };

// Whether the process's standard stream is a terminal.
[[nodiscard]] bool is_terminal(Stream s) noexcept;

// Overwrites `size` bytes at `p` with zeros in a way the compiler keeps.
void wipe(void* p, std::size_t size) noexcept;

// One line of secret text in a fixed buffer that is wiped when released.
class Secret {
 public:
  static constexpr std::size_t kCapacity = 1024;  // bytes, terminator included
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { clear(); }
  [[nodiscard]] const char* c_str() const noexcept { return buf_.data(); }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] std::string_view view() const noexcept { return {buf_.data(), size_}; }
  void clear() noexcept {
    wipe(buf_.data(), buf_.size());
    size_ = 0;
  }
  // Appends one byte; false when the buffer is full.
  [[nodiscard]] bool push(char c) noexcept {
    if (size_ + 1 >= kCapacity) return false;
    buf_[size_++] = c;
    buf_[size_] = '\0';
    return true;
  }
  void pop() noexcept {
    if (size_ > 0) buf_[--size_] = '\0';
  }

 private:
  std::array<char, kCapacity> buf_{};
  std::size_t size_ = 0;
};

// Reads one line of standard input into `out`, straight from the descriptor
// one byte at a time, so that no stream buffer keeps a copy and the bytes
// after the line stay unread for the next call. On a terminal, `prompt` is
// written to standard error first and echo is off while the line is typed.
// The line end (LF, and a CR before it) is dropped. false when the input
// ends before any byte, fails, or the line does not fit.
[[nodiscard]] bool read_secret_line(const char* prompt, Secret& out);

// Fills `buf` with bytes from the system's random source (the kernel's,
// waiting until it is seeded); false when it fails.
[[nodiscard]] bool random_bytes(unsigned char* buf, std::size_t size) noexcept;

// Sets an environment variable of the process (for the library's later
// reads, e.g. QOR_REGISTRY).
void set_environment(const char* name, const std::string& value);

// Creates `path` holding `text`, readable and writable by its owner only,
// never over anything already there (a symbolic link included), and syncs
// it. Err::exists when something is there; after any other failure nothing
// is left at `path`.
[[nodiscard]] Err write_private_file(const std::string& path, std::string_view text);

// The absolute form of the existing `path` with symbolic links resolved;
// empty when it cannot be had.
[[nodiscard]] std::string real_path(const std::string& path);

// `path` made absolute against the current directory, the file system
// untouched ("." and ".." are kept as they are).
[[nodiscard]] std::string absolute_path(const std::string& path);

}  // namespace qor::env::console
