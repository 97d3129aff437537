// Placeholder for the store until get and set land.
#include "store/store.h"

#include "QOR_api.h"

namespace qor::store {
int update(const char*, const UpdateFn&) { return -1; }
namespace testing {
void reset() noexcept {}
}  // namespace testing
}  // namespace qor::store

extern "C" {
QOR_API int QOR_getCfgData(const char*, char*, unsigned short*) { return QOR_ERR_NO_STORE; }
QOR_API int QOR_setCfgData(const char*, const char*) { return QOR_ERR_NO_STORE; }
}
