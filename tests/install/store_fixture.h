// A test with a configured, empty store of its own, short ways to set and
// read its values, and its error log.
#pragma once

#include <optional>
#include <string>

#include "QOR_api.h"
#include "core/errlog.h"
#include "tests/support/fixture.h"

namespace qor::test {

class StoreTest : public IsolatedTest {
 protected:
  StoreTest() { configure_store(); }

  static void put(const char* name, const std::string& value) {
    ASSERT_EQ(QOR_setCfgData(name, value.c_str()), 0) << name;
  }
  // Switches the error log on: records go to CFG_error.log in the test's
  // directory from the next store operation on.
  void enable_log() {
    put("CFG_CFG_DEBUG_LOG_ON", "1");
    put("DebugLogPath", dir_.path());
    qor::log::testing::reset();
    char buf[2];
    unsigned short len = sizeof buf;
    (void)QOR_getCfgData("CFG_CFG_DEBUG_LOG_ON", buf, &len);  // opens it
  }
  // Whether the log holds `record` (message, and ":" and detail) reported by
  // `source`.
  [[nodiscard]] bool logged(const std::string& record, const std::string& source) const {
    return read_file(dir_ / "CFG_error.log").find(",[Error]," + record + ", [" + source + "(") !=
           std::string::npos;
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
