// Host identifiers and address lists through the exported functions.
#include <gtest/gtest.h>

#include <string>

#include "MR_api.h"
#include "tests/codecs/buffers.h"

namespace qor::test {
namespace {

TEST(HostId, ComposeLeavesOutMissingParts) {
  struct Case {
    const char *point, *path, *host, *expected;
  };
  const Case cases[] = {
      {"ap1", "r1&", "mail1", "ap1>r1&mail1"},
      {nullptr, "r1&", "mail1", "r1&mail1"},
      {"", "r1&", "mail1", "r1&mail1"},
      {"ap1", "", "mail1", "ap1>mail1"},
      {"ap1", nullptr, "mail1", "ap1>mail1"},
      {nullptr, nullptr, "mail1", "mail1"},
      {nullptr, nullptr, "", ""},
  };
  for (const Case& c : cases) {
    Buf out;
    EXPECT_EQ(MR_composeHostID(c.point, c.path, c.host, out), 0);
    EXPECT_EQ(out.str(), c.expected);
  }
}

TEST(HostId, DecomposeWritesOnlyWhatIsThere) {
  struct Case {
    const char *id, *point, *path, *host;
  };
  const Case cases[] = {
      {"ap1>r1&mail1", "ap1", "r1&", "mail1"},
      {"r1&r2~mail1", "<untouched>", "r1&r2~", "mail1"},
      {"ap1>mail1", "ap1", "<untouched>", "mail1"},
      {"mail1", "<untouched>", "<untouched>", "mail1"},
      {"a>b>c*d", "a", "b>c*", "d"},
      {"r1&", "<untouched>", "r1&", ""},
  };
  for (const Case& c : cases) {
    Buf point, path, host;
    EXPECT_EQ(MR_decomposeHostID(point, path, host, c.id), 0);
    EXPECT_EQ(point.str(), c.point) << c.id;
    EXPECT_EQ(path.str(), c.path) << c.id;
    EXPECT_EQ(host.str(), c.host) << c.id;
  }
}

TEST(HostId, RefusesMissingArgumentsAndOverlongResults) {
  Buf out, a, b;
  EXPECT_EQ(MR_composeHostID("ap", "p&", nullptr, out), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(MR_composeHostID("ap", "p&", "h", nullptr), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(MR_decomposeHostID(a, b, nullptr, "x"), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(MR_decomposeHostID(a, b, out, nullptr), QOR_ERR_ILLEGAL_PARAMETERS);
  const std::string half(512, 'h');
  EXPECT_EQ(MR_composeHostID(half.c_str(), "&", half.c_str(), out), -1);
  EXPECT_TRUE(out.untouched());
  EXPECT_EQ(MR_composeHostID(half.c_str(), "&", std::string(509, 'h').c_str(), out), 0);
  EXPECT_EQ(out.str().size(), 1023u);
}

TEST(AddrList, AddAndRemove) {
  struct Case {
    const char* list;
    const char* host;
    unsigned short port;
    int add_rc;
    const char* after_add;
    int remove_rc;
    const char* after_remove;
  };
  const Case cases[] = {
      {"", "mail1", 25, 0, "mail1:25", -2100, ""},
      {"mail1:25", "mail1", 25, 0, "mail1:25", 0, ""},
      {"mail1:25|mail2:587", "mail1", 25, 0, "mail1:25|mail2:587", 0, "mail2:587"},
      {"mail2:587|mail1:25", "mail1", 25, 0, "mail2:587|mail1:25", 0, "mail2:587"},
      {"a:1|mail1:25|b:2", "mail1", 25, 0, "a:1|mail1:25|b:2", 0, "a:1|b:2"},
      {"mail2:587", "mail1", 65535, 0, "mail2:587|mail1:65535", -2100, "mail2:587"},
      // Whole elements only: "mail1:250" does not hold "mail1:25" ...
      {"mail1:250", "mail1", 25, 0, "mail1:250|mail1:25", -2100, "mail1:250"},
      // ... and removing "mail1:25" does not cut into "xmail1:25".
      {"xmail1:25|mail1:25", "mail1", 25, 0, "xmail1:25|mail1:25", 0, "xmail1:25"},
      {"xmail1:25", "mail1", 25, 0, "xmail1:25|mail1:25", -2100, "xmail1:25"},
  };
  for (const Case& c : cases) {
    Buf list(c.list);
    EXPECT_EQ(MR_addAddrToHost(c.host, c.port, list), c.add_rc) << c.list;
    EXPECT_EQ(list.str(), c.after_add) << c.list;
    list.set(c.list);
    EXPECT_EQ(MR_removeAddrFromHost(c.host, c.port, list), c.remove_rc) << c.list;
    EXPECT_EQ(list.str(), c.after_remove) << c.list;
  }
}

TEST(AddrList, RefusesWhatWouldNotFitOrBreakTheList) {
  std::string full = bar_list(1015);
  Buf list(full);
  const std::string host(1023 - full.size() - 3, 'n');  // "|" host ":1" fills 1023 exactly
  EXPECT_EQ(MR_addAddrToHost((host + "x").c_str(), 1, list), -1);
  EXPECT_EQ(list.str(), full);
  EXPECT_EQ(MR_addAddrToHost(host.c_str(), 1, list), 0);
  EXPECT_EQ(list.str().size(), 1023u);
  // A host with "|" would add two elements; one with ":" would read back as another host.
  list.set("a:1");
  EXPECT_EQ(MR_addAddrToHost("b|c", 3, list), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(MR_addAddrToHost("a:1", 3, list), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(list.str(), "a:1");
  EXPECT_EQ(MR_addAddrToHost(nullptr, 1, list), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(MR_addAddrToHost("a", 1, nullptr), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(MR_removeAddrFromHost(nullptr, 1, list), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(MR_removeAddrFromHost("a", 1, nullptr), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(list.str(), "a:1");
}

TEST(AddrList, CountAndQuery) {
  EXPECT_EQ(MR_queryAddrNo(""), 0);
  EXPECT_EQ(MR_queryAddrNo("a:1"), 1);
  EXPECT_EQ(MR_queryAddrNo("mail1:25|mail2:587"), 2);
  EXPECT_EQ(MR_queryAddrNo(nullptr), QOR_ERR_ILLEGAL_PARAMETERS);

  struct Case {
    unsigned short index;
    const char* list;
    int rc;
    const char* host;
    unsigned short port;
  };
  const Case cases[] = {
      {1, "mail1:25|mail2:587", 0, "mail1", 25},
      {2, "mail1:25|mail2:587", 0, "mail2", 587},
      {3, "mail1:25|mail2:587", -2100, "<untouched>", 7},
      {1, "mail1:0", -2100, "<untouched>", 7},
      {1, "mail1|mail2:25", -2100, "<untouched>", 7},  // the ":" of the next element is not its
      {1, "mail1:x", -2100, "<untouched>", 7},
      {2, "a:1|", -2100, "<untouched>", 7},
      {1, "a:b:25", -2100, "<untouched>", 7},
      {1, "h:65561", 0, "h", 25},  // the port is kept to 16 bits
      {0, "a:1", -2008, "<untouched>", 7},
      {1, "", -2008, "<untouched>", 7},
  };
  for (const Case& c : cases) {
    Buf host;
    unsigned short port = 7;
    EXPECT_EQ(MR_queryAddr(c.index, host, &port, c.list), c.rc) << c.index << " " << c.list;
    EXPECT_EQ(host.str(), c.host) << c.list;
    EXPECT_EQ(port, c.port) << c.list;
  }
  Buf host;
  unsigned short port = 7;
  EXPECT_EQ(MR_queryAddr(1, nullptr, &port, "a:1"), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(MR_queryAddr(1, host, nullptr, "a:1"), QOR_ERR_ILLEGAL_PARAMETERS);
  EXPECT_EQ(MR_queryAddr(1, host, &port, nullptr), QOR_ERR_ILLEGAL_PARAMETERS);
}

}  // namespace
}  // namespace qor::test
