// The key file: its text form and the checks made before it is trusted.
#include "seal/keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/seal/seal_support.h"

namespace qor::seal {
namespace {

TEST(KeyText, ParsesFourWordsOfSixteenDigits) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {test::kExampleKeyText, true},
      {"0123456789ABCDEF 23456789abcdef01 456789abcdef0123 1234567890ABCDEF", true},
      {"\r\n 0123456789abcdef\t23456789abcdef01\n\n456789abcdef0123\r\n1234567890abcdef \r\n",
       true},
      {"", false},
      {"0123456789abcdef 23456789abcdef01 456789abcdef0123", false},
      {"0123456789abcdef 23456789abcdef01 456789abcdef0123 1234567890abcdef 00", false},
      {"0123456789abcde 23456789abcdef01 456789abcdef0123 1234567890abcdef", false},
      {"0123456789abcdef0 23456789abcdef01 456789abcdef0123 1234567890abcdef", false},
      {"0123456789abcdeg 23456789abcdef01 456789abcdef0123 1234567890abcdef", false},
      {"0x23456789abcdef 23456789abcdef01 456789abcdef0123 1234567890abcdef", false},
      {"0123456789abcdef,23456789abcdef01 456789abcdef0123 1234567890abcdef", false},
  };
  for (const Case& c : cases) {
    KeyMaterial k;
    EXPECT_EQ(parse_key_text(c.text, k), c.ok) << "'" << c.text << "'";
  }
  KeyMaterial k;
  ASSERT_TRUE(parse_key_text(test::kExampleKeyText, k));
  const KeyMaterial want = test::example_keys();
  EXPECT_EQ(k.first, want.first);
  EXPECT_EQ(k.second, want.second);
  EXPECT_EQ(k.third, want.third);
  EXPECT_EQ(k.mask_iv, want.mask_iv);
  std::string text = key_text(k);
  EXPECT_EQ(text, test::kExampleKeyText);
}

TEST(KeyFile, RefusedUnlessPrivateRegularAndWellFormed) {
  test::TempDir dir;
  const std::string good = dir / "good.key";
  test::write_file(good, test::kExampleKeyText, 0600);
  KeyMaterial k;
  EXPECT_TRUE(load_key_file(good, k));
  ::chmod(good.c_str(), 0640);  // group access is allowed
  EXPECT_TRUE(load_key_file(good, k));
  for (unsigned mode : {0644u, 0602u, 0606u}) {
    ::chmod(good.c_str(), mode);
    EXPECT_FALSE(load_key_file(good, k)) << std::oct << mode;
  }
  EXPECT_FALSE(load_key_file(dir / "missing.key", k));
  EXPECT_FALSE(load_key_file(dir.path(), k));  // a directory
  const std::string bad = dir / "bad.key";
  test::write_file(bad, "0123456789abcdef 23456789abcdef01\n", 0600);
  EXPECT_FALSE(load_key_file(bad, k));
  const std::string big = dir / "big.key";
  test::write_file(big, std::string(test::kExampleKeyText) + std::string(kMaxKeyFileSize, ' '),
                   0600);
  EXPECT_FALSE(load_key_file(big, k));
}

}  // namespace
}  // namespace qor::seal
