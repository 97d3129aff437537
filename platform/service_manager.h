// The seam between a long-running tool and the service manager that started
// it: systemd's notification of state changes (readiness, reloading,
// stopping, a status line), sent with libsystemd's sd_notify where the build
// has it (QOR_HAVE_SYSTEMD). Its own library, qor_service_manager, linked
// only into the programs that serve: libsystemd comes as a shared library
// only, and the static front of qorcfg must not need it.
#pragma once

#include <string>

namespace qor::env::service {

// Sends `state` ("READY=1", "RELOADING=1", "STOPPING=1", "STATUS=text", one
// per line) to the service manager named by $NOTIFY_SOCKET. False when
// nothing was sent: no manager waits for it, or the build has no libsystemd
// (Windows never has one).
bool notify(const std::string& state) noexcept;

}  // namespace qor::env::service
