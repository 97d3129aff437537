// The product registration list "A;B;": how entries are found.
#include <string>

#include "install/registration.h"
#include "tests/support/fixture.h"

namespace qor::install {
namespace {

TEST(RegistrationScan, FindsWholeEntriesOnly) {
  const struct {
    const char* list;
    const char* product;
    long at;  // -1: not found
  } cases[] = {
      {"", "A", -1},    {"A;", "A", 0},   {"A;B;C;", "B", 2}, {"A;B;C;", "C", 4},
      {"AB;", "A", -1}, {"BA;", "A", -1}, {"A;B", "B", -1},  // text after the last ";"
      {"a;A;", "A", 2}, {"A;A;", "A", 0}, {";A;", "A", 1},    {"A B;", "A", -1},
  };
  for (const auto& c : cases) {
    const auto at = find_registered(c.list, c.product);
    EXPECT_EQ(at ? static_cast<long>(*at) : -1L, c.at) << c.list << " / " << c.product;
  }
}

}  // namespace
}  // namespace qor::install
