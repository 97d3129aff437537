// The rows of core/status.def as a table, and the look-ups of a status's
// name, sentence and exit class in it.
#include "core/status.h"

#include <cstddef>
#include <string_view>

namespace qor {
namespace {

struct Row {
  Code code;
  const char* name;
  ExitClass exit;
  const char* text;
};

constexpr Row kRows[] = {
#define QOR_STATUS(id, value, name, exit, text) {Code::id, name, ExitClass::exit, text},
#include "core/status.def"
#undef QOR_STATUS
};

// A look-up by value finds one row, and a name names one code.
constexpr bool rows_distinct() noexcept {
  for (std::size_t i = 0; i < std::size(kRows); ++i)
    for (std::size_t j = i + 1; j < std::size(kRows); ++j)
      if (kRows[i].code == kRows[j].code ||
          std::string_view(kRows[i].name) == std::string_view(kRows[j].name))
        return false;
  return true;
}
static_assert(rows_distinct(), "two rows of core/status.def share a value or a name");

const Row* find(Status s) noexcept {
  for (const Row& r : kRows)
    if (r.code == s.code()) return &r;
  return nullptr;
}

}  // namespace

const char* status_name(Status s) noexcept {
  const Row* r = find(s);
  return r != nullptr ? r->name : "UNKNOWN";
}

const char* status_text(Status s) noexcept {
  const Row* r = find(s);
  return r != nullptr ? r->text : "Unknown status.";
}

ExitClass exit_class(Status s) noexcept {
  const Row* r = find(s);
  return r != nullptr ? r->exit : ExitClass::failed;
}

}  // namespace qor
