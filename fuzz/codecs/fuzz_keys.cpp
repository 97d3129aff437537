// Fuzz target of sealed private keys: no call writes past a 1024-byte
// buffer, a failing decompose writes nothing, and a composed key decomposes
// into its name and key text again.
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
  const std::string value = qor::fuzz::text(in, 1100);
  const std::string name = qor::fuzz::text(in, 1000);
  const std::string key = qor::fuzz::text(in, 300);

  Buffer a("keep"), b("keep");
  const int rc = MR_decomposeE2EPrivateKey(a.get(), b.get(), value.c_str());
  check(rc == 0 || rc == -1, "decompose gave an unexpected code");
  if (rc != 0) check(a.str() == "keep" && b.str() == "keep", "a failed decompose wrote");

  Buffer out("keep");
  const int made = MR_composeSSLPrivateKey(name.c_str(), key.c_str(), out.get());
  check(made == 0 || out.str() == "keep", "a failed compose wrote");
  if (made == 0) {
    check(out.str().size() <= 1023, "composed key too long");
    Buffer n, k;
    check(MR_decomposeSSLPrivateKey(n.get(), k.get(), out.get()) == 0, "decompose failed");
    check(n.str() == name && k.str() == key, "a private key reads back wrong");
  }
  return 0;
}
