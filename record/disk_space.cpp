// Storage measurement and the oldest-first deletion of debug logs and recordings.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "record/ppp_log.h"
#include "record/ppp_record.h"
#include "record/record_internal.h"
#include "util/clock.h"

namespace ppp::record {
namespace {

// Passes of one reclaim at most; each pass deletes one log group and one recording.
constexpr int kMaxReclaimPasses = 1000;

// A file or tree of more than 2 GiB is measured and written whole on the 32-bit receiver too.
static_assert(sizeof(off_t) == 8 && sizeof(fsblkcnt_t) == 8, "built with 64-bit file offsets");

// The candidates of a directory listing, oldest first; among equal keys the one found first in
// directory order comes first.
struct Candidates {
    std::vector<std::pair<uint64_t, std::string>> list;

    void offer(const char *candidate) {
        uint64_t k = 0;
        if (age_key(candidate, &k)) list.emplace_back(k, candidate);
    }
    void sort() {
        std::stable_sort(list.begin(), list.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
    }
};

enum class Kind { kLogFile, kRecordDir };

// Scans `dir` for log files or record directories. -1 when it cannot be opened.
int find_candidates(const char *func, const char *dir, Kind kind, Candidates *found) {
    DIR *d = opendir(dir);
    if (d == nullptr) {
        const int err = errno;
        if (kind == Kind::kRecordDir) perror(dir);
        char text[128];
        PrintMsg(3, "[%s]-[%d] opendir is failed, dir path = [%s], (errno=%d): %s.\r\n", func,
                 __LINE__, dir, err, error_text(err, text, sizeof text));
        return -1;
    }
    while (const dirent *e = readdir(d)) {
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, 0) != 0) continue;
        if (kind == Kind::kLogFile) {
            if (!S_ISREG(st.st_mode) || strstr(e->d_name, ".log") == nullptr) continue;
            char full[kNameLen];
            snprintf(full, sizeof full, "%s%s", dir, e->d_name);
            PrintMsg(7, "[%s]-[%d] search the file name is [%s]\r\n", func, __LINE__, full);
        } else if (!S_ISDIR(st.st_mode) || strchr(e->d_name, '.') != nullptr) {
            continue;
        }
        found->offer(e->d_name);
    }
    closedir(d);
    found->sort();
    return 0;
}

void report_removal_failure(const char *func, const char *what, const fs::FsError &error) {
    char text[128];
    LogMsg(3, "[%s]-[%d] %s could not be deleted whole, [%s] (errno=%d): %s.\r\n", func, __LINE__,
           what, error.path.c_str(), error.err, error_text(error.err, text, sizeof text));
}

}  // namespace

bool age_key(const char *name, uint64_t *key) {
    // The first three parts; a run of "_" separates two parts.
    const char *part[3];
    size_t part_len[3];
    int parts = 0;
    const char *s = name;
    while (parts < 3) {
        while (*s == '_') ++s;
        if (*s == '\0') break;
        const char *end = strchr(s, '_');
        const size_t len = end != nullptr ? static_cast<size_t>(end - s) : strlen(s);
        part[parts] = s;
        part_len[parts] = len;
        ++parts;
        s += len;
    }
    if (parts < 3) return false;
    // Leading digits of the second and third parts joined, saturated at the largest value.
    uint64_t value = 0;
    for (int i = 1; i <= 2; ++i) {
        for (size_t j = 0; j < part_len[i]; ++j) {
            const char c = part[i][j];
            if (c < '0' || c > '9') {
                *key = value;
                return true;
            }
            const uint64_t digit = static_cast<uint64_t>(c - '0');
            if (value > (UINT64_MAX - digit) / 10) {
                value = UINT64_MAX;
            } else {
                value = value * 10 + digit;
            }
        }
    }
    *key = value;
    return true;
}

uint64_t getDiskTotalSpace(const char *path) {
    struct stat st;
    if (stat(path, &st) != 0) return kMissingDiskCapacity;
    struct statfs fs_info;
    if (statfs(path, &fs_info) != 0) return 0;
    const uint64_t block = fs_info.f_frsize != 0 ? static_cast<uint64_t>(fs_info.f_frsize)
                                                 : static_cast<uint64_t>(fs_info.f_bsize);
    return block * static_cast<uint64_t>(fs_info.f_blocks);
}

uint64_t storage_capacity(const DerivedPaths &p) {
    RecordState &s = state();
    uint64_t current = s.capacity.load();
    if (current != 0) return current;
    const uint64_t measured = getDiskTotalSpace(p.storage_root);
    // The first measurement is kept; a racing one yields to it.
    if (s.capacity.compare_exchange_strong(current, measured)) return measured;
    return current;
}

int getDirUsedSpace(const char *path, uint64_t *used) {
    uint64_t kib = 0;
    fs::FsError error;
    switch (fs::used_kib(path, &kib, &error)) {
        case fs::DuResult::kIncomplete: {
            char text[128];
            PrintMsg(3, "[%s]-[%d] %s could not be measured whole, [%s] (errno=%d): %s.\r\n",
                     __func__, __LINE__, path, error.path.c_str(), error.err,
                     error_text(error.err, text, sizeof text));
            return -1;
        }
        case fs::DuResult::kNoSuchPath:
            return -1;
        case fs::DuResult::kOk:
            break;
    }
    *used = kib * 1024;
    PrintMsg(6, "[%s]-[%d] get the %s Used space = %lld byte!!!\r\n", __func__, __LINE__, path,
             static_cast<long long>(*used));
    return 0;
}

