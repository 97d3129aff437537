// Small ASCII helpers that the hive's text format, the store, sealing, the
// codecs and the tool share: ASCII white space and case, and hexadecimal
// digits, all independent of the process's locale. Free of any platform,
// they sit in the lowest layer so that every layer may use them.
#pragma once

#include <cstddef>
#include <string_view>

namespace qor::ascii {

// White space as the C library sees it in the "C" locale: space, \t, \n, \v,
// \f, \r.
[[nodiscard]] constexpr bool is_space(char c) noexcept {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

[[nodiscard]] constexpr char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Equal, or beginning with `prefix`, without regard to ASCII case.
[[nodiscard]] constexpr bool iequal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}
[[nodiscard]] constexpr bool istarts_with(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && iequal(s.substr(0, prefix.size()), prefix);
}

// The value of one hexadecimal digit of either case, or -1.
[[nodiscard]] constexpr int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes the two lower-case hexadecimal digits of `byte` to `two[0]` and
// `two[1]`.
constexpr void put_hex(unsigned char byte, char* two) noexcept {
  constexpr char kDigits[] = "0123456789abcdef";
  two[0] = kDigits[byte >> 4];
  two[1] = kDigits[byte & 15];
}

}  // namespace qor::ascii
