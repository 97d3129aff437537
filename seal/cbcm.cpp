// The CBCM mode over DES_ecb_encrypt; see cbcm.h for the construction.
#include "seal/cbcm.h"

#include <openssl/crypto.h>

#include <cstring>

namespace qor::seal {
namespace {

void xor_into(Block& a, const Block& b) noexcept {
  for (std::size_t i = 0; i < a.size(); ++i) a[i] ^= b[i];
}

// One DES operation in place (DES_ecb_encrypt reads its input whole before
// writing the output).
void des(Block& b, DES_key_schedule& ks, int direction) noexcept {
  auto* block = reinterpret_cast<DES_cblock*>(b.data());
  DES_ecb_encrypt(block, block, &ks, direction);
}

}  // namespace

KeyMaterial::~KeyMaterial() { OPENSSL_cleanse(this, sizeof *this); }

Schedules::Schedules(const KeyMaterial& keys) noexcept {
  DES_cblock k;
  std::memcpy(k, keys.first.data(), sizeof k);
  DES_set_key_unchecked(&k, &first_);
  std::memcpy(k, keys.second.data(), sizeof k);
  DES_set_key_unchecked(&k, &second_);
  std::memcpy(k, keys.third.data(), sizeof k);
  DES_set_key_unchecked(&k, &third_);
  OPENSSL_cleanse(k, sizeof k);
}

Schedules::~Schedules() {
  OPENSSL_cleanse(&first_, sizeof first_);
  OPENSSL_cleanse(&second_, sizeof second_);
  OPENSSL_cleanse(&third_, sizeof third_);
}

void Schedules::encrypt(const unsigned char* in, unsigned char* out, std::size_t blocks,
                        const Block& mask_iv) noexcept {
  Block mask = mask_iv;
  Block prev{};
  Block b;
  for (std::size_t n = 0; n < blocks; ++n, in += 8, out += 8) {
    des(mask, third_, DES_ENCRYPT);
    std::memcpy(b.data(), in, 8);
    xor_into(b, prev);
    des(b, first_, DES_ENCRYPT);
    xor_into(b, mask);
    des(b, second_, DES_DECRYPT);
    xor_into(b, mask);
    des(b, first_, DES_ENCRYPT);
    prev = b;
    std::memcpy(out, b.data(), 8);
  }
  OPENSSL_cleanse(mask.data(), mask.size());
  OPENSSL_cleanse(b.data(), b.size());
}

void Schedules::decrypt(const unsigned char* in, unsigned char* out, std::size_t blocks,
                        const Block& mask_iv) noexcept {
  Block mask = mask_iv;
  Block prev{};
  Block b;
  Block cipher;
  for (std::size_t n = 0; n < blocks; ++n, in += 8, out += 8) {
    des(mask, third_, DES_ENCRYPT);
    std::memcpy(cipher.data(), in, 8);
    b = cipher;
    des(b, first_, DES_DECRYPT);
    xor_into(b, mask);
    des(b, second_, DES_ENCRYPT);
    xor_into(b, mask);
    des(b, first_, DES_DECRYPT);
    xor_into(b, prev);
    prev = cipher;
    std::memcpy(out, b.data(), 8);
  }
  OPENSSL_cleanse(mask.data(), mask.size());
  OPENSSL_cleanse(b.data(), b.size());
}

}  // namespace qor::seal
