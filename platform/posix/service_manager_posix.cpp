// Notifications to systemd through libsystemd's sd_notify, which finds the
// manager's socket in $NOTIFY_SOCKET (and does nothing without one). A build
// without libsystemd sends nothing.
#include "platform/service_manager.h"

#ifdef QOR_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace qor::env::service {

bool notify(const std::string& state) noexcept {
#ifdef QOR_HAVE_SYSTEMD
  return ::sd_notify(0, state.c_str()) > 0;
#else
  (void)state;
  return false;
#endif
}

}  // namespace qor::env::service
