/* A shared module holding only the library's get path, without libcrypto:
   dlopen() of it with a first get, beside the same of libQORCfgApi.so, tells
   what libcrypto and the rest of the library cost a caller that never seals.
   The get comes from the qor_core archive; nothing else is exported. */
#include "QOR_api.h"

/* Keeps the get in the module (the archive's members are linked on demand). */
QOR_API int (*startup_get_only_anchor)(const char*, const char*, char*,
                                       unsigned short*) = QOR_getCfgDataEx;
