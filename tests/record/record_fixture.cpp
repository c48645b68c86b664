/*
 * Gives each record test a fresh record tree under a temporary directory and drives the record
 * library the way its host would. SetUp turns on logging, loads the storage and record paths,
 * points the rotation file into the temporary directory and snapshots the open descriptors.
 * TearDown undoes this in reverse: it ends recording, restores the defaults, compares descriptors
 * and only then drops the tmpfs. init fills a RecordConfig_t from its arguments. stop_recording
 * passes a configuration that is refused, which also turns recording off. The free helpers read
 * and build files and directories for the assertions.
 */
#include "tests/record/record_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "record/ppp_log.h"
#include "record/record_internal.h"

namespace recordtest {

// The mount point is created even when nothing is mounted, so the tree can still be used. ok_
// stays false outside the private mount namespace, and SKIP_WITHOUT_SMALL_FS then skips the test.
SmallFs::SmallFs(const std::string &dir, const std::string &size) : dir_(dir) {
    mkdir(dir.c_str(), 0755);
    if (!testsupport::private_namespace()) return;
    const std::string options = "size=" + size + ",mode=0755";
    ok_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

SmallFs::~SmallFs() {
    // The lazy unmount runs only for a mount this object made.
    if (ok_) umount2(dir_.c_str(), MNT_DETACH);
}

void RecordTree::SetUp() {
    RegPrintLogLevel(1, 7, 5, 7, 5, 128, nullptr);
    // The system log keeps its connection once the first line went out: open it before the
    // descriptor count is taken.
    LogMsg(7, "record test starts\r\n");
    root_ = tmp_.path() + "/disk";
    rec_ = root_ + "/rec";
    mkdir(root_.c_str(), 0755);
    load(root_, rec_);
    release_config_ = tmp_.file("ReleaseConfig");
    ppp::record::set_release_config_path(release_config_.c_str());
    // Called in SetUp and again after a tmpfs is mounted, so each test starts from this call on
    // its own storage root.
    ppp::record::forget_storage_capacity();
    fds_before_ = testsupport::open_fds();
}

void RecordTree::TearDown() {
    stop_recording();
    ppp::record::set_release_config_path(nullptr);
    ppp::record::forget_storage_capacity();
    EXPECT_EQ(testsupport::open_fds(), fds_before_) << "a descriptor was left open";
    // Released last, after recording is stopped and its files are closed, so the tmpfs is detached
    // with nothing of the test still open.
    small_fs_.reset();
}

bool RecordTree::use_small_fs(const std::string &size) {
    // The tmpfs hides whatever root_ held before the mount, and the paths are then loaded again
    // for the new storage.
    small_fs_ = std::make_unique<SmallFs>(root_, size);
    if (!small_fs_->ok()) return false;
    load(root_, rec_);
    ppp::record::forget_storage_capacity();
    return true;
}

void RecordTree::load(const std::string &root, const std::string &rec) {
    UserRecordParams_t params{};
    // The value-initialised struct and the copy limit of size - 1 keep the last byte zero, so each
    // path stays terminated when cut.
    strncpy(params.diskPath, root.c_str(), sizeof params.diskPath - 1);
    strncpy(params.recordPath, rec.c_str(), sizeof params.recordPath - 1);
    LoadUserRecordParams(&params);
}

int RecordTree::init(int mode, uint64_t log_size, int max_log_cnt, uint64_t record_size,
                     uint64_t reserve, const char *zone) {
    RecordConfig_t c{};
    c.LogSize = log_size;
    c.MaxLogCnt = max_log_cnt;
    c.RecordDataSize = record_size;
    c.ReserveSize = reserve;
    // The zone is bounded in the same way and stays terminated.
    strncpy(c.TimeZone, zone, sizeof c.TimeZone - 1);
    c.Mode = mode;
    return InitPathRecord(&c);
}

// Mode 2 with a valid count is the unknown-mode case of the config tests. It returns -1 and leaves
// recording off with its files closed, and the result is ignored here.
void RecordTree::stop_recording() {
    RecordConfig_t off{};
    off.MaxLogCnt = 1;
    off.Mode = 2;
    InitPathRecord(&off);
}

std::set<std::string> names_in(const std::string &dir) {
    std::set<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return names;
    // The "." and ".." entries are skipped, so an empty directory gives an empty set.
    while (const dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
    }
    closedir(d);
    return names;
}

bool path_exists(const std::string &path) {
    struct stat st;
    // lstat counts a link as existing even when its target is gone.
    return lstat(path.c_str(), &st) == 0;
}

std::string text_of(const std::string &path) {
    const std::vector<unsigned char> bytes = testsupport::read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

void make_file(const std::string &path, size_t bytes, char fill) {
    testsupport::write_file(path, std::string(bytes, fill));
}

void make_dir(const std::string &path) {
    mkdir(path.c_str(), 0755);
}

}  // namespace recordtest
