/*
 * The MR_ family: codecs of the list-shaped values kept in the store (host
 * identifiers, address and proxy lists, outbound proxies and paths,
 * articulation points, end-to-end keys). Lists are changed in place in the
 * caller's buffer; text outputs are caller buffers of at least 1024 bytes.
 */
#ifndef MR_API_H
#define MR_API_H

#include "QOR_export.h"
#include "QOR_status.h"

QOR_EXTERN_C_BEGIN

/* Host identifiers and address lists. */
QOR_API int QOR_CALL MR_composeHostID(const char* point, const char* path, const char* host,
                                      char* out);
QOR_API int QOR_CALL MR_decomposeHostID(char* point, char* path, char* host, const char* id);
QOR_API int QOR_CALL MR_addAddrToHost(const char* host, unsigned short port, char* list);
QOR_API int QOR_CALL MR_removeAddrFromHost(const char* host, unsigned short port, char* list);
QOR_API int QOR_CALL MR_queryAddrNo(const char* list);
QOR_API int QOR_CALL MR_queryAddr(unsigned short index, char* host, unsigned short* port,
                                  const char* list);

/* Proxy lists. type: 0 '&', 1 '~', 2 '*'. */
QOR_API int QOR_CALL MR_addProxyToProxyHost(const char* host, unsigned short port,
                                            unsigned short type, const char* id,
                                            const char* password, char* list);
QOR_API int QOR_CALL MR_removeProxyFromProxyHost(const char* host, unsigned short port, char* list);
QOR_API int QOR_CALL MR_queryProxyNo(const char* list);
QOR_API int QOR_CALL MR_queryProxy(unsigned short index, char* host, unsigned short* port,
                                   unsigned short* type, char* id, char* password,
                                   const char* list);

/* Outbound proxies. */
QOR_API int QOR_CALL MR_addOutProxy(const char* host, unsigned short port, unsigned short second,
                                    const char* id, const char* password, char* list);
QOR_API int QOR_CALL MR_removeOutProxy(const char* host, unsigned short port, char* list);
QOR_API int QOR_CALL MR_queryOutProxyNo(const char* list);
QOR_API int QOR_CALL MR_queryOutProxy(unsigned short index, char* host, unsigned short* port,
                                      unsigned short* second, char* id, char* password,
                                      const char* list);
QOR_API int QOR_CALL MR_findOutProxy(const char* host, unsigned short port, unsigned short* second,
                                     char* id, char* password, const char* list);

/* Outbound paths and articulation points. */
QOR_API int QOR_CALL MR_composeOutboundPath(const char* path, const char* point, char* out);
QOR_API int QOR_CALL MR_decomposeOutboundPath(char* path, char* point, const char* value);
QOR_API int QOR_CALL MR_composeArticulationPoint(const char* plain, const char* marked, char* out);
QOR_API int QOR_CALL MR_decomposeArticulationPoint(char* plain, char* marked, const char* value);

/* End-to-end public keys and sealed private keys. */
QOR_API int QOR_CALL MR_addE2EPublicKey(const char* f1, const char* f2, const char* f3, char* list);
QOR_API int QOR_CALL MR_removeE2EPublicKey(const char* f1, const char* f2, char* list);
QOR_API int QOR_CALL MR_queryE2EPublicKeyNo(const char* list);
QOR_API int QOR_CALL MR_queryE2EPublicKey(unsigned short index, char* f1, char* f2, char* f3,
                                          const char* list);
QOR_API int QOR_CALL MR_composeE2EPrivateKey(const char* name, const char* key, char* out);
QOR_API int QOR_CALL MR_composeSSLPrivateKey(const char* name, const char* key, char* out);
QOR_API int QOR_CALL MR_decomposeE2EPrivateKey(char* name, char* key, const char* value);
QOR_API int QOR_CALL MR_decomposeSSLPrivateKey(char* name, char* key, const char* value);

QOR_EXTERN_C_END

#endif /* MR_API_H */
