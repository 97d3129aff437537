// A test with its own store (error log switched on, in the test's directory)
// and its own sealing key file with the example key material, both named in
// the test's own hive. log_lines() gives what the codecs logged.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "QOR_api.h"
#include "platform/env.h"
#include "tests/support/fixture.h"

namespace qor::test {

// The example key material (not a key to deploy) and what it seals.
inline constexpr const char* kExampleKeys =
    "0123456789abcdef 23456789abcdef01 456789abcdef0123 1234567890abcdef\n";
inline constexpr const char* kSealedEmpty = "aceca98d7513df6d";                // "" and ""
inline constexpr const char* kSealedAbc = "60e111dc03140faf5e697f36d5d8fae3";  // "abc", "12345"

class CodecTest : public IsolatedTest {
 protected:
  CodecTest() { setup(true); }

  // Writes the hive (with or without "SealKeyFile"), the key file and a store
  // that logs into the test's directory, and opens the log.
  void setup(bool with_keys) {
    configure_store();
    if (with_keys) {
      write_file(key_path(), kExampleKeys, 0600);
      ASSERT_TRUE(env::hive::write_string(env::hive::kProductKey, "SealKeyFile", key_path()));
    }
    write_file(store_file(), "CFG_CFG_DEBUG_LOG_ON=1\r\nDebugLogPath=" + dir_.path() + "\r\n");
    char value[1024];
    unsigned short len = sizeof value;
    ASSERT_EQ(QOR_getCfgData("CFG_CFG_DEBUG_LOG_ON", value, &len), 0);
  }

  [[nodiscard]] std::string key_path() const { return dir_ / "seal.key"; }

  // The message part of each log record ("Illegal parameters!, [QOR_configL2(").
  [[nodiscard]] std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(dir_ / "CFG_error.log"));
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find("[Error],");
      const auto end = line.rfind('(');
      if (at != std::string::npos && end != std::string::npos && end > at)
        out.push_back(line.substr(at + 8, end + 1 - at - 8));
    }
    return out;
  }
};

}  // namespace qor::test
