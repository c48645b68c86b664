/* Record configuration, log and record file writers, disk-space management.
 *
 * Debug mode (0): every recording gets the directory <recordPath>/Result/PPP_<TimeZone>/ with one
 * file per record data type; log files go to <recordPath>/DebugLog/; before a recording starts
 * the oldest debug logs and recordings are deleted until the recording's budget fits.
 * Release mode (1): only log files, in <recordPath>/ReleaseLog/, rotating through MaxLogCnt
 * files; the current index is kept in /mnt/platform/var/log/ReleaseConfig.
 *
 * No function here starts a process: directories are created, removed and measured with direct
 * file-system calls. */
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
    RECORD_GNSS_MST = 0, /* GNSS_MST_<tz>.raw: raw data of the master GNSS receiver */
    RECORD_GNSS_SLV = 1, /* GNSS_SLV_<tz>.raw: raw data of a second GNSS receiver */
    RECORD_SSR_RAW = 2,  /* SSR_RAW_<tz>.raw: raw correction data */
    RECORD_PPP_SOL = 3,  /* PPP_SOL_<tz>.pos: solution text, with a header line */
    RECORD_EPH_RAW = 4,  /* EPH_RAW_<tz>.raw: raw ephemeris data */
    RECORD_SOL_RAW = 5   /* SOL_RAW_<tz>.rts: raw solution data of the engine */
};

/* Forms the storage root (diskPath + "/") and the Result, DebugLog and ReleaseLog directories
 * under recordPath, each cut to 127 characters. The result carries no meaning. */
PPP_EXPORT int LoadUserRecordParams(const UserRecordParams_t *params);

/* Debug mode with the default budgets (50 MiB log, 500 MiB records, 40 MiB reserve) and
 * `timeZone` as the recording name (left empty when len >= 16). 0, or InitPathRecord's -1. */
PPP_EXPORT int InitDebugMode(const char *timeZone, unsigned len);

/* Installs a record configuration: 0, or -1 on any failure, after which both writers refuse
 * until a later initialisation succeeds. MaxLogCnt below 1 is refused. A debug-mode TimeZone
 * holding "/" or being "." or ".." is refused before any path is formed. */
PPP_EXPORT int InitPathRecord(const RecordConfig_t *recordConfig);

/* Frees space for a debug recording with the default budgets (nothing else). */
PPP_EXPORT void CheckMemDebugMode(void);

/* 0, -1 the free space could not be measured (or a null config), -2 not enough could be freed. */
PPP_EXPORT int CheckAndRmDiskSpace(const RecordConfig_t *recordConfig);

/* Appends a block to the current recording's file of `DataType`: len when all bytes were written,
 * -1 not in debug mode, a type outside 0..5 or null data, -2 the file cannot be opened, -3 the
 * record budget is used up, 0 or a short count when the write failed (the file is then closed
 * and re-opened by the next call). */
PPP_EXPORT int WriteRecordDataFile(int DataType, const void *data, unsigned len);

/* Appends text to the current log file, rotating through MaxLogCnt files of LogSize bytes: the
 * count written, -1 no mode set or null data, -2 the file cannot be opened. */
PPP_EXPORT int WriteLogFile(const void *data, unsigned len);

/* Closes the record files and starts a new debug recording named `timeZone`: InitDebugMode's
 * result. */
PPP_EXPORT int CloseAndRecfgRecordDataFile(const char *timeZone, unsigned len);

PPP_EXTERN_C_END

#endif /* PPP_RECORD_H */
