// Worker thread entries and the engine callbacks of the service.
#ifndef PPP_SERVICE_WORKERS_H
#define PPP_SERVICE_WORKERS_H

#include "service/qev_ppp_types.h"

extern "C" {
void *thread_LoginAndGetSSRData(void *);
void *thread_SatelliteGetSSRData(void *);
void *thread_B2BPPPGetSSRData(void *);
void *thread_GetGNSSData(void *);
void *thread_DealWithPPPResultMsg(void *);

int PPPSolResultCallback(void *result);
int PPPSolEventCallback(int event, const void *data, int len);
void PPPSolServerUpdate(const PPPServerAttri_t *server);
}

#endif
