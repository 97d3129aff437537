// Fuzz target of proxy lists with sealed credentials: no call writes past a
// 1024-byte buffer, failures leave the list as it was, adding an absent
// host:port then removing it restores the list, and an added proxy reads
// back with its host, port, type and credentials.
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
  const auto type = in.ConsumeIntegralInRange<unsigned short>(0, 3);
  const bool sealed = in.ConsumeBool();
  const std::string id = qor::fuzz::text(in, 300);
  const std::string password = qor::fuzz::text(in, 300);
  const char* id_arg = sealed ? id.c_str() : nullptr;
  const char* password_arg = sealed ? password.c_str() : nullptr;

  auto add = [&](char* l) {
    return MR_addProxyToProxyHost(host.c_str(), port, type, id_arg, password_arg, l);
  };
  qor::fuzz::add_then_remove(
      original, add, [&](char* l) { return MR_removeProxyFromProxyHost(host.c_str(), port, l); },
      [](const char* l) { return MR_queryProxyNo(l); });

  // Added to an empty list, the proxy reads back as it was given.
  Buffer one("");
  if (add(one.get()) == 0 && port != 0) {
    Buffer h, i, p;
    unsigned short got_port = 0, got_type = 9;
    check(MR_queryProxy(1, h.get(), &got_port, &got_type, i.get(), p.get(), one.get()) == 0,
          "an added proxy cannot be read");
    check(h.str() == host && got_port == port && got_type == type, "a proxy reads back wrong");
    if (sealed) check(i.str() == id && p.str() == password, "credentials read back wrong");
  }

  Buffer list(original);
  const int n = MR_queryProxyNo(list.get());
  for (int k = 1; k <= n + 1 && k < 70000; ++k) {
    Buffer h("keep"), i("keep"), p("keep");
    unsigned short got_port = 0, got_type = 0;
    const int rc = MR_queryProxy(static_cast<unsigned short>(k), h.get(), &got_port, &got_type,
                                 i.get(), p.get(), list.get());
    check(rc == 0 || rc == -1 || rc == QOR_ERR_ITEM_NOT_FOUND, "query gave an unexpected code");
    check(k <= n || rc != 0, "query found an element past the end");
    if (rc != 0) check(h.str() == "keep" && i.str() == "keep", "a failed query wrote");
    if (rc == 0) check(got_type < 3 && got_port != 0, "query gave a bad type or port");
  }
  check(list.str() == original, "a query changed the list");
  return 0;
}
