// Sealing and unsealing of ID/password pairs over explicit key material: the
// check vectors, round trips over the length range, the buffer rules and the
// refusal of malformed or foreign texts.
#include "seal/idpw.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "CM_api.h"
#include "tests/seal/seal_support.h"

namespace qor::seal {
namespace {

// Checks seal_idpw and unseal_idpw against fixed texts and against each other, with the keys
// passed in by the caller. The seal() and unseal() helpers both read keys_ at the time of the
// call, so a test that alters keys_ must seal its text first. GoogleTest builds a new fixture for
// each test, so such a change does not reach the next one. Tests of null pointers or output sizes
// call the functions directly. The last test goes through the exported CM functions, which take no
// key argument.
class IdPw : public ::testing::Test {
 protected:
  std::string seal(const std::string& id, const std::string& pw) {
    // Room for the longest text sealed here: 255 + 255 + 4 bytes pad to 520, which gives 1040
    // digits plus the NUL.
    char out[1100];
    EXPECT_EQ(seal_idpw(&keys_, id.c_str(), pw.c_str(), out, sizeof out).value(), 0);
    return out;
  }
  int unseal(const std::string& text, std::string& id, std::string& pw,
             unsigned short id_size = 1024, unsigned short pw_size = 1024) {
    // Zeroed so that id and pw are still terminated strings after a refused call. The sizes passed
    // in must not exceed 1024, the real size of these arrays.
    char idb[1024] = {}, pwb[1024] = {};
    int rc = unseal_idpw(&keys_, text.c_str(), idb, id_size, pwb, pw_size).value();
    id = idb;
    pw = pwb;
    return rc;
  }
  KeyMaterial keys_ = test::example_keys();
};

TEST_F(IdPw, CheckVectors) {
  // Fixed texts catch a format change made alike in sealing and unsealing, which a round trip
  // would miss.
  EXPECT_EQ(seal("", ""), "aceca98d7513df6d");
  EXPECT_EQ(seal("abc", "12345"), "60e111dc03140faf5e697f36d5d8fae3");
}

TEST_F(IdPw, RoundTripsOverTheLengthRange) {
  for (size_t id_len : {0, 1, 7, 8, 9, 128, 255}) {
    for (size_t pw_len : {0, 1, 7, 8, 9, 128, 255}) {
      std::string id, pw;
      // Runs through the byte values 1 to 255, so high bytes are covered and no NUL cuts the ID
      // short.
      for (size_t i = 0; i < id_len; ++i) id += static_cast<char>(1 + (i * 7) % 255);
      for (size_t i = 0; i < pw_len; ++i) pw += static_cast<char>('!' + (i * 3) % 90);
      const std::string text = seal(id, pw);
      // Four bytes on top of both fields, rounded up to a multiple of 8: lengths 7 and 8 give 19,
      // padded to 24, hence 48 digits.
      const size_t padded = (id_len + pw_len + 4 + 7) / 8 * 8;
      ASSERT_EQ(text.size(), 2 * padded) << id_len << "/" << pw_len;
      for (char c : text) ASSERT_TRUE(std::isxdigit(c) && !std::isupper(c)) << text;
      std::string id2, pw2;
      ASSERT_EQ(unseal(text, id2, pw2), 0) << id_len << "/" << pw_len;
      EXPECT_EQ(id2, id);
      EXPECT_EQ(pw2, pw);
    }
  }
}

TEST_F(IdPw, FieldsOver255CharactersAreRefused) {
  char out[1100];
  const std::string long_field(256, 'x');
  EXPECT_EQ(seal_idpw(&keys_, long_field.c_str(), "", out, sizeof out).value(), -1);
  EXPECT_EQ(seal_idpw(&keys_, "", long_field.c_str(), out, sizeof out).value(), -1);
}

TEST_F(IdPw, OutputSizeBoundaryLeavesRefusedBufferUntouched) {
  char out[40];
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(seal_idpw(&keys_, "abc", "12345", out, 32).value(), -1);
  EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, '#'));
  // 3 + 5 + 4 bytes pad to 16, so 32 digits and the NUL need exactly 33.
  EXPECT_EQ(seal_idpw(&keys_, "abc", "12345", out, 33).value(), 0);
  EXPECT_EQ(std::string(out), "60e111dc03140faf5e697f36d5d8fae3");
  EXPECT_EQ(out[33], '#');  // nothing written past the NUL
}

