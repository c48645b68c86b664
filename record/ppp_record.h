/* Record configuration, log and record file writers, disk-space management. */
#ifndef PPP_RECORD_H
#define PPP_RECORD_H

#include <stdint.h>

#include "util/ppp_export.h"

PPP_EXTERN_C_BEGIN

typedef struct {
    char diskPath[128];   /* storage root whose capacity and usage are measured */
    char recordPath[128]; /* parent of the Result, DebugLog and ReleaseLog directories */
} UserRecordParams_t;

typedef struct {
    uint64_t LogSize;        /* largest size of one log file [bytes] */
    int32_t MaxLogCnt;       /* log files in the rotation, at least 1 */
    uint64_t RecordDataSize; /* budget of all record files of one recording [bytes] */
    uint64_t ReserveSize;    /* free space demanded on top of the budgets [bytes] */
    char TimeZone[16];       /* 15-character recording name, NUL-terminated */
    int32_t Mode;            /* 0 debug, 1 release */
} RecordConfig_t;

/* Record data types of WriteRecordDataFile. */
enum {
    RECORD_GNSS_MST = 0,
    RECORD_GNSS_SLV = 1,
    RECORD_SSR_RAW = 2,
    RECORD_PPP_SOL = 3,
    RECORD_EPH_RAW = 4,
    RECORD_SOL_RAW = 5
};

PPP_EXPORT int LoadUserRecordParams(const UserRecordParams_t *params);
PPP_EXPORT int InitDebugMode(const char *timeZone, unsigned len);
PPP_EXPORT int WriteRecordDataFile(int DataType, const void *data, unsigned len);
PPP_EXPORT int CloseAndRecfgRecordDataFile(const char *timeZone, unsigned len);

PPP_EXTERN_C_END

#endif /* PPP_RECORD_H */
