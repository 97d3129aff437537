// The seal module's cryptographic primitives, the only place it meets a
// crypto library: single DES on one 8-byte block under a key schedule, MD5 in
// one shot, random bytes, and wiping memory that held secrets. One
// implementation per platform gives the same bytes: libcrypto
// (crypto_openssl.cpp) or the Windows CryptoAPI (crypto_capi.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace qor::seal::crypto {

using Block = std::array<unsigned char, 8>;
using Md5Digest = std::array<unsigned char, 16>;

// One DES key, ready to encipher and decipher single blocks (ECB, no
// padding). No parity or weak-key check is made. The schedule lives inside
// the object and is wiped on destruction.
class DesKey {
 public:
  explicit DesKey(const Block& key) noexcept;
  DesKey(const DesKey&) = delete;
  DesKey& operator=(const DesKey&) = delete;
  ~DesKey();

  // Enciphers or deciphers `block` in place; false when the platform's
  // service failed (the block is then unspecified).
  [[nodiscard]] bool encrypt(Block& block) noexcept;
  [[nodiscard]] bool decrypt(Block& block) noexcept;

  // Room for the platform's schedule or handles.
  static constexpr std::size_t kStateSize = 136;

 private:
  alignas(8) unsigned char state_[kStateSize];
};

// The MD5 digest of `data`; false when the platform's service failed.
[[nodiscard]] bool md5(std::string_view data, Md5Digest& out) noexcept;

// Fills `out` from the system's random source; false when it cannot.
[[nodiscard]] bool random_bytes(unsigned char* out, std::size_t size) noexcept;

// Overwrites `size` bytes at `p` with zeros in a way the compiler keeps.
void wipe(void* p, std::size_t size) noexcept;

}  // namespace qor::seal::crypto
