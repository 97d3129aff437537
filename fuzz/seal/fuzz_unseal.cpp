// Fuzzes unsealing: the first two bytes give the ID and password capacities,
// the rest is the sealed text. Unsealing stays inside its buffers; whatever
// it accepts fits the capacities and seals again into a text that unseals to
// the same pair. The same bytes, split at their first NUL into an ID and a
// password, seal and unseal back unless a part is longer than 255.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/seal/fuzz_keys.h"
#include "seal/idpw.h"

using namespace qor::seal;

namespace {

const KeyMaterial kKeys = fuzz_keys();

// Capacity from one byte: 0..254 as given, 255 for the callers' usual 1024.
unsigned short capacity(std::uint8_t b) { return b == 255 ? 1024 : b; }

void round_trip(const std::string& id, const std::string& pw) {
  char sealed[1100];
  const bool fits = id.size() <= kMaxFieldLength && pw.size() <= kMaxFieldLength;
  const bool sealed_ok = seal_idpw(&kKeys, id.c_str(), pw.c_str(), sealed, sizeof sealed).is_ok();
  fuzz_check(sealed_ok == fits);
  if (!sealed_ok) return;
  std::vector<char> id2(id.size() + 1), pw2(pw.size() + 1);
  fuzz_check(unseal_idpw(&kKeys, sealed, id2.data(), static_cast<unsigned short>(id2.size()),
                         pw2.data(), static_cast<unsigned short>(pw2.size()))
                 .is_ok());
  fuzz_check(id == id2.data() && pw == pw2.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned short id_size = capacity(data[0]);
  const unsigned short pw_size = capacity(data[1]);
  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);

  // Exactly sized heap buffers, so that ASan sees a write past either end.
  std::vector<char> id(id_size == 0 ? 1 : id_size), pw(pw_size == 0 ? 1 : pw_size);
  if (unseal_idpw(&kKeys, text.c_str(), id.data(), id_size, pw.data(), pw_size).is_ok()) {
    const std::size_t id_len = std::strlen(id.data());
    const std::size_t pw_len = std::strlen(pw.data());
    fuzz_check(id_len < id_size && pw_len < pw_size);
    fuzz_check(id_len <= kMaxFieldLength && pw_len <= kMaxFieldLength);
    round_trip(id.data(), pw.data());
  }

  const std::size_t nul = text.find('\0');
  if (nul != std::string::npos)
    round_trip(text.substr(0, nul), std::string(text.c_str() + nul + 1));
  else
    round_trip(text, "");
  return 0;
}
