/*
 * The QOR_ family: the configuration store (get, set, backup, restore),
 * installation and product-lifecycle services, and the server's end-to-end
 * data file. Names and values are NUL-terminated 8-bit strings of at most
 * 1024 characters. Every function returns 0 or a code of QOR_status.h.
 */
#ifndef QOR_API_H
#define QOR_API_H

#include "QOR_export.h"
#include "QOR_status.h"
#include "QOR_version.h"

/* A name or a value of the store holds at most QOR_CFG_MAX_CHARS characters;
 * a buffer of QOR_CFG_BUFFER_SIZE bytes holds any of them with its NUL. */
#define QOR_CFG_MAX_CHARS 1024
#define QOR_CFG_BUFFER_SIZE (QOR_CFG_MAX_CHARS + 1)

QOR_EXTERN_C_BEGIN

/* Configuration store. lineLen: buffer size in, value length out. */
QOR_API int QOR_CALL QOR_setCfgData(const char* name, const char* value);
QOR_API int QOR_CALL QOR_getCfgData(const char* name, char* buffer, unsigned short* lineLen);
QOR_API int QOR_CALL QOR_setCfgDataEx(const char* path, const char* name, const char* value);
QOR_API int QOR_CALL QOR_getCfgDataEx(const char* path, const char* name, char* buffer,
                                      unsigned short* lineLen);

/* Backup and restore of the store file. */
QOR_API int QOR_CALL QOR_backupCfgStorage(const char* target);
QOR_API int QOR_CALL QOR_restoreCfgStorage(const char* source);

/* Product registration list. */
QOR_API int QOR_CALL QOR_CfgRegister(const char* product);
QOR_API int QOR_CALL QOR_CfgUnregister(const char* product);
QOR_API int QOR_CALL QOR_CfgProductNo(void);

/* Version and disk-space checks. */
QOR_API int QOR_CALL QOR_GetCurrentQORVersion(char* version, unsigned short* versionLen,
                                              char* build, unsigned short* buildLen);
QOR_API int QOR_CALL QOR_CheckQORVersion(const char* version, const char* build);
QOR_API int QOR_CALL QOR_CheckDiskSpace(const char* path);
QOR_API int QOR_CALL QOR_CheckDefaultTargetDiskSpace(void);

/* Installer response file and install result. */
QOR_API int QOR_CALL QOR_CreateResponseFile(const char* fileName);
QOR_API int QOR_CALL QOR_GetInstallResult(void);
QOR_API int QOR_CALL QOR_ResetInstallResult(void);

/* Product start and stop handshake with the infrastructure service. */
QOR_API int QOR_CALL QOR_startProduct(const char* product, const char* lastField,
                                      const char* middleField);
QOR_API int QOR_CALL QOR_stopProduct(const char* product);

/* Server end-to-end data file. */
QOR_API int QOR_CALL QOR_exportServerE2EData(const char* word1, const char* word2,
                                             const char* keyPath, const char* type,
                                             const char* outPath);
QOR_API int QOR_CALL QOR_importServerE2EData(char* word1, char* word2, char* keyOutPath, char* type,
                                             const char* inPath);

QOR_EXTERN_C_END

#endif /* QOR_API_H */
