// One change of sets and removals together: the file's other lines keep
// their bytes, a name with no entry is passed over, and a refused set or
// removal leaves the file untouched and says which one it was.
#include <string>
#include <utility>
#include <vector>

#include "store/store.h"
#include "tests/support/fixture.h"

namespace qor::test {
namespace {

using Sets = std::vector<std::pair<std::string, std::string>>;
using Names = std::vector<std::string>;

class StoreApply : public IsolatedTest {
 protected:
  // Comments, a blank line, a line without "=" and leading blanks: what a
  // rewrite must keep as it is.
  const std::string before_ = "# heading\r\n  keep=1\r\nold=x\r\n\r\nword\r\ngone=y\r\n#tail=z\r\n";
  std::string file() const { return dir_ / "QOR.cfg"; }
};

TEST_F(StoreApply, SetsAndRemovalsInOneRewrite) {
  write_file(file(), before_);
  std::size_t refused = 99;
  ASSERT_EQ(
      store::apply(file().c_str(), {{"old", "new"}, {"added", "v"}}, {"gone", "absent"}, &refused),
      Status(Code::ok));
  EXPECT_EQ(refused, 99u);
  EXPECT_EQ(read_file(file()),
            "# heading\r\n  keep=1\r\nold=new\r\n\r\nword\r\n#tail=z\r\n\r\nadded=v\r\n");
}

TEST_F(StoreApply, NothingToDoLeavesTheFileAsItIs) {
  write_file(file(), before_);
  ASSERT_EQ(store::apply(file().c_str(), {{"keep", "1"}}, {"absent"}), Status(Code::ok));
  EXPECT_EQ(read_file(file()), before_);
}

TEST_F(StoreApply, ARefusedSetOrRemovalChangesNothing) {
  struct Case {
    Sets sets;
    Names removals;
    std::size_t index;
  };
  const std::vector<Case> cases = {
      {{{"old", "a"}, {"bad=name", "v"}}, {"gone"}, 1},
      {{{"old", "a"}}, {"gone", ""}, 2},
      {{{"old", "line\nbreak"}}, {}, 0},
      {{}, {"gone", std::string(1025, 'n')}, 1},
  };
  for (const Case& c : cases) {
    write_file(file(), before_);
    std::size_t refused = 99;
    EXPECT_EQ(store::apply(file().c_str(), c.sets, c.removals, &refused),
              Status(Code::illegal_parameters));
    EXPECT_EQ(refused, c.index);
    EXPECT_EQ(read_file(file()), before_);
  }
}

}  // namespace
}  // namespace qor::test