int getAvailableSpace(const DerivedPaths &p, uint64_t *available) {
    const uint64_t capacity = storage_capacity(p);
    uint64_t used = 0;
    const int rc = getDirUsedSpace(p.storage_root, &used);
    if (rc != 0) return rc;
    // Usage above the capacity (the root spans other file systems) leaves nothing free.
    *available = capacity > used ? capacity - used : 0;
    PrintMsg(6, "[%s]-[%d] get the %s Available size = %lld byte!!!\r\n", __func__, __LINE__,
             p.storage_root, static_cast<long long>(*available));
    return 0;
}

int deleteLogFile(const DerivedPaths &p, bool *deleted) {
    *deleted = false;
    Candidates found;
    if (find_candidates(__func__, p.debug_log_dir, Kind::kLogFile, &found) < 0) return -1;
    // The oldest group that can be deleted; a group that cannot is reported and passed over.
    std::string failed_stem;
    for (const auto &candidate : found.list) {
        const std::string stem = candidate.second.substr(0, candidate.second.find('-'));
        if (stem == failed_stem) continue;
        char done[2 * kNameLen];
        snprintf(done, sizeof done, "rm -rf %s%s*", p.debug_log_dir, stem.c_str());
        LogMsg(5, "[%s]-[%d] delete log file = [%s]\r\n", __func__, __LINE__, done);
        fs::FsError error;
        if (fs::remove_prefixed(p.debug_log_dir, stem.c_str(), &error)) {
            *deleted = true;
            break;
        }
        report_removal_failure(__func__, done, error);
        failed_stem = stem;
    }
    return 0;
}

int deleteRecordDir(const DerivedPaths &p, bool *deleted) {
    *deleted = false;
    Candidates found;
    if (find_candidates(__func__, p.result_dir, Kind::kRecordDir, &found) < 0) return -1;
    // The oldest recording that can be deleted; one that cannot is reported and passed over.
    for (const auto &candidate : found.list) {
        char done[2 * kNameLen];
        snprintf(done, sizeof done, "rm -rf %s%s", p.result_dir, candidate.second.c_str());
        LogMsg(5, "[%s]-[%d] delete record dir = [%s]\r\n", __func__, __LINE__, done);
        fs::FsError error;
        if (fs::remove_entry(p.result_dir, candidate.second.c_str(), &error)) {
            *deleted = true;
            break;
        }
        report_removal_failure(__func__, done, error);
    }
    return 0;
}

Reclaim reclaimSpace(const DerivedPaths &p, uint64_t needed) {
    for (int pass = 0;; ++pass) {
        uint64_t available = 0;
        if (getAvailableSpace(p, &available) != 0) return Reclaim::kMeasureFailed;
        if (available >= needed) return Reclaim::kEnough;
        if (ppp::clock::stop_requested()) return Reclaim::kGaveUp;  // the worker is stopping
        if (pass == kMaxReclaimPasses) {
            LogMsg(3, "[%s]-[%d] still %lld byte short after %d passes, giving up.\r\n", __func__,
                   __LINE__, static_cast<long long>(needed - available), pass);
            return Reclaim::kGaveUp;
        }
        bool log_deleted = false;
        bool dir_deleted = false;
        const int log_rc = deleteLogFile(p, &log_deleted);
        const int dir_rc = deleteRecordDir(p, &dir_deleted);
        if (log_rc < 0 || dir_rc < 0) return Reclaim::kGaveUp;
        // Only what is gone counts: a pass that removed nothing ends the loop, whatever the
        // measurement does meanwhile (other writers keep it moving).
        if (!log_deleted && !dir_deleted) return Reclaim::kGaveUp;
    }
}

}  // namespace ppp::record

using namespace ppp::record;

extern "C" {

int CheckAndRmDiskSpace(const RecordConfig_t *recordConfig) {
    if (recordConfig == nullptr) {
        LogMsg(3, "[%s]-[%d] input recordConfig is NULL.\r\n", __func__, __LINE__);
        return -1;
    }
    std::lock_guard<std::mutex> serial(reconfig_lock());
    const DerivedPaths p = paths();
    storage_capacity(p);
    if (recordConfig->Mode != kModeDebug) {
        if (!fs::exists(p.release_log_dir)) fs::make_dirs(p.release_log_dir);
        return 0;
    }
    const uint64_t needed = needed_space(*recordConfig);
    if (!fs::exists(p.debug_log_dir)) fs::make_dirs(p.debug_log_dir);
    if (!fs::exists(p.result_dir)) fs::make_dirs(p.result_dir);
    switch (reclaimSpace(p, needed)) {
        case Reclaim::kMeasureFailed:
            PrintMsg(3, "[%s]-[%d] get the %s availableSpace space is failed\r\n", __func__,
                     __LINE__, p.storage_root);
            return -1;
        case Reclaim::kGaveUp:
            PrintMsg(3, "[%s]-[%d] release %s and %s space is failed\r\n", __func__, __LINE__,
                     p.debug_log_dir, p.result_dir);
            return -2;
        case Reclaim::kEnough:
            break;
    }
    return 0;
}

}  // extern "C"
