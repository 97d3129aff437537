// What Windows offers of the change notification: none. Directory change
// notifications there come through a handle read asynchronously and report
// nothing for a write made through another name of the file, so they could
// not prove that a file is unchanged; every ticket is invalid and the read
// cache relies on the stamp of the file alone. The stamp of a locked file
// can be asked again (restamp()): its times, size and attributes, in two
// queries (the handle's file keeps its index).
#include "platform/env.h"
#include "platform/win32/win32.h"

namespace qor::env {

bool restamp(const FileLock& lock, FileStamp& out) noexcept {
  if (!lock.held()) return false;
  out = lock.stamp();
  return win::refresh_stamp(win::handle_of(lock.file()), out) == Err::ok;
}

namespace watch {

Ticket arm(const std::string& /*path*/) noexcept { return {}; }
bool unchanged(const Ticket& /*t*/) noexcept { return false; }
bool only_own_rename(const Ticket& /*t*/) noexcept { return false; }

namespace testing {
void reset() noexcept {}
long events() noexcept { return 0; }
}  // namespace testing

}  // namespace watch
}  // namespace qor::env
