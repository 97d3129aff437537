// Outbound paths and articulation points.
#include <gtest/gtest.h>

#include <string>

#include "MR_api.h"
#include "tests/codecs/buffers.h"

namespace qor::test {
namespace {

TEST(OutboundPath, Compose) {
  Buf out;
  EXPECT_EQ(MR_composeOutboundPath("r1&", "ap1", out), 0);
  EXPECT_EQ(out.str(), "r1&ap1>");
  EXPECT_EQ(MR_composeOutboundPath("r1&", nullptr, out), 0);
  EXPECT_EQ(out.str(), "r1&");
  EXPECT_EQ(MR_composeOutboundPath(nullptr, "ap1", out), 0);
  EXPECT_EQ(out.str(), "ap1>");
  out.set(kSentinel);
  EXPECT_EQ(MR_composeOutboundPath(nullptr, nullptr, out), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(MR_composeOutboundPath("r1&", "ap1", nullptr), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(MR_composeOutboundPath(std::string(1023, 'p').c_str(), "", out), -1);
  EXPECT_TRUE(out.untouched());
}

TEST(OutboundPath, Decompose) {
  struct Case {
    const char* value;
    int rc;
    const char *path, *point;
  };
  const Case cases[] = {
      {"r1&ap1>", 0, "r1&", "ap1"},
      {"r1&r2*ap1>", 0, "r1&r2*", "ap1"},
      {"r1&", 0, "r1&", "<untouched>"},
      {"ap1>", 0, "<untouched>", "ap1"},
      {"ap1>rest", 0, "<untouched>", "ap1"},
      {"", 0, "<untouched>", "<untouched>"},
      {"r1&ap1", -1, "<untouched>", "<untouched>"},  // a point without ">": nothing written
      {"ap1", -1, "<untouched>", "<untouched>"},
  };
  for (const Case& c : cases) {
    Buf path, point;
    EXPECT_EQ(MR_decomposeOutboundPath(path, point, c.value), c.rc) << c.value;
    EXPECT_EQ(path.str(), c.path) << c.value;
    EXPECT_EQ(point.str(), c.point) << c.value;
  }
  Buf a;
  EXPECT_EQ(MR_decomposeOutboundPath(nullptr, a, "x&"), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(MR_decomposeOutboundPath(a, nullptr, "x&"), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(MR_decomposeOutboundPath(a, a, nullptr), QOR_ERR_ILLEGAL_PARAMETERS);
}

TEST(ArticulationPoint, ComposeTakesExactlyOneForm) {
  Buf out;
  EXPECT_EQ(MR_composeArticulationPoint("X", nullptr, out), 0);
  EXPECT_EQ(out.str(), "X");
  EXPECT_EQ(MR_composeArticulationPoint(nullptr, "Y", out), 0);
  EXPECT_EQ(out.str(), "Y>");
  out.set(kSentinel);
  EXPECT_EQ(MR_composeArticulationPoint("X", "Y", out), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(MR_composeArticulationPoint(nullptr, nullptr, out), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(MR_composeArticulationPoint("X", nullptr, nullptr), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(MR_composeArticulationPoint(nullptr, std::string(1023, 'y').c_str(), out), -1);
  EXPECT_TRUE(out.untouched());
}

TEST(ArticulationPoint, Decompose) {
  Buf plain, marked;
  EXPECT_EQ(MR_decomposeArticulationPoint(plain, marked, "Y>"), 0);
  EXPECT_TRUE(plain.untouched());
  EXPECT_EQ(marked.str(), "Y");
  marked.set(kSentinel);
  EXPECT_EQ(MR_decomposeArticulationPoint(plain, marked, "X"), 0);
  EXPECT_EQ(plain.str(), "X");
  EXPECT_TRUE(marked.untouched());
  EXPECT_EQ(MR_decomposeArticulationPoint(plain, marked, "a>b>"), 0);
  EXPECT_EQ(marked.str(), "a");
  EXPECT_EQ(MR_decomposeArticulationPoint(plain, marked, ""), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(MR_decomposeArticulationPoint(nullptr, marked, "X"), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(MR_decomposeArticulationPoint(plain, nullptr, "X"), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(MR_decomposeArticulationPoint(plain, marked, nullptr), QOR_ERR_ILLEGAL_PARAMETERS);
}

}  // namespace
}  // namespace qor::test
