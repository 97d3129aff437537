/*
 * Status codes returned by every QORCfgApi function. 0 is success; the
 * negative codes below are failures. A few functions return small positive
 * results of their own (11 for too little disk space, 23 when the installed
 * version cannot be read); internal steps that fail without a code of their
 * own give -1.
 */
#ifndef QOR_STATUS_H
#define QOR_STATUS_H

#define QOR_ERR_BUFFER_TOO_SMALL (-2001)
#define QOR_ERR_CFG_FILE (-2002)
#define QOR_ERR_RESPONSE_FILE (-2003)
#define QOR_ERR_NO_DRIVE (-2004)
#define QOR_ERR_ILLEGAL_PARAMETERS (-2008)
#define QOR_ERR_SET_FAILED (-2009)
#define QOR_ERR_NO_ENTRY (-2010)
#define QOR_ERR_NO_SUCH_FILE (-2012)
#define QOR_ERR_FILE_OPEN (-2013)
#define QOR_ERR_FILE_IO (-2014)
#define QOR_ERR_REGISTER (-2015)
#define QOR_ERR_UNREGISTER (-2016)
#define QOR_ERR_LOCK (-2017)
#define QOR_ERR_UNLOCK (-2018)
#define QOR_ERR_NO_STORE (-2019)
#define QOR_ERR_TIMEOUT (-2020)
#define QOR_ERR_NOT_INSTALLED (-2021)
#define QOR_ERR_PRODUCT_INFO (-2022)
#define QOR_ERR_ITEM_NOT_FOUND (-2100)

#endif /* QOR_STATUS_H */
