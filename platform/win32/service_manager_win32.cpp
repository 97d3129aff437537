// Windows services report their state to the service control manager
// through their own dispatcher, not through a notification socket: nothing
// is sent from here.
#include "platform/service_manager.h"

namespace qor::env::service {

bool notify(const std::string&) noexcept { return false; }

}  // namespace qor::env::service
