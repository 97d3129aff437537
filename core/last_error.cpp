// The per-thread failure detail. Setting it never fails its caller: when
// memory runs out the detail is left empty.
#include "core/last_error.h"

namespace qor::last_error {
namespace {

std::string& slot() noexcept {
  thread_local std::string text;
  return text;
}

}  // namespace

void set(std::string_view detail) noexcept {
  try {
    slot().assign(detail);
  } catch (...) {
    slot().clear();
  }
}

void clear() noexcept { slot().clear(); }

const std::string& detail() noexcept { return slot(); }

}  // namespace qor::last_error
