/* Umbrella header: every public family of QORCfgApi. */
#ifndef QORCFGAPI_H
#define QORCFGAPI_H

#include "CM_api.h"
#include "DM_api.h"
#include "MR_api.h"
#include "QOR_api.h"
#include "QOR_status.h"
#include "QOR_version.h"

#endif /* QORCFGAPI_H */