TEST_F(IdPw, MalformedTextsAreRefused) {
  const std::string good = "60e111dc03140faf5e697f36d5d8fae3";
  std::string id, pw;
  for (const std::string& bad : {std::string(), good.substr(0, 17), good.substr(0, 31), good + "0",
                                 std::string("zz") + good.substr(2)})
    EXPECT_EQ(unseal(bad, id, pw), -1) << "'" << bad << "'";
}

TEST_F(IdPw, AnyCharacterButAHexDigitIsRefused) {
  // A bad digit in any place, high or low half of a byte, even where the
  // byte it would give is the right one ("z" read as 0xF0 plus the low
  // digit would stand for "f").
  const std::string good = "60e111dc03140faf5e697f36d5d8fae3";
  std::string id, pw;
  ASSERT_EQ(unseal(good, id, pw), 0);
  // Even places are high halves, odd ones low. Place 28 holds an "f", the case described above.
  for (std::size_t at : {0u, 1u, 15u, 16u, 28u, 31u})
    for (char c : {'z', 'g', 'G', ' ', '-', 'x', '\xff'}) {
      std::string bad = good;
      bad[at] = c;
      EXPECT_EQ(unseal(bad, id, pw), -1) << "'" << c << "' at " << at;
    }
}

TEST_F(IdPw, UpperCaseDigitsUnsealLikeLowerCase) {
  std::string text = seal("Admin", "s3cret!");
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string id, pw;
  ASSERT_EQ(unseal(text, id, pw), 0);
  EXPECT_EQ(id, "Admin");
  EXPECT_EQ(pw, "s3cret!");
}

TEST_F(IdPw, ForeignKeyIsRefused) {
  const std::string text = seal("abc", "12345");
  // One flipped bit, 0x67 to 0x27, is enough.
  keys_.second[2] ^= 0x40;
  std::string id, pw;
  EXPECT_EQ(unseal(text, id, pw), -1);
}

TEST_F(IdPw, OutputCapacitiesCountTheNul) {
  const std::string text = seal("abc", "12345");
  std::string id, pw;
  // Exact fits: 3 + 1 and 5 + 1.
  EXPECT_EQ(unseal(text, id, pw, 4, 6), 0);
  EXPECT_EQ(id, "abc");
  EXPECT_EQ(pw, "12345");
  EXPECT_EQ(unseal(text, id, pw, 3, 6), -1);
  EXPECT_EQ(unseal(text, id, pw, 4, 5), -1);
}

TEST_F(IdPw, MissingArgumentsOrKeysAreRefused) {
  char out[64], id[64], pw[64];
  EXPECT_EQ(seal_idpw(nullptr, "a", "b", out, sizeof out).value(), -1);
  EXPECT_EQ(seal_idpw(&keys_, nullptr, "b", out, sizeof out).value(), -1);
  EXPECT_EQ(seal_idpw(&keys_, "a", nullptr, out, sizeof out).value(), -1);
  EXPECT_EQ(seal_idpw(&keys_, "a", "b", nullptr, 64).value(), -1);
  const std::string text = seal("a", "b");
  EXPECT_EQ(unseal_idpw(nullptr, text.c_str(), id, 64, pw, 64).value(), -1);
  EXPECT_EQ(unseal_idpw(&keys_, nullptr, id, 64, pw, 64).value(), -1);
  EXPECT_EQ(unseal_idpw(&keys_, text.c_str(), nullptr, 64, pw, 64).value(), -1);
  EXPECT_EQ(unseal_idpw(&keys_, text.c_str(), id, 64, nullptr, 64).value(), -1);
}

// Without a configured key file the exported functions refuse to work.
class IdPwExported : public test::IsolatedTest {};

TEST_F(IdPwExported, NoKeyMaterialGivesMinusOne) {
  char out[64], id[64], pw[64];
  EXPECT_EQ(CM_encryptIDPW("abc", "12345", out, sizeof out), -1);
  // This text unseals under the example keys, so its form is not what gets it refused.
  EXPECT_EQ(CM_decryptIDPW("60e111dc03140faf5e697f36d5d8fae3", id, 64, pw, 64), -1);
}

}  // namespace
}  // namespace qor::seal
