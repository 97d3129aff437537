// What an atomic replace of a file means as a status: the one mapping from
// the platform's Replace outcome, given the codes each writer reports for a
// temporary file that cannot be made, a write that failed, and a file that is
// in place but whose durability is unconfirmed (a failed write too: see
// replace_file() in platform/env.h).
#pragma once

#include "core/status.h"
#include "platform/env.h"

namespace qor {

struct ReplaceCodes {
  Status cannot_create;
  Status failed;
  Status not_durable;  // never Code::ok: a crash may still take the file back
};

[[nodiscard]] constexpr Status replace_status(env::Replace r, const ReplaceCodes& codes) noexcept {
  switch (r) {
    case env::Replace::done:
      return Code::ok;
    case env::Replace::cannot_create:
      return codes.cannot_create;
    case env::Replace::failed:
      return codes.failed;
    case env::Replace::not_durable:
      break;
  }
  return codes.not_durable;
}

}  // namespace qor
