/*
 * Helpers behind the library's C interface for time and files: reading local calendar time,
 * checking and setting the system clock, sleeping through the scaled clock seam, monotonic
 * seconds, zeroing memory, and a rolling two-digit counter kept in a file. local_now supplies both
 * GetQEVUTCTime and getLocalSysTime. GetSuffixAndUpdate uses fileExistOrNot and write_suffix_file
 * to create, read and rewrite its counter file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "record/ppp_log.h"
#include "util/clock.h"
#include "util/ppp_util.h"

namespace {

// Dates past 2038 (to 2106 and beyond) on the 32-bit receiver: built with 64-bit time_t, which
// needs glibc 2.34 or newer there.
static_assert(sizeof(time_t) == 8, "time_t must be 64-bit (_TIME_BITS=64, glibc 2.34 or newer)");

// tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 becomes 2024, month 1.
void to_calendar(const tm &t, CalendarTime *out) {
    out->year = t.tm_year + 1900;
    out->month = t.tm_mon + 1;
    out->day = t.tm_mday;
    out->hour = t.tm_hour;
    out->minute = t.tm_min;
    out->second = t.tm_sec;
}

// Returns false, leaving `out` untouched, only when localtime_r fails.
bool local_now(CalendarTime *out) {
    const time_t now = time(nullptr);
    tm t{};
    if (localtime_r(&now, &t) == nullptr) return false;
    to_calendar(t, out);
    return true;
}

// Writes "<value>\n" into `path`, replacing its content. The path is caller input and is used
// only as a file name.
void write_suffix_file(const char *path, int value) {
    // O_TRUNC lets a shorter value such as "10\n" fully replace "99\n"; a failed open returns
    // quietly and leaves the file as it was.
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char text[16];
    const int n = snprintf(text, sizeof text, "%d\n", value);
    ssize_t done = 0;
    // Partial writes resume at the offset reached; EINTR retries, while any other error or a zero
    // write stops early.
    while (done < n) {
        const ssize_t w = write(fd, text + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += w;
    }
    close(fd);
}

}  // namespace

extern "C" {

int GetQEVDevGNSSSN(char *sn) {
    if (sn != nullptr) memcpy(sn, "1234567890", 11);
    return 0;
}

int GetQEVUTCTime(CalendarTime *out) {
    // Returns 0 even when local_now fails, in which case `out` keeps its old contents.
    if (out != nullptr) local_now(out);
    return 0;
}

int fileExistOrNot(const char *path) {
    if (path == nullptr) return 0;
    struct stat st {};
    return stat(path, &st) == 0 ? 1 : 0;
}

int nSleep(int32_t ns) {
    if (ns < 0) return -1;  // the platform refuses negative sleeps; report it
    // An int32 count is at most about 2.1 s, so 1500000000 splits into 1 s and 500000000 ns. The
    // seam scales the sleep by the speed-up and ends it when a bound worker stops.
    timespec req{ns / 1000000000, ns % 1000000000};
    timespec rem{};
    // Only EINTR reports the tv_nsec field of the time left; ECANCELED and other errors return 0.
    if (ppp::clock::sleep(req, &rem) != 0)
        return errno == EINTR ? static_cast<int>(rem.tv_nsec) : 0;
    return 0;
}

int getLocalSysTime(void) {
    CalendarTime t{};
    if (!local_now(&t)) return -1;
    PrintMsg(7, "Local Time: %04d/%02d/%02d_%02d/%02d/%02d\r\n", t.year, t.month, t.day, t.hour,
             t.minute, t.second);
    // The day check ignores month length, so only the wider 1-31 range is tested.
    const bool plausible = t.year >= 2020 && t.year <= 2049 && t.month >= 1 && t.month <= 12 &&
                           t.day >= 1 && t.day <= 31;
    return plausible ? 0 : -1;
}

int syncSysTime(const CalendarTime *t) {
    if (t == nullptr || t->year < 2017 || t->year > 2050) {
        LogMsg(3, "[%s]-[%d]: The time use to sync system is wrong!\r\n", __func__, __LINE__);
        return -1;
    }
    tm b{};
    b.tm_year = t->year - 1900;
    b.tm_mon = t->month - 1;
    b.tm_mday = t->day;
    b.tm_hour = t->hour;
    b.tm_min = t->minute;
    b.tm_sec = t->second;
    b.tm_isdst = -1;  // let the zone rules decide whether daylight saving applies
    // mktime normalises out-of-range fields, so month 13 rolls into the next year; -1 means the
    // time is not representable.
    const time_t secs = mktime(&b);
    timeval tv{secs, 0};
    if (secs == static_cast<time_t>(-1) || settimeofday(&tv, nullptr) != 0) {
        LogMsg(4, "[%s]-[%d]: Sync system time failed.\r\n", __func__, __LINE__);
        return -2;
    }
    char text[32] = "";
    // The ctime_r text is 26 bytes including its own newline, so it fits in 32.
    ctime_r(&secs, text);
    LogMsg(6, "[%s]-[%d]: system time synchronized: %s\r\n", __func__, __LINE__, text);
    return 0;
}

void secure_zero(void *p, size_t n) {
    if (p == nullptr) return;
    volatile unsigned char *q = static_cast<volatile unsigned char *>(p);
    while (n-- > 0) *q++ = 0;
}

double tstampSinceBootUp(void) {
    const int64_t ns = ppp::clock::monotonic_ns();
    // Splitting whole seconds from the remainder before converting keeps the fraction exact even
    // after long uptimes.
    return static_cast<double>(ns / 1000000000LL) + static_cast<double>(ns % 1000000000LL) * 1e-9;
}

int GetSuffixAndUpdate(const char *path, int32_t *suffix) {
    if (path == nullptr || suffix == nullptr) return -2;
    if (!fileExistOrNot(path)) write_suffix_file(path, 10);

    FILE *f = fopen(path, "re");
    if (f == nullptr) {
        PrintMsg(3, "fopen the suffix file failed, named '%s', error: %s!\r\n", path,
                 strerror(errno));
        PrintMsg(3, "Open the suffix file '%s' failed, and return.\r\n", path);
        return -2;
    }
    PrintMsg(6, "fopen the suffix file success, named '%s'!\r\n", path);

    // Five bytes hold "99\n" plus the NUL; longer text is cut at four characters.
    char text[5] = "";
    PrintMsg(7, "before the function 'fgets'.\r\n");
    const char *got = fgets(text, sizeof text, f);
    PrintMsg(7, "after the function 'fgets'.\r\n");
    // An empty file or a read error resets the counter to 10 and returns -1.
    if (got == nullptr) {
        PrintMsg(3, "some error occurred with function 'fgets'! \r\n");
        fclose(f);
        *suffix = 10;
        write_suffix_file(path, 10);
        return -1;
    }
    PrintMsg(7, "fget the suffix data is %s.\r\n", text);
    fclose(f);

    const int v = atoi(text);
    int next = 10;
    // 98 becomes 99, while 99, text that atoi reads as 0, or any value below 10 wraps to 10.
    if (v >= 10 && v <= 98) {
        next = v + 1;
        PrintMsg(6, "The suffix value after update is %d.\r\n", next);
    }
    *suffix = next;
    write_suffix_file(path, next);
    return 0;
}

}  // extern "C"
