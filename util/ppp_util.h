/* Time, clock and sleep helpers and the circular byte buffer. */
#ifndef PPP_UTIL_H
#define PPP_UTIL_H

#include <stddef.h>
#include <stdint.h>

#include "util/ppp_export.h"

PPP_EXTERN_C_BEGIN

/* Broken-down local time: year (e.g. 2024), month 1-12, day 1-31, hour, minute, second. */
typedef struct {
    int32_t year;
    int32_t month;
    int32_t day;
    int32_t hour;
    int32_t minute;
    int32_t second;
} CalendarTime;

/* Writes the fixed serial number "1234567890" (11 bytes with its NUL). Returns 0. */
PPP_EXPORT int GetQEVDevGNSSSN(char *sn);
/* Fills `out` from the system clock in the device's local zone. Returns 0. */
PPP_EXPORT int GetQEVUTCTime(CalendarTime *out);
/* 1 when `path` exists, else 0. */
PPP_EXPORT int fileExistOrNot(const char *path);
/* Sleeps `ns` nanoseconds; returns 0, or the nanoseconds field of the unslept time when a
 * signal cut the sleep short. A negative count sleeps not at all and returns -1. */
PPP_EXPORT int nSleep(int32_t ns);
/* 0 when the system clock holds a date in 2020-2049, else -1. */
PPP_EXPORT int getLocalSysTime(void);
/* Sets the system clock from local time `t` (years 2017-2050): 0, -1 bad year, -2 failed. */
PPP_EXPORT int syncSysTime(const CalendarTime *t);
/* Zeroes `n` bytes at `p`; never removed by the optimiser. */
PPP_EXPORT void secure_zero(void *p, size_t n);
/* Monotonic seconds since boot. */
PPP_EXPORT double tstampSinceBootUp(void);
/* Rolling counter 10..99 kept as decimal text in the file `path`: 0, -1 unreadable, -2 no
 * file. */
PPP_EXPORT int GetSuffixAndUpdate(const char *path, int32_t *suffix);

/* Ring buffer of power-of-two capacity keeping the newest bytes. Indices run over twice the
 * capacity so that full and empty differ. No locking inside: callers serialise. */
typedef struct {
    uint32_t size;  /* capacity in bytes, a power of two */
    uint32_t start; /* read index, 0 .. 2*size-1 */
    uint32_t end;   /* write index, 0 .. 2*size-1 */
    uint8_t *data;  /* caller-owned storage of `size` bytes */
} CircularBuffer;

PPP_EXPORT void cbInit(CircularBuffer *cb, uint8_t *data, uint32_t size);
PPP_EXPORT void cbPrint(CircularBuffer *cb);
PPP_EXPORT int cbIsFull(CircularBuffer *cb);
PPP_EXPORT int cbIsEmpty(CircularBuffer *cb);
PPP_EXPORT uint32_t cbIncr(CircularBuffer *cb, uint32_t p);
PPP_EXPORT void cbWrite(CircularBuffer *cb, const uint8_t *byte);
PPP_EXPORT void cbWriteStream(CircularBuffer *cb, const uint8_t *bytes, int32_t count);
PPP_EXPORT void cbRead(CircularBuffer *cb, uint8_t *byte);
PPP_EXPORT void cbReadAll(CircularBuffer *cb, uint8_t *out);
PPP_EXPORT uint32_t cbReadLimit(CircularBuffer *cb, uint8_t *out, uint32_t limit);

PPP_EXTERN_C_END

#endif /* PPP_UTIL_H */
