/*
 * The version of the QORCfgApi headers, so that a caller can check at build
 * time what it compiles against (the shared library's soname carries the
 * major version: libQORCfgApi.so.1). QORCFGAPI_VERSION_NUMBER orders
 * versions as one number, e.g. #if QORCFGAPI_VERSION_NUMBER >= 10100 for
 * 1.1.0 or later.
 */
#ifndef QOR_VERSION_H
#define QOR_VERSION_H

#define QORCFGAPI_VERSION_MAJOR 1
#define QORCFGAPI_VERSION_MINOR 0
#define QORCFGAPI_VERSION_PATCH 0
#define QORCFGAPI_VERSION_STRING "1.0.0"
#define QORCFGAPI_VERSION_NUMBER \
  (QORCFGAPI_VERSION_MAJOR * 10000 + QORCFGAPI_VERSION_MINOR * 100 + QORCFGAPI_VERSION_PATCH)

#endif /* QOR_VERSION_H */
