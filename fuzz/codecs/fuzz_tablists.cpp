// Fuzz target of the tab lists without credentials (product information,
// end-to-end public keys) and the two-field values: no call writes past a
// 1024-byte buffer, failures leave the list as it was, and adding an absent
// key then removing it restores the list.
#include <string>

#include "CM_api.h"
#include "MR_api.h"
#include "codecs/list.h"
#include "fuzz/codecs/fuzz_buffers.h"

using qor::fuzz::Buffer;
using qor::fuzz::check;

namespace {

void query_all(const std::string& original, int (*count)(const char*),
               int (*query)(unsigned short, char*, char*, char*, const char*)) {
  Buffer list(original);
  const int n = count(list.get());
  for (int i = 1; i <= n + 1 && i < 70000; ++i) {
    Buffer a, b, c;
    const int rc = query(static_cast<unsigned short>(i), a.get(), b.get(), c.get(), list.get());
    check(rc == 0 || rc == QOR_ERR_ITEM_NOT_FOUND || rc == -1, "query gave an unexpected code");
    check(i <= n || rc != 0, "query found a record past the end");
  }
  check(list.str() == original, "a query changed the list");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string original = qor::fuzz::text(in, 1023);
  const std::string f1 = qor::fuzz::text(in, 600);
  const std::string f2 = qor::fuzz::text(in, 600);
  const std::string f3 = qor::fuzz::text(in, 1100);

  qor::fuzz::add_then_remove(
      original, [&](char* l) { return CM_addProductInfo(f1.c_str(), f2.c_str(), f3.c_str(), l); },
      [&](char* l) { return CM_removeProductInfo(f1.c_str(), l); },
      [](const char* l) { return CM_queryProductNo(l); });
  qor::fuzz::add_then_remove(
      original, [&](char* l) { return MR_addE2EPublicKey(f1.c_str(), f2.c_str(), f3.c_str(), l); },
      [&](char* l) { return MR_removeE2EPublicKey(f1.c_str(), f2.c_str(), l); },
      [](const char* l) { return MR_queryE2EPublicKeyNo(l); });

  // A record just added or replaced reads back with its fields.
  Buffer list(original);
  if (CM_addProductInfo(f1.c_str(), f2.c_str(), f3.c_str(), list.get()) == 0) {
    Buffer second, third;
    check(CM_findProduct(f1.c_str(), second.get(), third.get(), list.get()) == 0,
          "an added product is not found");
    if (qor::codec::separable(f2))
      check(second.str() == f2 && third.str() == f3, "an added product reads back wrong");
  }

  query_all(original, CM_queryProductNo, CM_queryProduct);
  query_all(original, MR_queryE2EPublicKeyNo, MR_queryE2EPublicKey);
  Buffer second, third;
  (void)CM_findProduct(f1.c_str(), second.get(), third.get(), original.c_str());

  Buffer value;
  if (CM_composeQORInfo(f1.c_str(), f3.c_str(), value.get()) == 0) {
    Buffer a, b;
    check(CM_decomposeQORInfo(a.get(), b.get(), value.get()) == 0, "decompose failed");
    if (qor::codec::separable(f1) && f3.find('\t') == std::string::npos)
      check(a.str() == f1 && b.str() == f3, "a two-field value reads back wrong");
  }
  Buffer a, b;
  (void)CM_decomposeQORInfo(a.get(), b.get(), original.c_str());
  return 0;
}
