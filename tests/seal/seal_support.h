// Shared pieces of the sealing tests: the example key material and a way to
// name a key file in a test's own hive.
#pragma once

#include <chrono>
#include <string>

#include "seal/cbcm.h"
#include "seal/keys.h"
#include "tests/support/fixture.h"

namespace qor::test {

// The example key material (not a key to deploy) and its key-file text.
inline constexpr const char* kExampleKeyText =
    "0123456789abcdef 23456789abcdef01 456789abcdef0123 1234567890abcdef\n";

inline seal::KeyMaterial example_keys() {
  seal::KeyMaterial k;
  k.first = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  k.second = {0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01};
  k.third = {0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23};
  k.mask_iv = {0x12, 0x34, 0x56, 0x78, 0x90, 0xab, 0xcd, 0xef};
  return k;
}

// A second key material, for tests that change keys.
inline constexpr const char* kOtherKeyText =
    "fedcba9876543210 1032547698badcfe 0f1e2d3c4b5a6978 8796a5b4c3d2e1f0\n";

// Writes a hive file whose "SealKeyFile" names `key_file`, with `extra` value
// lines after it (a hive file of its own: POSIX).
inline void write_seal_hive(const std::string& hive_file, const std::string& key_file,
                            const std::string& extra = {}) {
  write_file(
      hive_file,
      "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\VantorSoft\\QOR]\r\n\"SealKeyFile\"=\"" +
          key_file + "\"\r\n" + extra);
}

// A test with its own hive naming its own key file (written by
// install_keys(), mode 0600 unless told otherwise). The key cache starts
// empty and checks the files on every call, so a change made by the test is
// seen by the next call however slowly the test runs.
class SealTest : public IsolatedTest {
 protected:
  SealTest() {
    seal::testing::forget_keys();
    seal::testing::set_recheck_interval(std::chrono::milliseconds(0));
  }
  ~SealTest() override {
    seal::testing::set_recheck_interval(std::chrono::milliseconds(-1));
    seal::testing::forget_keys();
  }
  [[nodiscard]] std::string key_path() const { return dir_ / "seal.key"; }
  void install_keys(const std::string& text = kExampleKeyText, unsigned mode = 0600) {
    write_file(key_path(), text, mode);
    write_seal_hive(key_path());
  }
  // Makes the hive hold a "SealKeyFile" naming `key_file`, with `extra`
  // value lines after it.
  void write_seal_hive(const std::string& key_file, const std::string& extra = {}) const {
    write_hive(seal_hive_text(key_file, extra));
  }
  static std::string seal_hive_text(const std::string& key_file, const std::string& extra = {}) {
    return (
        "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\VantorSoft\\QOR]\r\n\"SealKeyFile\"=\"" +
        reg_quote(key_file) + "\"\r\n" + extra);
  }
};

}  // namespace qor::test
