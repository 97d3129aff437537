// Buffers for key bytes and plain records: their contents are wiped with
// crypto::wipe before the memory is released, so key material and plain
// passwords do not linger in freed heap or stack memory.
#pragma once

#include <array>
#include <cstddef>
#include <memory>

#include "seal/crypto.h"

namespace qor::seal {

// A zero-filled heap buffer of fixed size, wiped on destruction.
class SecureBytes {
 public:
  explicit SecureBytes(std::size_t size)
      : data_(std::make_unique<unsigned char[]>(size)), size_(size) {}
  SecureBytes(const SecureBytes&) = delete;
  SecureBytes& operator=(const SecureBytes&) = delete;
  ~SecureBytes() { crypto::wipe(data_.get(), size_); }
  [[nodiscard]] unsigned char* data() noexcept { return data_.get(); }
  [[nodiscard]] const unsigned char* data() const noexcept { return data_.get(); }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  unsigned char& operator[](std::size_t i) noexcept { return data_[i]; }
  const unsigned char& operator[](std::size_t i) const noexcept { return data_[i]; }

 private:
  std::unique_ptr<unsigned char[]> data_;
  std::size_t size_;
};

// Wipes a trivially copyable object in place when the scope ends.
template <typename T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T& object) noexcept : object_(object) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { crypto::wipe(&object_, sizeof(T)); }

 private:
  T& object_;
};

// Whether the C strings `a` and `b` are equal, compared as strcmp() would but
// in a time that depends on their lengths only, never on where they first
// differ (for digests, which an attacker may try byte by byte).
[[nodiscard]] inline bool same_c_string(const char* a, const char* b) noexcept {
  std::size_t la = 0, lb = 0;
  while (a[la] != '\0') ++la;
  while (b[lb] != '\0') ++lb;
  if (la != lb) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < la; ++i)
    diff = static_cast<unsigned char>(
        diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  return diff == 0;
}

}  // namespace qor::seal
