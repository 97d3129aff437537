// Triple-DES in CBCM mode on the single-DES block primitive (seal/crypto.h).
// Sealed texts in the field were made with this mode, which current OpenSSL
// releases no longer ship, so it is rebuilt here block for block:
//
//   mask  <- E(k3, mask)                         (starts as the mask IV)
//   c     <- E(k1, D(k2, E(k1, p ^ prev) ^ mask) ^ mask)
//   prev  <- c                                   (starts as the zero block)
//
// The first key serves both outer steps; the third key only drives the mask.
// Deciphering runs the same steps inverted, in reverse order.
#pragma once

#include <array>
#include <cstddef>

#include "seal/crypto.h"

namespace qor::seal {

using Block = crypto::Block;

// The deployment's key material: three DES keys and the mask IV, first byte
// first. Wiped on destruction.
struct KeyMaterial {
  Block first{};
  Block second{};
  Block third{};
  Block mask_iv{};

  KeyMaterial() = default;
  KeyMaterial(const KeyMaterial&) = default;
  KeyMaterial& operator=(const KeyMaterial&) = default;
  ~KeyMaterial();
};

// The three key schedules of one call, built without parity or weak-key
// checks. Wiped on destruction.
class Schedules {
 public:
  explicit Schedules(const KeyMaterial& keys) noexcept;
  Schedules(const Schedules&) = delete;
  Schedules& operator=(const Schedules&) = delete;
  ~Schedules() = default;

  // Enciphers or deciphers `blocks` 8-byte blocks from `in` to `out` (which
  // may be the same buffer) with fresh copies of the mask IV and of the zero
  // chaining IV. False when the block cipher failed (possible only where the
  // platform's crypto service can fail); `out` is then unspecified.
  [[nodiscard]] bool encrypt(const unsigned char* in, unsigned char* out, std::size_t blocks,
                             const Block& mask_iv) noexcept;
  [[nodiscard]] bool decrypt(const unsigned char* in, unsigned char* out, std::size_t blocks,
                             const Block& mask_iv) noexcept;

 private:
  crypto::DesKey first_;
  crypto::DesKey second_;
  crypto::DesKey third_;
};

}  // namespace qor::seal
