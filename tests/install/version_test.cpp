// Version comparison: versions are decimal numbers read with the standard
// conversion (not dotted parts), and the builds decide between equal versions.
#include <string>

#include "install/version.h"
#include "tests/support/fixture.h"

namespace qor::install {
namespace {

TEST(VersionCompare, NumbersNotDottedParts) {
  const struct {
    const char *have, *have_build, *need, *need_build;
    int result;
  } cases[] = {
      {"1.5", "1", "1.10", "1", 2},  // 1.5 > 1.1
      {"1.10", "1", "1.5", "1", 1},
      {"2.0", "5", "2", "6", 1},  // equal versions: the builds decide
      {"2.0", "6", "2", "6", 2},
      {"2", "7", "2.00", "6", 2},
      {"1.5", "1", "1.5a", "1", 2},  // trailing text ignored
      {"1.4", "99", "1.5a", "0", 1},
      {" \t1.5", "1", "1.5", "2", 1},  // leading white space skipped
      {"abc", "0", "0", "0", 2},       // no number counts as 0
      {"", "", "0.1", "0", 1},
      {"1e1", "0", "9.9", "0", 2},  // the conversion's exponent form
      {"3", "10x", "3", "9", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.have, c.have_build, c.need, c.need_build), c.result)
        << c.have << "/" << c.have_build << " against " << c.need << "/" << c.need_build;
  }
}

}  // namespace
}  // namespace qor::install
