// Record paths, record configuration, the two modes and the release rotation file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "record/ppp_log.h"
#include "record/ppp_record.h"
#include "record/record_internal.h"

namespace ppp::record {
namespace {

// A file or tree of more than 2 GiB is measured and written whole on the 32-bit receiver too.
static_assert(sizeof(off_t) == 8, "built with 64-bit file offsets");

constexpr const char *kReleaseConfigPath = "/mnt/platform/var/log/ReleaseConfig";
constexpr const char *kReleaseLogStem = "PPP_release-";

// Debug-mode budgets.
constexpr uint64_t kDebugLogSize = 52428800ull;  // 50 MiB
constexpr int32_t kDebugMaxLogCnt = 1;
constexpr uint64_t kDebugRecordDataSize = 524288000ull;  // 500 MiB
constexpr uint64_t kDebugReserveSize = 41943040ull;      // 40 MiB

RecordState g_state;

std::mutex g_paths_lock;
DerivedPaths g_paths{};  // guarded by g_paths_lock

// Atomic: replaced only by the test hook; points at a text that outlives its use.
std::atomic<const char *> g_release_config{kReleaseConfigPath};

RecordConfig_t debug_defaults() {
    RecordConfig_t c{};
    c.LogSize = kDebugLogSize;
    c.MaxLogCnt = kDebugMaxLogCnt;
    c.RecordDataSize = kDebugRecordDataSize;
    c.ReserveSize = kDebugReserveSize;
    c.Mode = kModeDebug;
    return c;
}

// A recording name must stay one path component inside the result and debug-log directories.
bool time_zone_names_a_directory(const char *tz) {
    return strchr(tz, '/') == nullptr && strcmp(tz, ".") != 0 && strcmp(tz, "..") != 0;
}

// Longest line of ReleaseConfig taken as one the library wrote ("MaxLogCnt=2147483647" and a
// little room).
constexpr size_t kReleaseLineMax = 24;

// One line "<name>=<decimal int>" without its line feed; false unless it is exactly that.
bool parse_config_line(const char *line, size_t len, int *out) {
    const char *eq = static_cast<const char *>(memchr(line, '=', len));
    if (eq == nullptr) return false;
    const char *digits = eq + 1;
    const char *end = line + len;
    if (digits < end && *digits == '-') ++digits;
    if (digits == end) return false;
    for (const char *c = digits; c < end; ++c) {
        if (*c < '0' || *c > '9') return false;
    }
    const std::string text(eq + 1, end);
    errno = 0;
    const long v = strtol(text.c_str(), nullptr, 10);
    if (errno != 0 || v < INT_MIN || v > INT_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

// Reads the rotation file. kWellFormed only for exactly two lines "<name>=<n>\n" whose second
// value is a usable count (1 or more); a file cut short by a power cut, or any other damage, is
// kDamaged and leaves the outputs alone.
enum class ConfigRead { kWellFormed, kMissing, kDamaged, kOpenFailed };
ConfigRead read_release_config(const char *path, int *index, int *count) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ConfigRead::kMissing : ConfigRead::kOpenFailed;
    char text[2 * (kReleaseLineMax + 1) + 1];
    size_t len = 0;
    ssize_t got = 0;
    while (len < sizeof text && (got = read(fd, text + len, sizeof text - len)) > 0) {
        len += static_cast<size_t>(got);
    }
    close(fd);
    if (got < 0 || len == sizeof text) return ConfigRead::kDamaged;
    const char *first_end = static_cast<const char *>(memchr(text, '\n', len));
    if (first_end == nullptr) return ConfigRead::kDamaged;
    const char *second = first_end + 1;
    const size_t first_len = static_cast<size_t>(first_end - text);
    const size_t rest = len - first_len - 1;
    const char *second_end = static_cast<const char *>(memchr(second, '\n', rest));
    if (second_end == nullptr || second_end != text + len - 1) return ConfigRead::kDamaged;
    const size_t second_len = static_cast<size_t>(second_end - second);
    int i = 0;
    int c = 0;
    if (first_len > kReleaseLineMax || second_len > kReleaseLineMax ||
        !parse_config_line(text, first_len, &i) || !parse_config_line(second, second_len, &c) ||
        c < 1) {
        return ConfigRead::kDamaged;
    }
    *index = i;
    *count = c;
    return ConfigRead::kWellFormed;
}

// Makes the rename of an entry of the directory holding `path` durable.
void sync_parent_dir(const char *path) {
    const char *slash = strrchr(path, '/');
    const std::string dir =
        slash == nullptr ? "."
                         : std::string(path, slash == path ? 1 : static_cast<size_t>(slash - path));
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Writes `text` to `path` so that a power cut at any moment leaves either the old or the new
// content: a file beside it, flushed to the disk, renamed over the old one, then the directory
// flushed. False when the file cannot be written.
bool replace_file(const char *path, const char *text) {
    const std::string temp = std::string(path) + ".tmp";
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    const size_t len = strlen(text);
    size_t done = 0;
    while (done < len) {
        const ssize_t n = write(fd, text + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const bool written = done == len && fsync(fd) == 0;
    const bool closed = close(fd) == 0;
    if (!written || !closed || rename(temp.c_str(), path) != 0) {
        unlink(temp.c_str());
        return false;
    }
    sync_parent_dir(path);
    return true;
}

// Closes the log file and every record file and clears the counters, the active configuration
// and the mode. Caller holds record_lock. `report` names the caller whose record files failing
// to close are logged (the start of a new recording), or is nullptr.
void resetRecordState(const char *report) {
    RecordState &s = g_state;
    {
        std::lock_guard<std::mutex> hold(s.log_lock);
        if (s.log_file != nullptr) fclose(s.log_file);
        s.log_file = nullptr;
        s.log_used = 0;
        s.log_index = 0;
        s.active = RecordConfig_t{};
        s.mode.store(kModeNone);
    }
    // Record files still open here (a host re-initialising during a recording) are closed, so
    // their data reaches the disk and no descriptor is lost.
    for (int type = 0; type < kRecordTypes; ++type) {
        FILE *&f = s.record_files[type];
        if (f != nullptr && fclose(f) != 0 && report != nullptr) {
            LogMsg(3, "[%s]-[%d]: fclose the file[%d] filed!\r\n", report, __LINE__, type);
        }
        f = nullptr;
    }
    s.record_used = 0;
}

int initDebugModeRecord(const RecordConfig_t &config, const DerivedPaths &p) {
    const uint64_t capacity = storage_capacity(p);
    const uint64_t needed = needed_space(config);
    if (needed >= capacity) {
        LogMsg(3,
               "[%s]-[%d] Record need space is bigger the disk total space,needSpace = %lld, disk "
               "Space = %lld.\r\n",
               __func__, __LINE__, static_cast<long long>(needed),
               static_cast<long long>(capacity));
        return -1;
    }
    if (!fs::exists(p.debug_log_dir)) fs::make_dirs(p.debug_log_dir);
    if (!fs::exists(p.result_dir)) fs::make_dirs(p.result_dir);

    switch (reclaimSpace(p, needed)) {
        case Reclaim::kMeasureFailed:
            PrintMsg(3, "[%s]-[%d] get the %s availableSpace space is failed.\r\n", __func__,
                     __LINE__, p.storage_root);
            return -2;
        case Reclaim::kGaveUp:
            LogMsg(3, "[%s]-[%d] release %s and %s space is failed\r\n", __func__, __LINE__,
                   p.debug_log_dir, p.result_dir);
            return -3;
        case Reclaim::kEnough:
            break;
    }
    char dir[kNameLen];
    snprintf(dir, sizeof dir, "%s%s_%s", p.result_dir, "PPP", config.TimeZone);
    fs::make_dirs(dir);
    return 0;
}

// Finds where the release rotation resumes: *log_index and *log_used.
int initReleaseModeRecord(const RecordConfig_t &config, const DerivedPaths &p, int *log_index,
                          uint64_t *log_used) {
    if (!fs::exists(p.release_log_dir)) fs::make_dirs(p.release_log_dir);
    int stored_index = 0;
    int stored_count = 0;
    const int read = GetReleaseLogConfigFileParam(&stored_index, &stored_count);
    if (read < 0) return -1;

    *log_index = 0;
    *log_used = 0;
    if (read > 0) {
        // Missing or damaged (a power cut while it was written): the logs stay, the rotation
        // starts at 0, and the file must be written again for the next start to read it.
        return SetReleaseLogConfigFileParam(0, config.MaxLogCnt) < 0 ? -1 : 0;
    }
    if (config.MaxLogCnt == stored_count) {
        // An index outside the rotation (a damaged file) starts the rotation again at 0.
        if (stored_index >= 0 && stored_index < config.MaxLogCnt) *log_index = stored_index;
        char name[kNameLen];
        snprintf(name, sizeof name, "%s%s%d.log", p.release_log_dir, kReleaseLogStem, *log_index);
        struct stat st;
        if (stat(name, &st) == 0) {
            *log_used = static_cast<uint64_t>(st.st_size);
            PrintMsg(5, "[%s]-[%d] get the %s size: %lld.\r\n", __func__, __LINE__, name,
                     static_cast<long long>(st.st_size));
        }
    } else {
        // A well-formed file for another rotation size: its files belong to that rotation.
        fs::remove_prefixed(p.release_log_dir, kReleaseLogStem);
    }
    SetReleaseLogConfigFileParam(*log_index, config.MaxLogCnt);
    return 0;
}

// Ends the recording in force (mode -1); takes record_lock.
void end_recording(const char *report) {
    std::lock_guard<std::mutex> hold(g_state.record_lock);
    resetRecordState(report);
}

// InitPathRecord. The slow part of a debug recording (measuring the storage, deleting old
// recordings, creating the new directory) runs without the record lock, so the writers go on
// writing the recording in force meanwhile; only the switch of the files takes it. `report`
// names the caller whose record files failing to close are logged, or is nullptr.
int init_path_record(const RecordConfig_t *recordConfig, const char *report) {
    if (recordConfig == nullptr) {
        LogMsg(3, "[%s]-[%d] input recordConfig is NULL.\r\n", "InitPathRecord", __LINE__);
        return -1;
    }
    std::lock_guard<std::mutex> serial(reconfig_lock());
    RecordConfig_t config = *recordConfig;
    config.TimeZone[sizeof config.TimeZone - 1] = '\0';

    if (config.MaxLogCnt < 1) {
        end_recording(report);
        LogMsg(3, "[%s]-[%d] input MaxLogCnt = %d is invalid, at least 1 log file is needed.\r\n",
               "InitPathRecord", __LINE__, config.MaxLogCnt);
        return -1;
    }
    const DerivedPaths p = paths();
    int log_index = 0;
    uint64_t log_used = 0;
    int rc = -1;
    RecordState &s = g_state;
    std::unique_lock<std::mutex> record(s.record_lock, std::defer_lock);
    if (config.Mode == kModeDebug) {
        if (time_zone_names_a_directory(config.TimeZone)) {
            rc = initDebugModeRecord(config, p);
        } else {
            LogMsg(3,
                   "[%s]-[%d] time zone [%s] can not name a record directory, it must not hold "
                   "\"/\" or be \".\" or \"..\".\r\n",
                   "InitPathRecord", __LINE__, config.TimeZone);
        }
        record.lock();
        resetRecordState(report);
    } else {
        // The release rotation starts from the state its files are in once the log is closed.
        record.lock();
        resetRecordState(report);
        if (config.Mode == kModeRelease)
            rc = initReleaseModeRecord(config, p, &log_index, &log_used);
    }
    if (rc < 0) return -1;

    std::lock_guard<std::mutex> hold(s.log_lock);
    s.active = config;
    s.log_index = log_index;
    s.log_used = log_used;
    s.mode.store(config.Mode);
    return 0;
}

}  // namespace

int start_debug_recording(const char *timeZone, unsigned len, const char *report) {
    int rc;
    if (timeZone == nullptr) {
        LogMsg(3, "[%s]-[%d] input timeZone is NULL.\r\n", "InitDebugMode", __LINE__);
        rc = -1;
    } else {
        RecordConfig_t config = debug_defaults();
        if (len < sizeof config.TimeZone) {
            const size_t n = strnlen(timeZone, len);
            memcpy(config.TimeZone, timeZone, n);
        }
        rc = init_path_record(&config, report);
    }
    if (rc < 0) {
        LogMsg(3, "[%s]-[%d]: Debug mode record data initialize failed! status = %d.\r\n",
               "InitDebugMode", __LINE__, rc);
        return rc;
    }
    return 0;
}

RecordState &state() {
    return g_state;
}

std::mutex &reconfig_lock() {
    static std::mutex lock;
    return lock;
}

DerivedPaths paths() {
    std::lock_guard<std::mutex> hold(g_paths_lock);
    return g_paths;
}

uint64_t needed_space(const RecordConfig_t &config) {
    uint64_t logs = 0;
    if (config.MaxLogCnt > 0 &&
        __builtin_mul_overflow(config.LogSize, static_cast<uint64_t>(config.MaxLogCnt), &logs)) {
        return UINT64_MAX;
    }
    uint64_t total = 0;
    if (__builtin_add_overflow(logs, config.RecordDataSize, &total) ||
        __builtin_add_overflow(total, config.ReserveSize, &total)) {
        return UINT64_MAX;
    }
    return total;
}

int GetReleaseLogConfigFileParam(int *logIndex, int *maxLogCnt) {
    const char *path = release_config_path();
    switch (read_release_config(path, logIndex, maxLogCnt)) {
        case ConfigRead::kOpenFailed:
            PrintMsg(3, "[%s]-[%d] open %s file is failed\r\n", __func__, __LINE__, path);
            return -1;
        case ConfigRead::kMissing:
        case ConfigRead::kDamaged:
            LogMsg(4,
                   "[%s]-[%d] %s is missing or damaged, the release logs are kept and the rotation "
                   "starts again at index 0.\r\n",
                   __func__, __LINE__, path);
            return 1;
        case ConfigRead::kWellFormed:
            break;
    }
    PrintMsg(7, "[%s]-[%d] get the config file max cnt: %d, index: %d.\r\n", __func__, __LINE__,
             *maxLogCnt, *logIndex);
    return 0;
}

int SetReleaseLogConfigFileParam(int logIndex, int maxLogCnt) {
    const char *path = release_config_path();
    char text[64];
    snprintf(text, sizeof text, "LogIndex=%d\nMaxLogCnt=%d\n", logIndex, maxLogCnt);
    if (!replace_file(path, text)) {
        PrintMsg(3, "[%s]-[%d] open %s file is failed\r\n", __func__, __LINE__, path);
        return -1;
    }
    PrintMsg(7, "[%s]-[%d] set the config file max cnt: %d, index: %d.\r\n", __func__, __LINE__,
             maxLogCnt, logIndex);
    return 0;
}

void set_release_config_path(const char *path) {
    g_release_config.store(path != nullptr ? path : kReleaseConfigPath);
}

const char *release_config_path() {
    return g_release_config.load();
}

void forget_storage_capacity() {
    g_state.capacity.store(0);
}

}  // namespace ppp::record

using namespace ppp::record;

extern "C" {

int LoadUserRecordParams(const UserRecordParams_t *params) {
    if (params == nullptr) return -1;
    // The host's texts may lack their terminator: read at most the field.
    const int disk_len = static_cast<int>(strnlen(params->diskPath, sizeof params->diskPath));
    const int rec_len = static_cast<int>(strnlen(params->recordPath, sizeof params->recordPath));
    std::lock_guard<std::mutex> hold(g_paths_lock);
    memset(&g_paths, 0, sizeof g_paths);
    snprintf(g_paths.storage_root, kPathLen, "%.*s/", disk_len, params->diskPath);
    snprintf(g_paths.result_dir, kPathLen, "%.*s/Result/", rec_len, params->recordPath);
    snprintf(g_paths.debug_log_dir, kPathLen, "%.*s/DebugLog/", rec_len, params->recordPath);
    snprintf(g_paths.release_log_dir, kPathLen, "%.*s/ReleaseLog/", rec_len, params->recordPath);
    return 0;
}

int InitDebugMode(const char *timeZone, unsigned len) {
    return start_debug_recording(timeZone, len, nullptr);
}

int InitPathRecord(const RecordConfig_t *recordConfig) {
    return init_path_record(recordConfig, nullptr);
}

void CheckMemDebugMode(void) {
    const RecordConfig_t config = debug_defaults();
    const int rc = CheckAndRmDiskSpace(&config);
    if (rc < 0) {
        LogMsg(3, "[%s]-[%d]: Function runs failed! status = %d.\r\n", "CheckMemDebugMode",
               __LINE__, rc);
    }
}

}  // extern "C"
