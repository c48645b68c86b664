/* Host-facing records of the PPP service. Byte layouts are those of the host application on
 * 32-bit ARM Linux (pointers and ints 4 bytes); they are checked at compile time below. */
#ifndef QEV_PPP_TYPES_H
#define QEV_PPP_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Indices of the configuration table. Entries 0-9 are host-owned pointers (copied, never
 * freed), entries 10-13 plain 32-bit integers. */
enum {
    PPP_CFG_UART = 0,      /* PPPUartAttri_t *, required */
    PPP_CFG_SSR_SERVER,    /* PPPServerAttri_t *, required */
    PPP_CFG_SOLVE_SERVER,  /* PPPServerAttri_t *, optional */
    PPP_CFG_PRINT_LEVEL,   /* PPPPrintLevel_t *, optional */
    PPP_CFG_RECORD_PARAMS, /* UserRecordParams_t *, required */
    PPP_CFG_REGISTER,      /* PPPRegisterAttri_t *, required */
    PPP_CFG_MAP_PATH,      /* engine data, required */
    PPP_CFG_ANTENNA,       /* engine data, required */
    PPP_CFG_TIME_ZONE,     /* 15-character text, required */
    PPP_CFG_SATELLITE,     /* QEVPPPSDKSatelliteAttriDef_t *, required */
    PPP_CFG_SSR_SOURCE,    /* 1 caster, 2 L-band module, 3 engine's own */
    PPP_CFG_B2B_MODE,      /* 0 off, 1 B2b pipe, 2 B2b alongside the caster */
    PPP_CFG_ENGINE_OPTION, /* handed to the engine unchanged */
    PPP_CFG_PPPD_STATE,    /* 1 = modem link up */
    PPP_CFG_ENTRIES
};

/* One pointer-sized entry: a pointer for entries 0-9, an integer in `value` for 10-13. */
typedef union {
    const void *ptr;
    int32_t value;
} PPPServiceCfgEntry_t;

typedef struct {
    PPPServiceCfgEntry_t entry[PPP_CFG_ENTRIES];
} PPPServiceCfg_t;

typedef struct {
    void (*event_cb)(int code); /* host event callback; may be null */
} PPPServiceCallbacks_t;

/* Host event codes raised through event_cb. */
enum {
    PPP_EVENT_ENGINE_1 = 1, /* 1-4: engine event 1 with that value */
    PPP_EVENT_ENGINE_2 = 11,
    PPP_EVENT_ENGINE_4 = 12,
    PPP_EVENT_LBAND_FOUND = 13,
    PPP_EVENT_LBAND_FAILED = 14,
    PPP_EVENT_LBAND_READY = 15,
    PPP_EVENT_PPPD_STATE = 16
};

typedef struct {
    int32_t baud;       /* baud rate, nonzero */
    char dev_name[16];  /* device path, NUL-terminated */
    uint8_t unused[28]; /* not read by the service */
} PPPUartAttri_t;

typedef struct {
    char user_name[32]; /* caster user name */
    char pass_word[32]; /* caster password */
    char src_point[16]; /* mount point */
    char IP[64];        /* host name or dotted IPv4 address */
    uint16_t port;      /* TCP port */
    uint8_t unused[2];
    int32_t ip_type; /* 0 numeric address, 1 resolved host name */
} PPPServerAttri_t;

typedef struct {
    int32_t debug_mode; /* console switch and raw-data recording */
    int32_t fw_print;   /* 0-7 */
    int32_t algo_print; /* 0-7 */
    int32_t fw_log;     /* 0-7 */
    int32_t algo_log;   /* 0-7 */
} PPPPrintLevel_t;

/* Engine registration data. The service reads gns_type and checks that both texts are
 * non-empty; their meaning and anything after them belong to the engine. */
typedef struct {
    int32_t gns_type;
    char text_a[32];
    char text_b[32];
} PPPRegisterAttri_t;

typedef struct {
    char i2c_path[16];    /* i2c-dev device path */
    char power_path[128]; /* module power control file */
    char model[16];       /* filled in by the service after the module answered */
    char sw_version[24];
    char hw_version[24];
} QEVPPPSDKSatelliteAttriDef_t;

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#define PPP_STATIC_ASSERT static_assert
#else
#define PPP_STATIC_ASSERT _Static_assert
#endif

PPP_STATIC_ASSERT(sizeof(PPPServiceCfg_t) == PPP_CFG_ENTRIES * sizeof(void *),
                  "configuration table: 14 pointer-sized entries");
PPP_STATIC_ASSERT(sizeof(PPPUartAttri_t) == 48, "PPPUartAttri_t layout");
PPP_STATIC_ASSERT(offsetof(PPPUartAttri_t, dev_name) == 4, "PPPUartAttri_t layout");
PPP_STATIC_ASSERT(sizeof(PPPServerAttri_t) == 152, "PPPServerAttri_t layout");
PPP_STATIC_ASSERT(offsetof(PPPServerAttri_t, src_point) == 64, "PPPServerAttri_t layout");
PPP_STATIC_ASSERT(offsetof(PPPServerAttri_t, IP) == 80, "PPPServerAttri_t layout");
PPP_STATIC_ASSERT(offsetof(PPPServerAttri_t, port) == 144, "PPPServerAttri_t layout");
PPP_STATIC_ASSERT(offsetof(PPPServerAttri_t, ip_type) == 148, "PPPServerAttri_t layout");
PPP_STATIC_ASSERT(sizeof(PPPPrintLevel_t) == 20, "PPPPrintLevel_t layout");
PPP_STATIC_ASSERT(offsetof(PPPRegisterAttri_t, text_a) == 4, "PPPRegisterAttri_t layout");
PPP_STATIC_ASSERT(offsetof(PPPRegisterAttri_t, text_b) == 36, "PPPRegisterAttri_t layout");
PPP_STATIC_ASSERT(sizeof(QEVPPPSDKSatelliteAttriDef_t) == 208, "satellite record layout");
PPP_STATIC_ASSERT(offsetof(QEVPPPSDKSatelliteAttriDef_t, power_path) == 16, "satellite record");
PPP_STATIC_ASSERT(offsetof(QEVPPPSDKSatelliteAttriDef_t, model) == 144, "satellite record");
PPP_STATIC_ASSERT(offsetof(QEVPPPSDKSatelliteAttriDef_t, sw_version) == 160, "satellite record");
PPP_STATIC_ASSERT(offsetof(QEVPPPSDKSatelliteAttriDef_t, hw_version) == 184, "satellite record");
#if UINTPTR_MAX == 0xFFFFFFFFu
PPP_STATIC_ASSERT(sizeof(PPPServiceCfg_t) == 56, "configuration table on 32-bit");
#endif

#endif /* QEV_PPP_TYPES_H */
