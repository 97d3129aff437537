// Shared pieces of the codec fuzz targets: caller buffers of exactly 1024
// bytes on the heap (so AddressSanitizer reports any write past them), a
// check that aborts with a message, and the add-then-remove property.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "QOR_status.h"

namespace qor::fuzz {

inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

// Gives sealing the example key material (not a key to deploy): a key file
// of mode 0600 and a hive naming it, in a fresh temporary directory that
// QOR_REGISTRY points at.
inline void install_example_keys() {
  char dir[] = "/tmp/qorfuzz-XXXXXX";
  check(::mkdtemp(dir) != nullptr, "cannot make a temporary directory");
  const std::string keys = std::string(dir) + "/seal.key";
  const std::string hive = std::string(dir) + "/registry.reg";
  std::ofstream(keys) << "0123456789abcdef 23456789abcdef01 456789abcdef0123 1234567890abcdef\n";
  ::chmod(keys.c_str(), 0600);
  std::ofstream(hive) << "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\VantorSoft\\QOR]\r\n"
                         "\"SealKeyFile\"=\""
                      << keys << "\"\r\n";
  ::setenv("QOR_REGISTRY", hive.c_str(), 1);
}

// A 1024-byte caller buffer holding a NUL-terminated text.
class Buffer {
 public:
  static constexpr std::size_t kSize = 1024;
  explicit Buffer(const std::string& text = "") : bytes_(std::make_unique<char[]>(kSize)) {
    set(text);
  }
  void set(const std::string& text) {
    const std::size_t n = std::min(std::strlen(text.c_str()), kSize - 1);
    std::memcpy(bytes_.get(), text.data(), n);
    bytes_[n] = '\0';
  }
  [[nodiscard]] char* get() { return bytes_.get(); }
  [[nodiscard]] std::string str() const { return std::string(bytes_.get()); }
  [[nodiscard]] bool terminated() const {
    return std::memchr(bytes_.get(), '\0', kSize) != nullptr;
  }

 private:
  std::unique_ptr<char[]> bytes_;
};

// A text of up to `max` characters, cut at its first NUL as a C caller's
// string would be.
inline std::string text(FuzzedDataProvider& in, std::size_t max) {
  std::string s = in.ConsumeRandomLengthString(max);
  return std::string(s.c_str());
}

// For a key that the list does not hold: `add` on the list gives 0 with one
// element more, or a refusal (-1, -2008) that leaves the list as it was; after
// a successful add, `remove` gives 0 and the original list back. `absent`
// tells whether the key is missing (a remove on a copy found nothing).
template <class Add, class Remove, class Count>
void add_then_remove(const std::string& original, Add add, Remove remove, Count count) {
  Buffer probe(original);
  if (remove(probe.get()) != QOR_ERR_ITEM_NOT_FOUND) return;  // the key is there
  check(probe.str() == original, "a remove that found nothing changed the list");
  Buffer list(original);
  const int before = count(list.get());
  const int rc = add(list.get());
  check(list.terminated(), "add left no NUL within 1024 bytes");
  if (rc != 0) {
    check(rc == -1 || rc == QOR_ERR_ILLEGAL_PARAMETERS, "add failed with an unexpected code");
    check(list.str() == original, "a failed add changed the list");
    return;
  }
  check(list.str().size() <= 1023, "add made a list longer than 1023 characters");
  check(count(list.get()) == before + 1, "add did not add exactly one element");
  check(remove(list.get()) == 0, "remove did not find the element just added");
  check(list.str() == original, "add then remove did not restore the list");
}

}  // namespace qor::fuzz
