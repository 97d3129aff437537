/*
 * The DM_ family: creation of a product's database tables by running the
 * product's table-creation command file.
 */
#ifndef DM_API_H
#define DM_API_H

#include "QOR_export.h"
#include "QOR_status.h"

QOR_EXTERN_C_BEGIN

QOR_API int QOR_CALL DM_CreateSQLTable(const char* product, const char* extra, const char* server,
                                       const char* database, const char* driver, char* connection,
                                       int* connectionLen);
QOR_API int QOR_CALL DM_CreateOracleTable(void);

QOR_EXTERN_C_END

#endif /* DM_API_H */
