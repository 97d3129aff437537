// The per-thread failure detail. Setting it never fails its caller: when
// memory runs out the detail is left empty.
#include "core/last_error.h"

#include "platform/env.h"
#include "platform/per_thread.h"

namespace qor::last_error {
namespace {

// Its own type, so that it is not the memory another part keeps per thread.
struct Detail {
  std::string text;
};

std::string& slot() noexcept { return env::per_thread<Detail>().text; }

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
