// The shared list steps of the value codecs: one implementation of counting,
// indexing, keyed lookup, add-or-replace, removal and the field scans, used by
// every codec of address, proxy, outbound-proxy, key and product lists.
#include "codecs/list.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/errlog.h"

namespace qor::codec {

namespace {
constexpr auto npos = std::string_view::npos;

[[nodiscard]] char sep_of(Shape shape) noexcept { return static_cast<char>(shape); }
}  // namespace

Text& Text::add(std::string_view s) noexcept {
  if (!ok_ || s.size() > kMaxText - len_) {
    ok_ = false;
    return *this;
  }
  if (s.empty()) return *this;
  std::memcpy(buf_.data() + len_, s.data(), s.size());
  len_ += s.size();
  buf_[len_] = '\0';
  return *this;
}

Text& Text::add_decimal(unsigned value) noexcept {
  char digits[16];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  if (ec != std::errc{}) {
    ok_ = false;
    return *this;
  }
  return add(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void Text::copy_to(char* dst) const noexcept { std::memcpy(dst, buf_.data(), len_ + 1); }

int count(Shape shape, std::string_view list) noexcept {
  const auto seps = static_cast<int>(std::count(list.begin(), list.end(), sep_of(shape)));
  if (shape == Shape::tab) return seps;
  return list.empty() ? 0 : seps + 1;
}

std::optional<Span> nth(Shape shape, std::string_view list, unsigned n) noexcept {
  if (n == 0) return std::nullopt;
  const char sep = sep_of(shape);
  // A bar list's first element starts at the list's start; a tab list's
  // records each start at their own tab.
  std::size_t pos = 0;
  for (unsigned steps = shape == Shape::bar ? n - 1 : n; steps > 0; --steps) {
    const std::size_t at = list.find(sep, pos);
    if (at == npos) return std::nullopt;
    pos = at + 1;
  }
  const std::size_t begin = shape == Shape::bar ? pos : pos - 1;
  const std::size_t end = list.find(sep, pos);
  return Span{begin, end == npos ? list.size() : end};
}

std::optional<Span> find(Shape shape, std::string_view list, std::string_view key,
                         KeyEnd ends) noexcept {
  const char sep = sep_of(shape);
  // An element holds no separator of its list past its first character, so
  // a key that does would never match a whole element.
  if (key.empty() || key.find(sep, shape == Shape::tab ? 1 : 0) != npos) return std::nullopt;
  std::size_t begin = shape == Shape::bar ? 0 : list.find(sep);
  if (list.empty()) begin = npos;
  while (begin != npos) {
    const std::size_t end = list.find(sep, shape == Shape::tab ? begin + 1 : begin);
    const Span span{begin, end == npos ? list.size() : end};
    const std::string_view element = text_of(list, span);
    if (element.starts_with(key) && ends(element.substr(key.size()))) return span;
    if (end == npos) break;
    begin = shape == Shape::bar ? end + 1 : end;
  }
  return std::nullopt;
}

bool append(Shape shape, std::string_view list, std::string_view element, Text& out) noexcept {
  out.add(list);
  if (shape == Shape::bar && !list.empty()) out.add('|');
  out.add(element);
  return out.ok();
}

bool put(Shape shape, std::string_view list, std::string_view key, KeyEnd ends,
         std::string_view element, Text& out) noexcept {
  const auto at = find(shape, list, key, ends);
  if (!at) return append(shape, list, element, out);
  out.add(list.substr(0, at->begin)).add(element).add(list.substr(at->end));
  return out.ok();
}

bool remove(Shape shape, std::string_view list, Span s, Text& out) noexcept {
  if (shape == Shape::tab) {
    out.add(list.substr(0, s.begin)).add(list.substr(s.end));
  } else if (s.end < list.size()) {
    out.add(list.substr(0, s.begin)).add(list.substr(s.end + 1));
  } else if (s.begin > 0) {
    out.add(list.substr(0, s.begin - 1));
  }
  return out.ok();
}

Status query_three(std::string_view list, unsigned short index, char* first, char* second,
                   char* third) noexcept {
  const auto at = nth(Shape::tab, list, index);
  if (!at) return Code::item_not_found;
  const Fields f = split_three(list.substr(at->begin + 1));
  return write_outputs({{first, f[0]}, {second, f[1]}, {third, f[2]}}) ? Code::ok : Code::failed;
}

Status remove_keyed(Shape shape, char* list, std::string_view key, KeyEnd ends) noexcept {
  const std::string_view current(list);
  const auto at = find(shape, current, key, ends);
  if (!at) return Code::item_not_found;
  Text result;
  if (!remove(shape, current, *at, result)) return Code::failed;
  result.copy_to(list);
  return Code::ok;
}

namespace {
[[nodiscard]] std::string_view up_to_tab(std::string_view text) noexcept {
  return text.substr(0, text.find('\t'));
}
}  // namespace

Fields split_two(std::string_view text) noexcept {
  const std::size_t sep = text.find(kFieldSep);
  if (sep == npos) return {text, std::nullopt, std::nullopt};
  return {text.substr(0, sep), up_to_tab(text.substr(sep + kFieldSep.size())), std::nullopt};
}

Fields split_three(std::string_view text) noexcept {
  const std::size_t first = text.find(kFieldSep);
  if (first == npos) return {text, std::nullopt, std::nullopt};
  const std::size_t second_start = first + kFieldSep.size();
  const std::size_t second = text.find(kFieldSep, second_start);
  if (second == npos) return {text.substr(0, first), text.substr(second_start), std::nullopt};
  return {text.substr(0, first), text.substr(second_start, second - second_start),
          up_to_tab(text.substr(second + kFieldSep.size()))};
}

bool write_outputs(std::initializer_list<Output> outputs) noexcept {
  for (const Output& o : outputs)
    if (o.text && o.text->size() > kMaxText) return false;
  for (const Output& o : outputs) {
    if (!o.text) continue;
    if (!o.text->empty()) std::memcpy(o.dst, o.text->data(), o.text->size());
    o.dst[o.text->size()] = '\0';
  }
  return true;
}

unsigned short leading_number(std::string_view text) noexcept {
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = (value * 10 + static_cast<unsigned>(c - '0')) & 0xFFFFu;
  }
  return static_cast<unsigned short>(value);
}

bool separable(std::string_view field) noexcept {
  if (field.find(kFieldSep) != npos) return false;
  for (std::size_t k = 1; k < kFieldSep.size(); ++k)
    if (field.ends_with(kFieldSep.substr(0, k)) &&
        kFieldSep.substr(k) == kFieldSep.substr(0, kFieldSep.size() - k))
      return false;
  return true;
}

Status illegal_parameters(int line) noexcept {
  log::error(log::kL2, line, "Illegal parameters!", nullptr);
  return Code::illegal_parameters;
}

Status failed(const char* message, int line) noexcept {
  log::error(log::kL2, line, message, nullptr);
  return Code::failed;
}

}  // namespace qor::codec
