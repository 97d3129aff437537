/*
 * Export and calling-convention macros shared by every public header of
 * QORCfgApi. Only functions marked QOR_API are visible outside the shared
 * library; everything else is built with hidden visibility. Every exported
 * function uses the C calling convention QOR_CALL (cdecl on 32-bit Windows),
 * so a caller's compiler and the DLL agree whatever the caller's default.
 */
#ifndef QOR_EXPORT_H
#define QOR_EXPORT_H

#if defined(_WIN32)
#if defined(QOR_BUILDING_LIBRARY)
/* The DLL's exports are listed in its module-definition file. */
#define QOR_API
#else
#define QOR_API __declspec(dllimport)
#endif
#define QOR_CALL __cdecl
#elif defined(__GNUC__)
#define QOR_API __attribute__((visibility("default")))
#define QOR_CALL
#else
#define QOR_API
#define QOR_CALL
#endif

#ifdef __cplusplus
#define QOR_EXTERN_C_BEGIN extern "C" {
#define QOR_EXTERN_C_END }
#else
#define QOR_EXTERN_C_BEGIN
#define QOR_EXTERN_C_END
#endif

#endif /* QOR_EXPORT_H */
