// The seal module's primitives against published answers, so that every
// platform's implementation gives the same bytes: single-DES blocks in both
// directions, MD5, and the random source.
#include "seal/crypto.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace qor::seal::crypto {
namespace {

// Runs fixed inputs through DES and MD5 and compares the bytes with known answers, while two
// random draws are compared with each other. The tables hold 64-bit numbers and hex strings, which
// block_of and hex bridge to byte arrays. block_of fills from the last byte back, so
// 0x0123456789ABCDEF becomes 01 23 up to EF on any byte order.
Block block_of(unsigned long long v) {
  Block b;
  for (int i = 7; i >= 0; --i, v >>= 8) b[static_cast<std::size_t>(i)] = v & 0xff;
  return b;
}

// Two digits per byte, leading zero kept: 0x0a gives "0a".
std::string hex(const unsigned char* p, std::size_t n) {
  std::string s;
  char d[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(d, sizeof d, "%02x", p[i]);
    s += d;
  }
  return s;
}

TEST(Crypto, DesBlocksMatchPublishedAnswersBothWays) {
  struct Case {
    unsigned long long key, plain, cipher;
  } const cases[] = {
      {0x133457799BBCDFF1ull, 0x0123456789ABCDEFull, 0x85E813540F0AB405ull},
      {0x0000000000000000ull, 0x0000000000000000ull, 0x8CA64DE9C1B123A7ull},
      {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, 0x7359B2163E4EDC58ull},
      {0x0123456789ABCDEFull, 0x4E6F772069732074ull, 0x3FA40E8A984D4815ull},
  };
  for (const Case& c : cases) {
    DesKey key(block_of(c.key));
    Block b = block_of(c.plain);
    ASSERT_TRUE(key.encrypt(b));
    EXPECT_EQ(b, block_of(c.cipher)) << std::hex << c.key;
    // The same key deciphers, also after having enciphered.
    ASSERT_TRUE(key.decrypt(b));
    EXPECT_EQ(b, block_of(c.plain)) << std::hex << c.key;
    // Works on the block just deciphered, and shows that deciphering left the key's state fit for
    // enciphering.
    ASSERT_TRUE(key.encrypt(b));
    EXPECT_EQ(b, block_of(c.cipher)) << std::hex << c.key;
  }
}

TEST(Crypto, Md5MatchesPublishedAnswers) {
  struct Case {
    // A std::string carries its length, so "a\0b" is hashed as three bytes; a C string would end
    // after the first.
    std::string data;
    const char* digest;
  } const cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},
      {std::string(1000, 'a'), "cabe45dcc9ae5b66ba86600cca6b8ba8"},
  };
  for (const Case& c : cases) {
    Md5Digest d{};
    ASSERT_TRUE(md5(c.data, d));
    EXPECT_EQ(hex(d.data(), d.size()), c.digest) << c.data.size() << " bytes";
  }
}

TEST(Crypto, RandomBytesDifferBetweenDraws) {
  unsigned char a[32] = {}, b[32] = {};
  ASSERT_TRUE(random_bytes(a, sizeof a));
  ASSERT_TRUE(random_bytes(b, sizeof b));
  EXPECT_NE(hex(a, sizeof a), hex(b, sizeof b));
  // The 64 zeros are the 32 bytes a started with: this catches a first draw that reports success
  // but writes nothing, even if the second draw works.
  EXPECT_NE(hex(a, sizeof a), std::string(64, '0'));
}

}  // namespace
}  // namespace qor::seal::crypto
