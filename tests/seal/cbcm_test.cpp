// The CBCM construction against an independent model built from single-DES
// calls, and its inverse.
#include "seal/cbcm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "seal/crypto.h"
#include "tests/seal/seal_support.h"

namespace qor::seal {
namespace {

// A block-by-block model of the mode with its own schedules, written from the
// definition: mask advanced by k3, then E1, ^mask, D2, ^mask, E1 over the
// block chained with the previous cipher block.
std::vector<unsigned char> model_encrypt(const KeyMaterial& k,
                                         const std::vector<unsigned char>& p) {
  crypto::DesKey k1(k.first), k2(k.second), k3(k.third);
  Block mask = k.mask_iv, prev{}, b;
  std::vector<unsigned char> c(p.size());
  for (size_t off = 0; off < p.size(); off += 8) {
    EXPECT_TRUE(k3.encrypt(mask));
    for (int i = 0; i < 8; ++i) b[i] = p[off + i] ^ prev[i];
    EXPECT_TRUE(k1.encrypt(b));
    for (int i = 0; i < 8; ++i) b[i] ^= mask[i];
    EXPECT_TRUE(k2.decrypt(b));
    for (int i = 0; i < 8; ++i) b[i] ^= mask[i];
    EXPECT_TRUE(k1.encrypt(b));
    prev = b;
    std::memcpy(c.data() + off, b.data(), 8);
  }
  return c;
}

TEST(Cbcm, MatchesModelAndInvertsOverSeveralBlocks) {
  const KeyMaterial keys = test::example_keys();
  std::vector<unsigned char> plain(40);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(i * 37 + 5);
  std::vector<unsigned char> cipher(plain.size());
  ASSERT_TRUE(Schedules(keys).encrypt(plain.data(), cipher.data(), plain.size() / 8, keys.mask_iv));
  EXPECT_EQ(cipher, model_encrypt(keys, plain));

  std::vector<unsigned char> back(plain.size());
  ASSERT_TRUE(Schedules(keys).decrypt(cipher.data(), back.data(), cipher.size() / 8, keys.mask_iv));
  EXPECT_EQ(back, plain);
}

TEST(Cbcm, EachKeyAndTheMaskIvMatter) {
  const KeyMaterial base = test::example_keys();
  std::vector<unsigned char> plain(16, 0x5a);
  std::vector<unsigned char> ref(16);
  ASSERT_TRUE(Schedules(base).encrypt(plain.data(), ref.data(), 2, base.mask_iv));
  for (int which = 0; which < 4; ++which) {
    KeyMaterial k = base;
    Block* fields[] = {&k.first, &k.second, &k.third, &k.mask_iv};
    (*fields[which])[3] ^= 0x10;  // not a parity bit: the key really changes
    std::vector<unsigned char> c(16);
    ASSERT_TRUE(Schedules(k).encrypt(plain.data(), c.data(), 2, k.mask_iv));
    EXPECT_NE(c, ref) << "field " << which;
  }
}

}  // namespace
}  // namespace qor::seal
