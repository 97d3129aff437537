// The seal module's primitives on libcrypto: DES_set_key_unchecked and
// DES_ecb_encrypt, the one-shot MD5, RAND_bytes and OPENSSL_cleanse.
#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/md5.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <new>

#include "seal/crypto.h"

namespace qor::seal::crypto {
namespace {

// The schedule is built inside DesKey's own bytes, so a libcrypto whose schedule is larger or more
// strictly aligned must stop the build here instead of overrunning state_.
static_assert(sizeof(DES_key_schedule) <= DesKey::kStateSize);
static_assert(alignof(DES_key_schedule) <= 8);

DES_key_schedule* schedule_of(unsigned char* state) noexcept {
  return std::launder(reinterpret_cast<DES_key_schedule*>(state));
}

// One schedule serves both directions; `direction` only picks the order of the round keys.
// DES_ecb_encrypt returns nothing, so there is no failure to pass on.
bool run(unsigned char* state, Block& block, int direction) noexcept {
  // DES_ecb_encrypt reads its input whole before writing the output.
  auto* b = reinterpret_cast<DES_cblock*>(block.data());
  DES_ecb_encrypt(b, b, schedule_of(state), direction);
  return true;
}

}  // namespace

DesKey::DesKey(const Block& key) noexcept {
  auto* schedule = new (state_) DES_key_schedule{};
  DES_cblock k;
  std::memcpy(k, key.data(), sizeof k);
  DES_set_key_unchecked(&k, schedule);
  // `k` is a second copy of the raw key, on the stack, where the destructor's wipe of state_ does
  // not reach.
  OPENSSL_cleanse(k, sizeof k);
}

DesKey::~DesKey() { OPENSSL_cleanse(state_, sizeof state_); }

bool DesKey::encrypt(Block& block) noexcept { return run(state_, block, DES_ENCRYPT); }
bool DesKey::decrypt(Block& block) noexcept { return run(state_, block, DES_DECRYPT); }

bool md5(std::string_view data, Md5Digest& out) noexcept {
  return MD5(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data()) !=
         nullptr;
}

// RAND_bytes takes an int, so a larger size is refused before narrowing. It can return -1 as well
// as 0 on failure, hence the comparison with 1.
bool random_bytes(unsigned char* out, std::size_t size) noexcept {
  return size <= static_cast<std::size_t>(INT_MAX) && RAND_bytes(out, static_cast<int>(size)) == 1;
}

void wipe(void* p, std::size_t size) noexcept { OPENSSL_cleanse(p, size); }

}  // namespace qor::seal::crypto
