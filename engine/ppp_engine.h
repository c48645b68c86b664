/* The PPP solution engine: a separate library in the same process. The service calls these
 * six functions as external symbols and registers two callbacks; any library that provides
 * them (the vendor's engine, the reference engine, the test engine) can be dropped in. */
#ifndef PPP_ENGINE_H
#define PPP_ENGINE_H

#include <stdint.h>

#include "service/qev_ppp_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Engine initialisation record; lives only for the InitPPPSolService call. */
typedef struct {
    const PPPRegisterAttri_t *reg;      /* registration data */
    const PPPPrintLevel_t *print_level; /* null when the host gave none */
    const void *map_path;
    const void *antenna;
    const int32_t *table4; /* four int32 {1, 1, 0, 1} */
    int32_t source;        /* ssr_source 1 -> 0, 2 -> 1, 3 -> 2, other -> 0 */
    int32_t b2b_mode;
    int32_t engine_option;
    int32_t pppd_state;
} PPPSolInitParam_t;

typedef int (*PPPSolResultCb)(void *result);
typedef int (*PPPSolEventCb)(int event, const void *data, int len);

typedef struct {
    PPPSolResultCb result_cb;
    PPPSolEventCb event_cb;
} PPPSolCallbacks_t;

/* Engine commands used by the service. 1-9, 51, 54 and 55 are host commands passed through. */
enum {
    PPP_ENGINE_CMD_SYSTEM_ENABLE = 5, /* four int32, size 16 */
    PPP_ENGINE_CMD_FREQUENCIES = 6,   /* eight int32, size 32 */
    PPP_ENGINE_CMD_STATE = 52,        /* one int32 out */
    PPP_ENGINE_CMD_NEW_SERVER = 53    /* PPPServerAttri_t out; size set to 152 when present */
};

/* Data types of LoadPPPSolServiceData. */
enum { PPP_ENGINE_DATA_SSR = 0, PPP_ENGINE_DATA_OBS = 1 };

/* Engine result record, as the result callback reads it (byte offsets, int32 lengths). */
enum {
    PPP_RES_KIND1_TEXT = 0,
    PPP_RES_KIND1_LEN = 128,
    PPP_RES_KIND2_TEXT = 132,
    PPP_RES_KIND2_LEN = 388,
    PPP_RES_KIND0_TEXT = 392,
    PPP_RES_KIND0_LEN = 648,
    PPP_RES_NEW_SERVER = 652,
    PPP_RES_RAW_DATA = 653,
    PPP_RES_RAW_LEN = 103056,
    PPP_RES_KIND3_TEXT = 103060,
    PPP_RES_KIND3_LEN = 103188,
    PPP_RES_RECORD_SIZE = 103192
};

int InitPPPSolService(PPPSolInitParam_t *param, PPPSolCallbacks_t *cb);
int CtrlPPPSolService(int cmd, void *data, int *len);
int LoadPPPSolServiceData(int type, const void *buf, int len);
int StartPPPSolService(void);
int StopPPPSolService(void);
int ShowPPPSolServiceSDKVer(char *version);

#ifdef __cplusplus
}
#endif

#if UINTPTR_MAX == 0xFFFFFFFFu
#ifdef __cplusplus
static_assert(sizeof(PPPSolInitParam_t) == 36, "engine initialisation record on 32-bit");
#else
_Static_assert(sizeof(PPPSolInitParam_t) == 36, "engine initialisation record on 32-bit");
#endif
#endif

#endif /* PPP_ENGINE_H */
