/* Every public header, compiled on its own terms by a strict C or C++ compiler. */
#include "QORCfgApi.h"

int qor_header_check(void);
int qor_header_check(void) { return QOR_ERR_ILLEGAL_PARAMETERS + QOR_ERR_ITEM_NOT_FOUND; }
