// The record file writer, the log file writer and the start of a new recording.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "record/ppp_log.h"
#include "record/ppp_record.h"
#include "record/record_internal.h"

namespace ppp::record {
namespace {

// A file or tree of more than 2 GiB is measured and written whole on the 32-bit receiver too.
static_assert(sizeof(off_t) == 8, "built with 64-bit file offsets");

// Path format of each record data type; arguments: result directory, "PPP", zone, zone.
constexpr const char *kRecordFileFormat[kRecordTypes] = {
    "%s%s_%s/GNSS_MST_%s.raw", "%s%s_%s/GNSS_SLV_%s.raw", "%s%s_%s/SSR_RAW_%s.raw",
    "%s%s_%s/PPP_SOL_%s.pos",  "%s%s_%s/EPH_RAW_%s.raw",  "%s%s_%s/SOL_RAW_%s.rts",
};

constexpr const char *kSolutionHeader =
    "%s   GPST                   x-ecef(m)      y-ecef(m)      z-ecef(m)   Q  ns   sdx(m)   "
    "sdy(m)   sdz(m)  sdxy(m)  sdyz(m)  sdzx(m) age(s)  ratio\r\n";

// Opens the file of `type` in the current recording. Caller holds record_lock.
FILE *open_record_file(int type, const RecordConfig_t &active) {
    const DerivedPaths p = paths();
    char path[kNameLen];
    snprintf(path, sizeof path, kRecordFileFormat[type], p.result_dir, "PPP", active.TimeZone,
             active.TimeZone);
    FILE *f = fopen(path, "a+e");
    if (f == nullptr) {
        const int err = errno;
        char text[128];
        PrintMsg(3, "[%s]-[%d] fopen [%s] file is failed, (errno=%d): %s.\r\n",
                 "WriteRecordDataFile", __LINE__, path, err, error_text(err, text, sizeof text));
        return nullptr;
    }
    if (type == RECORD_PPP_SOL) {
        char header[kNameLen];
        const int n = snprintf(header, sizeof header, kSolutionHeader, "%");
        if (n > 0) fwrite(header, 1, strnlen(header, sizeof header), f);
    }
    return f;
}

// Opens the current log file, deleting a full one left from before. Caller holds log_lock.
FILE *open_log_file(const RecordState &s, int mode) {
    const DerivedPaths p = paths();
    char name[kNameLen];
    if (mode == kModeRelease) {
        snprintf(name, sizeof name, "%sPPP_release-%d.log", p.release_log_dir, s.log_index);
    } else {
        snprintf(name, sizeof name, "%sPPP_%s-%d.log", p.debug_log_dir, s.active.TimeZone,
                 s.log_index);
    }
    struct stat st;
    if (stat(name, &st) == 0 && static_cast<uint64_t>(st.st_size) >= s.active.LogSize) {
        fs::remove_tree(name);
        char done[kNameLen + 8];
        snprintf(done, sizeof done, "rm -rf %s", name);
        PrintMsg(5, "[%s]-[%d] delete the release log file name: %s.\r\n", "WriteLogFile", __LINE__,
                 done);
    }
    FILE *f = fopen(name, "a+e");
    if (f == nullptr) {
        const int err = errno;
        char text[128];
        PrintMsg(3, "[%s]-[%d] fopen the [%s] log file is failed, (errno=%d): %s\r\n",
                 "WriteLogFile", __LINE__, name, err, error_text(err, text, sizeof text));
    }
    return f;
}

}  // namespace
}  // namespace ppp::record

using namespace ppp::record;

extern "C" {

int WriteRecordDataFile(int DataType, const void *data, unsigned len) {
    if (DataType < 0 || DataType >= kRecordTypes || data == nullptr) return -1;
    RecordState &s = state();
    if (s.mode.load() != kModeDebug) return -1;
    std::lock_guard<std::mutex> hold(s.record_lock);
    // An initialisation may have ended the recording while this call waited.
    if (s.mode.load() != kModeDebug) return -1;

    FILE *&file = s.record_files[DataType];
    if (s.record_used >= s.active.RecordDataSize) {
        if (file != nullptr) {
            PrintMsg(
                3,
                "[%s]-[%d] no space to store raw data,DataType value is %d,RecordDataUsedSpace "
                "%lld byte,RecordDataSize max size %lld byte\r\n",
                __func__, __LINE__, DataType, static_cast<long long>(s.record_used),
                static_cast<long long>(s.active.RecordDataSize));
            fclose(file);
            file = nullptr;
        }
        return -3;
    }
    s.record_used += len;
    if (file == nullptr) {
        file = open_record_file(DataType, s.active);
        if (file == nullptr) return -2;
    }
    const size_t n = fwrite(data, 1, len, file);
    if (n != 0 && n == len) return static_cast<int>(n);
    PrintMsg(3, "[%s]-[%d] fwrite the data is error, bufsize = [%d], ret = [%d]\r\n", __func__,
             __LINE__, static_cast<int>(len), static_cast<int>(n));
    fclose(file);
    file = nullptr;
    return static_cast<int>(n);
}

int WriteLogFile(const void *data, unsigned len) {
    if (data == nullptr) return -1;
    RecordState &s = state();
    if (s.mode.load() == kModeNone) return -1;
    std::lock_guard<std::mutex> hold(s.log_lock);
    const int mode = s.mode.load();
    if (mode == kModeNone) return -1;

    if (s.log_used >= s.active.LogSize) {
        if (s.log_file != nullptr) {
            PrintMsg(3,
                     "[%s]-[%d] no space to store log data,LogDataUsedSpace %lld byte,LogSize max "
                     "size %lld byte\r\n",
                     __func__, __LINE__, static_cast<long long>(s.log_used),
                     static_cast<long long>(s.active.LogSize));
            // A release log that is done is on the disk before the rotation file moves past it.
            if (mode == kModeRelease && fflush(s.log_file) == 0) fsync(fileno(s.log_file));
            fclose(s.log_file);
            s.log_file = nullptr;
        }
        s.log_used = 0;
        s.log_index = (s.log_index + 1) % s.active.MaxLogCnt;  // MaxLogCnt >= 1 once installed
        if (mode == kModeRelease) SetReleaseLogConfigFileParam(s.log_index, s.active.MaxLogCnt);
    }
    s.log_used += len;
    if (s.log_file == nullptr) {
        s.log_file = open_log_file(s, mode);
        if (s.log_file == nullptr) return -2;
    }
    const size_t n = fwrite(data, 1, len, s.log_file);
    if (n == 0 || n != len) {
        PrintMsg(3, "[%s]-[%d] fwrite the data is error, bufsize = [%d], ret = [%d]\r\n", __func__,
                 __LINE__, static_cast<int>(len), static_cast<int>(n));
        fclose(s.log_file);
        s.log_file = nullptr;
    }
    return static_cast<int>(n);
}

int CloseAndRecfgRecordDataFile(const char *timeZone, unsigned len) {
    // The record files are closed, and the byte counter cleared, at the switch to the new
    // recording; until then the writers go on with the recording in force.
    return start_debug_recording(timeZone, len, __func__);
}

}  // extern "C"
