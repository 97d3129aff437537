// The per-thread failure detail. Setting it never fails its caller: when
// memory runs out the detail is left empty.
#include "core/last_error.h"

#include "platform/env.h"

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

void set_for(std::string_view path, std::string_view what, bool with_os_text) noexcept {
  try {
    std::string text(path);
    text.append(": ").append(what);
    if (with_os_text) {
      const std::string os = env::last_error_text();
      if (!os.empty()) text.append(": ").append(os);
    }
    slot() = std::move(text);
  } catch (...) {
    slot().clear();
  }
}

void clear() noexcept { slot().clear(); }

const std::string& detail() noexcept { return slot(); }

}  // namespace qor::last_error
