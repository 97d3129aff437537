/*
 * The CM_ family: sealing of ID/password pairs into hexadecimal text, and the
 * product information list with its two-field values. Text outputs are
 * caller buffers of at least 1024 bytes.
 */
#ifndef CM_API_H
#define CM_API_H

#include "QOR_export.h"
#include "QOR_status.h"

QOR_EXTERN_C_BEGIN

/* Sealing: 0 or -1. */
QOR_API int QOR_CALL CM_encryptIDPW(const char* id, const char* password, char* out,
                                    unsigned short outSize);
QOR_API int QOR_CALL CM_decryptIDPW(const char* sealed, char* id, unsigned short idSize,
                                    char* password, unsigned short passwordSize);

/* Two-field values and the product information list. */
QOR_API int QOR_CALL CM_composeQORInfo(const char* first, const char* second, char* out);
QOR_API int QOR_CALL CM_decomposeQORInfo(char* first, char* second, const char* value);
QOR_API int QOR_CALL CM_addProductInfo(const char* name, const char* second, const char* third,
                                       char* list);
QOR_API int QOR_CALL CM_removeProductInfo(const char* name, char* list);
QOR_API int QOR_CALL CM_queryProductNo(const char* list);
QOR_API int QOR_CALL CM_queryProduct(unsigned short index, char* name, char* second, char* third,
                                     const char* list);
QOR_API int QOR_CALL CM_findProduct(const char* name, char* second, char* third, const char* list);

QOR_EXTERN_C_END

#endif /* CM_API_H */
