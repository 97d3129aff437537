/*
 * Export and calling-convention macros shared by every public header of
 * QORCfgApi. Only functions marked QOR_API are visible outside the shared
 * library; everything else is built with hidden visibility.
 */
#ifndef QOR_EXPORT_H
#define QOR_EXPORT_H

#if defined(_WIN32)
#if defined(QOR_BUILDING_LIBRARY)
#define QOR_API __declspec(dllexport)
#else
#define QOR_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define QOR_API __attribute__((visibility("default")))
#else
#define QOR_API
#endif

#ifdef __cplusplus
#define QOR_EXTERN_C_BEGIN extern "C" {
#define QOR_EXTERN_C_END }
#else
#define QOR_EXTERN_C_BEGIN
#define QOR_EXTERN_C_END
#endif

#endif /* QOR_EXPORT_H */
