// The list-shaped values kept in the store and the steps every codec shares:
// counting, finding the n-th element or the element of a key, adding or
// replacing in place, removing, and the scans of ";CM;"-separated records.
//
// Two shapes of list exist. A bar list ("mail1:25|mail2:587") separates its
// elements with "|". A tab list ("\tA;CM;1.0;CM;dir\tB;CM;2.0;CM;dir") starts
// every record with a tab. Everything here works on views of the caller's
// text and builds results in fixed buffers of 1024 bytes (1023 characters and
// a NUL): nothing allocates, and a result that would not fit is refused
// before any caller buffer is touched.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "core/c_api.h"
#include "core/portable.h"

namespace qor::codec {

inline constexpr std::size_t kBufferSize = 1024;          // every text buffer
inline constexpr std::size_t kMaxText = kBufferSize - 1;  // characters before the NUL
inline constexpr std::string_view kFieldSep = ";CM;";
inline constexpr std::string_view kTypeChars = "&~*";  // type index 0, 1, 2

enum class Shape : char { bar = '|', tab = '\t' };

// A text being built in a fixed buffer. Once a piece does not fit, the text
// stays failed and ok() is false; it is always NUL-terminated.
class Text {
 public:
  Text() noexcept { buf_[0] = '\0'; }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;

  Text& add(std::string_view s) noexcept;
  Text& add(char c) noexcept { return add(std::string_view(&c, 1)); }
  Text& add_decimal(unsigned value) noexcept;

  [[nodiscard]] bool ok() const noexcept { return ok_; }
  [[nodiscard]] std::string_view view() const noexcept { return {buf_.data(), len_}; }
  [[nodiscard]] const char* c_str() const noexcept { return buf_.data(); }
  [[nodiscard]] char* data() noexcept { return buf_.data(); }
  // Writes the text and its NUL into `dst`, which has room for 1024 bytes.
  void copy_to(char* dst) const noexcept;

 private:
  std::array<char, kBufferSize> buf_;
  std::size_t len_ = 0;
  bool ok_ = true;
};

// An element of a list: [begin, end) of the list's text. In a tab list
// `begin` is the record's tab and `end` the next tab or the list's end; in a
// bar list `end` is the next "|" or the list's end.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

[[nodiscard]] inline std::string_view text_of(std::string_view list, Span s) noexcept {
  return list.substr(s.begin, s.end - s.begin);
}

// Whether the rest of an element behind a key ends the element's key field
// there ("mail1:25" must not match inside "mail1:250").
using KeyEnd = bool (*)(std::string_view after_key) noexcept;

// Number of elements: bar lists 0 for "" else 1 + the number of "|"; tab
// lists the number of tabs.
[[nodiscard]] int count(Shape shape, std::string_view list) noexcept;

// The n-th element (1-based), or nothing when the list has fewer.
[[nodiscard]] std::optional<Span> nth(Shape shape, std::string_view list, unsigned n) noexcept;

// The first element that begins with `key` (in a tab list the key begins
// with the record's tab) and whose key field `ends` right behind it.
[[nodiscard]] std::optional<Span> find(Shape shape, std::string_view list, std::string_view key,
                                       KeyEnd ends) noexcept;

// `list` with `element` appended ("|" before it in a non-empty bar list; a
// tab-list element brings its own tab). false when the result does not fit.
[[nodiscard]] bool append(Shape shape, std::string_view list, std::string_view element,
                          Text& out) noexcept;

// Add or replace: the element of `key` is overwritten by `element` in its
// place; without one, `element` is appended. false when it does not fit.
[[nodiscard]] bool put(Shape shape, std::string_view list, std::string_view key, KeyEnd ends,
                       std::string_view element, Text& out) noexcept;

// `list` without the element `s`. In a bar list the "|" behind it goes with
// it (the one in front of it for the last element); in a tab list the record
// goes from its tab up to the next tab.
[[nodiscard]] bool remove(Shape shape, std::string_view list, Span s, Text& out) noexcept;

// Removes the element of `key` from the list in the caller's buffer:
// Code::ok, Code::item_not_found when there is none, Code::failed when the
// result does not fit a work buffer (the list is then left as it was).
// The index-th record of a tab list split into three fields, written to the
// three outputs: Code::ok, Code::item_not_found when there is no such record,
// Code::failed when a field does not fit.
[[nodiscard]] Status query_three(std::string_view list, unsigned short index, char* first,
                                 char* second, char* third) noexcept;

[[nodiscard]] Status remove_keyed(Shape shape, char* list, std::string_view key,
                                  KeyEnd ends) noexcept;

// Fields of a ";CM;"-separated value; fields not found are absent.
using Fields = std::array<std::optional<std::string_view>, 3>;

// Field 1 before the first ";CM;", field 2 behind it up to the first tab or
// the end. Without a separator the whole text is field 1.
[[nodiscard]] Fields split_two(std::string_view text) noexcept;

// Field 1 before the first ";CM;", field 2 up to the second, field 3 behind
// it up to the first tab or the end. With one separator field 2 takes the
// whole rest, with none field 1 takes the whole text. The separators are
// searched for in all of `text`, not only the record it starts with: stored
// lists are read that way.
[[nodiscard]] Fields split_three(std::string_view text) noexcept;

// An output buffer (1024 bytes) and what to write into it; nothing to write
// leaves the buffer as it is.
struct Output {
  char* dst;
  std::optional<std::string_view> text;
};

// Writes every output when all of them fit in 1023 characters and a NUL;
// otherwise writes none and returns false.
[[nodiscard]] bool write_outputs(std::initializer_list<Output> outputs) noexcept;

// The decimal number at the start of `text`, kept to 16 bits (0 when `text`
// does not start with a digit).
[[nodiscard]] unsigned short leading_number(std::string_view text) noexcept;

[[nodiscard]] inline bool is_type_char(char c) noexcept {
  return kTypeChars.find(c) != std::string_view::npos;
}

[[nodiscard]] inline bool contains_any(std::string_view s, std::string_view chars) noexcept {
  return s.find_first_of(chars) != std::string_view::npos;
}

// Whether `field` followed by ";CM;" reads back as `field`: it holds no
// separator, and no separator straddles its end (as in "x;CM" + ";CM;").
[[nodiscard]] bool separable(std::string_view field) noexcept;

template <class... P>
[[nodiscard]] bool given(const P*... p) noexcept {
  return ((p != nullptr) && ...);
}

// Logs "Illegal parameters!" with the calling site's line and gives
// Code::illegal_parameters.
[[nodiscard]] Status illegal_parameters(int line = QOR_CALLER_LINE()) noexcept;

// Logs `message` (no detail) with the calling site's line and gives
// Code::failed.
[[nodiscard]] Status failed(const char* message, int line = QOR_CALLER_LINE()) noexcept;

}  // namespace qor::codec
