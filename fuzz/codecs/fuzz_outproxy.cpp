// Fuzz target of outbound proxy lists: no call writes past a 1024-byte
// buffer, failures leave the list as it was, adding an absent host and port
// then removing it restores the list, and an added record reads back.
#include <string>

#include "MR_api.h"
#include "fuzz/codecs/fuzz_buffers.h"

using qor::fuzz::Buffer;
using qor::fuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qor::fuzz::install_example_keys();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string original = qor::fuzz::text(in, 1023);
  const std::string host = qor::fuzz::text(in, 1100);
  const auto port = in.ConsumeIntegral<unsigned short>();
  const auto second = in.ConsumeIntegral<unsigned short>();
  const std::string id = qor::fuzz::text(in, 300);
  const std::string password = qor::fuzz::text(in, 300);

  auto add = [&](char* l) {
    return MR_addOutProxy(host.c_str(), port, second, id.c_str(), password.c_str(), l);
  };
  qor::fuzz::add_then_remove(
      original, add, [&](char* l) { return MR_removeOutProxy(host.c_str(), port, l); },
      [](const char* l) { return MR_queryOutProxyNo(l); });

  Buffer list(original);
  if (add(list.get()) == 0) {
    Buffer i, p;
    unsigned short got_second = 0;
    check(MR_findOutProxy(host.c_str(), port, &got_second, i.get(), p.get(), list.get()) == 0,
          "an added outbound proxy is not found");
    check(got_second == second && i.str() == id && p.str() == password,
          "an outbound proxy reads back wrong");
  }

  list.set(original);
  const int n = MR_queryOutProxyNo(list.get());
  for (int k = 1; k <= n + 1 && k < 70000; ++k) {
    Buffer h("keep"), i("keep"), p("keep");
    unsigned short got_port = 0, got_second = 0;
    const int rc = MR_queryOutProxy(static_cast<unsigned short>(k), h.get(), &got_port, &got_second,
                                    i.get(), p.get(), list.get());
    check(rc == 0 || rc == -1 || rc == QOR_ERR_ITEM_NOT_FOUND, "query gave an unexpected code");
    check(k <= n || rc != 0, "query found a record past the end");
    if (rc != 0) check(h.str() == "keep" && i.str() == "keep", "a failed query wrote");
  }
  check(list.str() == original, "a query changed the list");
  return 0;
}
