// A test with a configured, empty store of its own, and short ways to set
// and read its values.
#pragma once

#include <optional>
#include <string>

#include "QOR_api.h"
#include "tests/support/fixture.h"

namespace qor::test {

class StoreTest : public IsolatedTest {
 protected:
  StoreTest() { configure_store(); }

  static void put(const char* name, const std::string& value) {
    ASSERT_EQ(QOR_setCfgData(name, value.c_str()), 0) << name;
  }
  // The value, or nullopt when the get fails.
  [[nodiscard]] static std::optional<std::string> value_of(const char* name) {
    char buf[1025] = {};
    unsigned short len = sizeof buf;
    if (QOR_getCfgData(name, buf, &len) != 0) return std::nullopt;
    return std::string(buf, len);
  }
};

}  // namespace qor::test
