// Fuzz target of host identifiers and address lists: no call writes past a
// 1024-byte buffer, failures leave the list as it was, and adding an absent
// host:port then removing it restores the list.
#include <string>

#include "MR_api.h"
#include "fuzz/codecs/fuzz_buffers.h"

using qor::fuzz::Buffer;
using qor::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string original = qor::fuzz::text(in, 1023);
  const std::string host = qor::fuzz::text(in, 1100);
  const auto port = in.ConsumeIntegral<unsigned short>();

  qor::fuzz::add_then_remove(
      original, [&](char* l) { return MR_addAddrToHost(host.c_str(), port, l); },
      [&](char* l) { return MR_removeAddrFromHost(host.c_str(), port, l); },
      [](const char* l) { return MR_queryAddrNo(l); });

  // Every element can be asked for; an index past the end is not found.
  Buffer list(original);
  const int n = MR_queryAddrNo(list.get());
  for (int i = 1; i <= n + 1 && i < 70000; ++i) {
    Buffer out;
    unsigned short p = 0;
    const int rc = MR_queryAddr(static_cast<unsigned short>(i), out.get(), &p, list.get());
    check(rc == 0 || rc == QOR_ERR_ITEM_NOT_FOUND || rc == QOR_ERR_ILLEGAL_PARAMETERS || rc == -1,
          "query gave an unexpected code");
    check(i <= n || rc != 0, "query found an element past the end");
    check(rc != 0 || p != 0, "query gave port 0");
  }
  check(list.str() == original, "a query changed the list");

  // Host identifiers: compose what the input gives, take it apart again.
  const std::string point = qor::fuzz::text(in, 600);
  const std::string path = qor::fuzz::text(in, 600);
  Buffer id;
  if (MR_composeHostID(point.c_str(), path.c_str(), host.c_str(), id.get()) == 0) {
    check(id.str().size() <= 1023, "composed identifier too long");
    Buffer a, b, c;
    check(MR_decomposeHostID(a.get(), b.get(), c.get(), id.get()) == 0, "decompose failed");
  }
  Buffer a, b, c;
  (void)MR_decomposeHostID(a.get(), b.get(), c.get(), list.get());
  return 0;
}
