// A record tree in a temporary directory, a small tmpfs for the space cases, and helpers to look
// at what the record operations left on disk.
#ifndef PPP_TESTS_RECORD_FIXTURE_H
#define PPP_TESTS_RECORD_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "record/ppp_record.h"
#include "tests/support/test_support.h"

namespace recordtest {

constexpr uint64_t kMiB = 1024ull * 1024ull;
constexpr const char *kZone = "20240102_030405";

// A tmpfs of `size` (mount option text, e.g. "4m") mounted on `dir` (created) for the life of the
// object. Only in the private mount namespace of a root run; ok() tells.
class SmallFs {
  public:
    SmallFs(const std::string &dir, const std::string &size);
    ~SmallFs();
    SmallFs(const SmallFs &) = delete;
    SmallFs &operator=(const SmallFs &) = delete;
    bool ok() const { return ok_; }
    const std::string &dir() const { return dir_; }

  private:
    std::string dir_;
    bool ok_ = false;
};

#define SKIP_WITHOUT_SMALL_FS(fs)                                                    \
    if (!(fs).ok())                                                                  \
    GTEST_SKIP() << "needs root: mounts a small tmpfs in a private mount namespace " \
                    "(ppp_add_gtest PRIVATE_NS)"

// Temporary record tree: storage root <tmp>/disk (or a small tmpfs there), record path
// <root>/rec, ReleaseConfig at <tmp>/ReleaseConfig. Messages of every level reach stdout.
// TearDown ends any recording (closing its files) and checks that no descriptor is left open.
class RecordTree : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Mounts a tmpfs of `size` as the storage root and loads the paths again.
    bool use_small_fs(const std::string &size);
    // Loads storage root `root` and record path `rec` as the host would.
    static void load(const std::string &root, const std::string &rec);
    // Installs a configuration; returns InitPathRecord's result.
    static int init(int mode, uint64_t log_size, int max_log_cnt, uint64_t record_size,
                    uint64_t reserve = 0, const char *zone = kZone);
    // Recording off, every record and log file closed.
    static void stop_recording();

    std::string result_dir() const { return rec_ + "/Result/"; }
    std::string debug_dir() const { return rec_ + "/DebugLog/"; }
    std::string release_dir() const { return rec_ + "/ReleaseLog/"; }
    std::string record_dir(const std::string &zone = kZone) const {
        return result_dir() + "PPP_" + zone;
    }

    testsupport::TempDir tmp_;
    std::string root_;
    std::string rec_;
    std::string release_config_;
    std::unique_ptr<SmallFs> small_fs_;
    std::set<int> fds_before_;
};

// Names in a directory (empty when it cannot be read).
std::set<std::string> names_in(const std::string &dir);
bool path_exists(const std::string &path);
std::string text_of(const std::string &path);
// Creates a file of `bytes` bytes (really allocated).
void make_file(const std::string &path, size_t bytes, char fill = 'x');
void make_dir(const std::string &path);

}  // namespace recordtest

#endif
