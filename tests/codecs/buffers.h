// Test buffers for the codecs: 1024-byte caller buffers that start out
// holding a sentinel text, so a test can tell "left untouched" from
// "written", and lists of a given length.
#pragma once

#include <array>
#include <cstring>
#include <string>
#include <string_view>

namespace qor::test {

inline constexpr std::string_view kSentinel = "<untouched>";

class Buf {
 public:
  explicit Buf(std::string_view text = kSentinel) { set(text); }
  void set(std::string_view text) {
    bytes_.fill('\x5a');
    std::memcpy(bytes_.data(), text.data(), text.size());
    bytes_[text.size()] = '\0';
  }
  [[nodiscard]] char* get() { return bytes_.data(); }
  operator char*() { return bytes_.data(); }
  [[nodiscard]] std::string str() const { return std::string(bytes_.data()); }
  [[nodiscard]] bool untouched() const { return str() == kSentinel; }

 private:
  std::array<char, 1024> bytes_{};
};

// A bar list of "hN:1" elements at least `length` characters long.
inline std::string bar_list(std::size_t length) {
  std::string list;
  for (int i = 0; list.size() < length; ++i)
    list += (list.empty() ? "h" : "|h") + std::to_string(i) + ":1";
  return list;
}

}  // namespace qor::test
