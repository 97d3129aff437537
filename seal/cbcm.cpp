// The CBCM mode over single-DES block operations; see cbcm.h for the
// construction.
#include "seal/cbcm.h"

#include <cstring>

namespace qor::seal {
namespace {

void xor_into(Block& a, const Block& b) noexcept {
  for (std::size_t i = 0; i < a.size(); ++i) a[i] ^= b[i];
}

}  // namespace

KeyMaterial::~KeyMaterial() { crypto::wipe(this, sizeof *this); }

Schedules::Schedules(const KeyMaterial& keys) noexcept
    : first_(keys.first), second_(keys.second), third_(keys.third) {}

bool Schedules::encrypt(const unsigned char* in, unsigned char* out, std::size_t blocks,
                        const Block& mask_iv) noexcept {
  Block mask = mask_iv;
  Block prev{};
  Block b;
  bool ok = true;
  for (std::size_t n = 0; ok && n < blocks; ++n, in += 8, out += 8) {
    ok = third_.encrypt(mask);
    std::memcpy(b.data(), in, 8);
    xor_into(b, prev);
    ok = ok && first_.encrypt(b);
    xor_into(b, mask);
    ok = ok && second_.decrypt(b);
    xor_into(b, mask);
    ok = ok && first_.encrypt(b);
    prev = b;
    std::memcpy(out, b.data(), 8);
  }
  crypto::wipe(mask.data(), mask.size());
  crypto::wipe(b.data(), b.size());
  return ok;
}

bool Schedules::decrypt(const unsigned char* in, unsigned char* out, std::size_t blocks,
                        const Block& mask_iv) noexcept {
  Block mask = mask_iv;
  Block prev{};
  Block b;
  Block cipher;
  bool ok = true;
  for (std::size_t n = 0; ok && n < blocks; ++n, in += 8, out += 8) {
    ok = third_.encrypt(mask);
    std::memcpy(cipher.data(), in, 8);
    b = cipher;
    ok = ok && first_.decrypt(b);
    xor_into(b, mask);
    ok = ok && second_.encrypt(b);
    xor_into(b, mask);
    ok = ok && first_.decrypt(b);
    xor_into(b, prev);
    prev = cipher;
    std::memcpy(out, b.data(), 8);
  }
  crypto::wipe(mask.data(), mask.size());
  crypto::wipe(b.data(), b.size());
  return ok;
}

}  // namespace qor::seal
