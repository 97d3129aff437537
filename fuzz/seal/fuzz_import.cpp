// Fuzzes the parsing and checking half of the end-to-end data import. It
// returns only its documented codes and stays inside the word buffers; a file
// it accepts is rebuilt from what import returned, sealed afresh, and that
// file must import to the same words, type and key text. Files with a NUL
// byte are not rebuilt: a word that begins with one comes back empty, which
// no export writes (such a file passes only through a digest that begins with
// a zero byte).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "QOR_status.h"
#include "fuzz/seal/fuzz_keys.h"
#include "seal/e2e.h"

using namespace qor::seal;

namespace {

const KeyMaterial kKeys = fuzz_keys();

struct Outcome {
  int rc;
  std::string word1, word2, type, key_text;
  bool has_key;  // the key-out buffer was not emptied
};

Outcome import_once(std::string_view file) {
  char word1[kMaxTmpStr], word2[kMaxTmpStr], type[kMaxTmpStr];
  char key_out[] = "k";
  Outcome o{};
  o.rc = import_e2e_text(&kKeys, file, word1, word2, key_out, type, o.key_text).value();
  if (o.rc == 0) {
    o.word1 = word1;
    o.word2 = word2;
    o.type = type;
    o.has_key = key_out[0] != '\0';
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxTmpStr) return 0;  // import refuses larger files before parsing
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  const Outcome first = import_once(file);
  fuzz_check(first.rc == 0 || first.rc == -1 || first.rc == QOR_ERR_FILE_IO);
  if (first.rc != 0) return 0;
  fuzz_check(first.has_key || first.key_text.empty());
  if (file.find('\0') != std::string_view::npos) return 0;

  std::string content = first.word1 + ' ' + first.word2 + ' ' +
                        (first.type.empty() ? std::string("None") : first.type) + '\n';
  if (first.has_key) content += std::string(kPublicKeyTag) + '\n' + first.key_text;
  char sealed[kMaxTmpStr];
  fuzz_check(seal_digest(&kKeys, content, sealed).is_ok());
  const std::string rebuilt = content + std::string(kEncryptedDigestTag) + '\n' + sealed;
  const Outcome second = import_once(rebuilt);
  fuzz_check(second.rc == 0 && second.word1 == first.word1 && second.word2 == first.word2 &&
             second.type == first.type && second.key_text == first.key_text &&
             second.has_key == first.has_key);
  return 0;
}
