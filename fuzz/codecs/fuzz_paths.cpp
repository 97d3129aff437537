// Fuzz target of outbound paths and articulation points: no call writes past
// a 1024-byte buffer, a failing decompose writes nothing, and what compose
// makes of a path and a point decomposes into them again.
#include <string>

#include "MR_api.h"
#include "fuzz/codecs/fuzz_buffers.h"

using qor::fuzz::Buffer;
using qor::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string value = qor::fuzz::text(in, 1100);
  const std::string path = qor::fuzz::text(in, 700);
  const std::string point = qor::fuzz::text(in, 700);

  Buffer a("keep-a"), b("keep-b");
  const int rc = MR_decomposeOutboundPath(a.get(), b.get(), value.c_str());
  check(rc == 0 || rc == -1, "decompose gave an unexpected code");
  if (rc != 0) check(a.str() == "keep-a" && b.str() == "keep-b", "a failed decompose wrote");

  Buffer out;
  if (MR_composeOutboundPath(path.c_str(), point.c_str(), out.get()) == 0) {
    check(out.str().size() <= 1023, "composed path too long");
    const bool plain =
        !path.empty() && path.find_first_of("&~*", path.size() - 1) == path.size() - 1 &&
        point.find_first_of("&~*>") == std::string::npos && path.find('>') == std::string::npos;
    Buffer p, q;
    const int back = MR_decomposeOutboundPath(p.get(), q.get(), out.get());
    if (plain) check(back == 0 && p.str() == path && q.str() == point, "path does not round-trip");
  }

  Buffer c, d;
  (void)MR_decomposeArticulationPoint(c.get(), d.get(), value.c_str());
  if (MR_composeArticulationPoint(nullptr, point.c_str(), out.get()) == 0 &&
      point.find('>') == std::string::npos) {
    Buffer plain, marked;
    check(MR_decomposeArticulationPoint(plain.get(), marked.get(), out.get()) == 0 &&
              marked.str() == point,
          "a marked point does not round-trip");
  }
  return 0;
}
