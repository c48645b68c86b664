// Internal interface of the record subsystem: the record state, the derived directories, the
// disk-space procedures and the file-system operations they are built on.
#ifndef PPP_RECORD_INTERNAL_H
#define PPP_RECORD_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <atomic>
#include <mutex>
#include <string>

#include "record/ppp_record.h"

namespace ppp::record {

constexpr size_t kPathLen = 128;  // derived directories, NUL included
constexpr size_t kNameLen = 256;  // file names and messages formed from them
constexpr int kRecordTypes = 6;   // RECORD_GNSS_MST .. RECORD_SOL_RAW
constexpr int kModeNone = -1;     // recording off
constexpr int kModeDebug = 0;
constexpr int kModeRelease = 1;

// Capacity assumed for a storage root that does not exist (900 MiB).
constexpr uint64_t kMissingDiskCapacity = 943718400ull;

// The four directories derived from the host's record paths; each ends in "/".
struct DerivedPaths {
    char storage_root[kPathLen];
    char result_dir[kPathLen];
    char debug_log_dir[kPathLen];
    char release_log_dir[kPathLen];
};

// A copy of the derived directories as they stand now.
DerivedPaths paths();

// Lock order: reconfig_lock(), record_lock, log_lock. No lock is held while taking one before
// it in that order.
struct RecordState {
    std::mutex record_lock;
    std::mutex log_lock;
    // Written holding both record_lock and log_lock; read holding either.
    RecordConfig_t active{};
    // Written holding both locks; read without a lock for the writers' quick test, and again
    // under their lock before they use the state.
    std::atomic<int> mode{kModeNone};
    uint64_t record_used = 0;               // guarded by record_lock
    FILE *record_files[kRecordTypes] = {};  // guarded by record_lock
    uint64_t log_used = 0;                  // guarded by log_lock
    int log_index = 0;                      // guarded by log_lock
    FILE *log_file = nullptr;               // guarded by log_lock
    // Atomic: 0 until first measured, then set once (compare-and-exchange from 0) and kept.
    std::atomic<uint64_t> capacity{0};
};

RecordState &state();

// Serialises the initialisations and the exported space check: one measures and frees space
// (and switches the files) at a time. Record and log writers never take it. Taken before
// record_lock and log_lock.
std::mutex &reconfig_lock();

// The text of error number `err`, safe to call from any thread (the GNU strerror_r, which may
// return a text of its own instead of filling `buf`).
inline const char *error_text(int err, char *buf, size_t len) {
    return strerror_r(err, buf, len);
}

// Space a debug recording needs: LogSize * MaxLogCnt + RecordDataSize + ReserveSize, saturated
// at the largest 64-bit value; a MaxLogCnt below 1 counts no log space.
uint64_t needed_space(const RecordConfig_t &config);

// Age key of a log file or record directory name: the leading digits of its second and third
// "_"-separated parts joined. False when the name has fewer than three parts.
bool age_key(const char *name, uint64_t *key);

// Stored capacity, measured on the storage root when still 0.
uint64_t storage_capacity(const DerivedPaths &p);
uint64_t getDiskTotalSpace(const char *path);
int getDirUsedSpace(const char *path, uint64_t *used);
int getAvailableSpace(const DerivedPaths &p, uint64_t *available);
// Both delete the oldest entry that can be deleted (reporting each one that cannot) and set
// *deleted only when an entry is gone.
int deleteLogFile(const DerivedPaths &p, bool *deleted);
int deleteRecordDir(const DerivedPaths &p, bool *deleted);

enum class Reclaim { kEnough, kMeasureFailed, kGaveUp };
// Deletes the oldest log group and record directory, one of each per pass, until `needed` bytes
// are free, a pass removes nothing or a bounded number of passes went by.
Reclaim reclaimSpace(const DerivedPaths &p, uint64_t needed);

int GetReleaseLogConfigFileParam(int *logIndex, int *maxLogCnt);
int SetReleaseLogConfigFileParam(int logIndex, int maxLogCnt);

// InitDebugMode: measures and frees space and creates the new record directory while the
// writers go on with the recording in force, then switches the files under the record lock.
// `report` names the caller whose record files failing to close are logged, or is nullptr.
int start_debug_recording(const char *timeZone, unsigned len, const char *report);

// Test hooks (internal, not exported).
// The file the release rotation index is kept in; nullptr restores the built-in path. The text
// must stay valid while it is in use.
void set_release_config_path(const char *path);
const char *release_config_path();
// Forgets the measured storage capacity so that the next initialisation measures again.
void forget_storage_capacity();

// File-system operations (no process is started).
namespace fs {

bool exists(const char *path);
// Creates every missing component of `path` (the work of "mkdir -p").
void make_dirs(const char *path);

// The first place a walk could not read or remove, and why.
struct FsError {
    int err = 0;  // error number; 0 = none
    std::string path;
};

// The removals work as "rm -rf" does, at any depth and with a bounded number of descriptors,
// never following a symbolic link out of the tree. Each is true only when what it names is gone;
// otherwise the first failure is in *error (when given).
// Removes `path` and everything below it ("rm -rf PATH").
bool remove_tree(const char *path, FsError *error = nullptr);
// Removes the entry `name` of `dir` as remove_tree does.
bool remove_entry(const char *dir, const char *name, FsError *error = nullptr);
// Removes every entry of `dir` whose name begins with `stem`; names beginning with "." only
// when `stem` does ("rm -rf DIR/STEM*").
bool remove_prefixed(const char *dir, const char *stem, FsError *error = nullptr);

enum class DuResult { kOk, kNoSuchPath, kIncomplete };
// Allocated size of the tree in KiB as "du -k -s" reports it: every inode once (a directory
// reached twice through a bind mount too), links not followed, file systems mounted below
// included, at any depth. kIncomplete, with the first place in *error, when part of the tree
// could not be read; *kib then holds what could.
DuResult used_kib(const char *path, uint64_t *kib, FsError *error = nullptr);

}  // namespace fs

}  // namespace ppp::record

#endif
