// What Windows offers of the change notification: none. Directory change
// notifications there come through a handle read asynchronously and report
// nothing for a write made through another name of the file, so they could
// not prove that a file is unchanged; every ticket is invalid and the read
// cache relies on the stamp of the file alone. The stamp of a locked file
// can be asked again (restamp()), in the same two queries the lock made.
#include "platform/env.h"
#include "platform/win32/win32.h"

namespace qor::env {

bool restamp(const FileLock& lock, FileStamp& out) noexcept {
  if (!lock.held()) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (win::info_of(win::handle_of(lock.file()), info) != Err::ok) return false;
  // The fields the lock's own stamp holds, asked again.
  out = lock.stamp();
  out.device = info.dwVolumeSerialNumber;
  out.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  out.mode = info.dwFileAttributes;
  out.modified_ns = win::ns_of(info.ftLastWriteTime);
  out.changed_ns = win::change_time_ns(win::handle_of(lock.file()));
  return true;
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
