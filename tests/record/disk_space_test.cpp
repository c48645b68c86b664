// Disk measurement, removal and the oldest-first reclaim, on real trees and small file systems.
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <atomic>
#include <chrono>

#include "record/ppp_record.h"
#include "record/record_internal.h"
#include "tests/record/record_fixture.h"
#include "tests/support/test_support.h"
#include "util/clock.h"

namespace recordtest {
namespace {

using testsupport::capture_stdout;
namespace fs = ppp::record::fs;

TEST(AgeKey, ReadsTheDigitsOfTheSecondAndThirdParts) {
    struct Case {
        const char *legend;
        const char *name;
        bool has_key;
        uint64_t key;
    };
    const Case cases[] = {
        {"record directory", "PPP_20240101_120000", true, 20240101120000ull},
        {"log file: same key as its recording", "PPP_20240101_120000-0.log", true,
         20240101120000ull},
        {"other log file of the group", "PPP_20240101_120000-1.log", true, 20240101120000ull},
        {"two parts only", "PPP_1.log", false, 0},
        {"one part", "PPP", false, 0},
        {"leading '_' is no part", "_a_b", false, 0},
        {"no digits: key 0", "PPP_x_y", true, 0},
        {"digits stop at the first other character", "PPP_12a_34", true, 12},
        {"a run of '_' separates two parts", "PPP__5__6", true, 56},
        {"too many digits saturate", "A_99999999999999999999_9", true, UINT64_MAX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        uint64_t key = 7;
        EXPECT_EQ(ppp::record::age_key(c.name, &key), c.has_key);
        if (c.has_key) {
            EXPECT_EQ(key, c.key);
        }
    }
}

// The walk counts what du counts. This one test runs du itself, so the check that the record
// operations start no process leaves it out (its name holds "RealDu").
TEST(RealDu, UsedSpaceMatchesDuOfTheSameTree) {
    testsupport::TempDir tmp;
    const std::string tree = tmp.file("tree");
    const std::string outside = tmp.file("outside");
    make_dir(tree);
    make_dir(outside);
    make_dir(tree + "/a");
    make_dir(tree + "/a/b");
    make_dir(tree + "/a/b/c");
    make_file(tree + "/empty", 0);
    make_file(tree + "/one", 1);
    make_file(tree + "/a/page_and_one", 4097);
    make_file(tree + "/a/b/c/big", 300000);
    make_file(outside + "/target", 500000);
    ASSERT_EQ(link((tree + "/a/page_and_one").c_str(), (tree + "/a/b/hard").c_str()), 0);
    ASSERT_EQ(link((tree + "/a/b/c/big").c_str(), (tree + "/big_again").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/target").c_str(), (tree + "/link_to_file").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/link_to_dir").c_str()), 0);
    {
        FILE *f = fopen((tree + "/sparse").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fseek(f, 10 * 1024 * 1024, SEEK_SET);
        fputc('s', f);
        fclose(f);
    }
    for (const std::string &path : {tree, tree + "/", tree + "/a", tree + "/one"}) {
        SCOPED_TRACE(path);
        FILE *du = popen(("du -k -s '" + path + "'").c_str(), "r");
        ASSERT_NE(du, nullptr);
        unsigned long long expected = 0;
        ASSERT_EQ(fscanf(du, "%llu", &expected), 1);
        pclose(du);
        uint64_t kib = 0;
        ASSERT_EQ(fs::used_kib(path.c_str(), &kib), fs::DuResult::kOk);
        EXPECT_EQ(kib, expected);
        uint64_t used = 0;
        EXPECT_EQ(ppp::record::getDirUsedSpace(path.c_str(), &used), 0);
        EXPECT_EQ(used, expected * 1024);
    }
    uint64_t used = 0;
    const std::string out = capture_stdout(
        [&] { EXPECT_EQ(ppp::record::getDirUsedSpace(tmp.file("missing").c_str(), &used), -1); });
    EXPECT_EQ(out, "") << "a missing tree fails without a message";
}

// KiB that the real "du -k -s" reports for `path` (it may also complain on standard error, as
// it does about a loop, and still print its total).
uint64_t real_du_kib(const std::string &path) {
    FILE *du = popen(("du -k -s '" + path + "' 2>/dev/null").c_str(), "r");
    if (du == nullptr) return UINT64_MAX;
    unsigned long long kib = UINT64_MAX;
    if (fscanf(du, "%llu", &kib) != 1) kib = UINT64_MAX;
    pclose(du);
    return kib;
}

// A chain of `depth` directories "d" below `root`; every level holds a file of a page and a
// byte and a side directory with a file, so the walk turns back at every level.
void make_deep_tree(const std::string &root, int depth) {
    std::string dir = root;
    make_dir(dir);
    for (int level = 0; level < depth; ++level) {
        make_file(dir + "/f", 4097);
        make_dir(dir + "/s");
        make_file(dir + "/s/g", 1);
        dir += "/d";
        make_dir(dir);
    }
    make_file(dir + "/last", 10000);
}

// Every path below `root`, relative to it ("" is the root itself).
std::set<std::string> tree_of(const std::string &root, const std::string &rel = "") {
    std::set<std::string> all;
    struct stat st;
    if (lstat((root + rel).c_str(), &st) != 0) return all;
    all.insert(rel);
    if (!S_ISDIR(st.st_mode)) return all;
    for (const std::string &name : names_in(root + rel)) {
        const std::set<std::string> below = tree_of(root, rel + "/" + name);
        all.insert(below.begin(), below.end());
    }
    return all;
}

// Deep trees (far below the levels the walk keeps open) measure as du measures them.
TEST(RealDu, DeepTreeMatchesDu) {
    testsupport::TempDir tmp;
    const std::string tree = tmp.file("deep");
    make_deep_tree(tree, 80);
    const uint64_t expected = real_du_kib(tree);
    ASSERT_NE(expected, UINT64_MAX);
    uint64_t kib = 0;
    EXPECT_EQ(fs::used_kib(tree.c_str(), &kib), fs::DuResult::kOk);
    EXPECT_EQ(kib, expected);
}

// A bind mount that loops back to the top of the tree: the directory reached twice counts once,
// as du counts it.
TEST(RealDu, BindMountLoopCountsOnce) {
    if (!testsupport::private_namespace()) GTEST_SKIP() << "needs a private mount namespace";
    testsupport::TempDir tmp;
    const std::string tree = tmp.file("looped");
    make_dir(tree);
    make_dir(tree + "/a");
    make_dir(tree + "/a/loop");
    make_file(tree + "/a/data", 200000);
    make_file(tree + "/top", 300000);
    ASSERT_EQ(mount(tree.c_str(), (tree + "/a/loop").c_str(), nullptr, MS_BIND, nullptr), 0);
    const uint64_t expected = real_du_kib(tree);
    uint64_t kib = 0;
    const fs::DuResult rc = fs::used_kib(tree.c_str(), &kib);
    // Removal goes round the loop once and ends, reporting that the loop could not go.
    fs::FsError error;
    const bool removed = fs::remove_tree((tree + "/a").c_str(), &error);
    umount2((tree + "/a/loop").c_str(), MNT_DETACH);
    EXPECT_EQ(rc, fs::DuResult::kOk);
    EXPECT_EQ(kib, expected);
    EXPECT_FALSE(removed);
    EXPECT_NE(error.err, 0);
}

// With the descriptors used up, part of the tree cannot be read: the measurement says so
// instead of reporting what it saw as the whole.
TEST(RealDu, DescriptorShortageFailsTheMeasurement) {
    testsupport::TempDir tmp;
    const std::string tree = tmp.file("starved");
    make_deep_tree(tree, 40);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    const std::set<int> open = testsupport::open_fds();
    // Room for four more descriptors: the lowest four free numbers.
    rlimit tight = old;
    int limit = 0;
    for (int free_slots = 0; free_slots < 4; ++limit) {
        if (open.count(limit) == 0) ++free_slots;
    }
    tight.rlim_cur = static_cast<rlim_t>(limit);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    uint64_t kib = 0;
    fs::FsError error;
    const fs::DuResult rc = fs::used_kib(tree.c_str(), &kib, &error);
    uint64_t used = 0;
    int used_rc = 0;
    const std::string out = capture_stdout(
        [&] { used_rc = ppp::record::getDirUsedSpace((tree + "/").c_str(), &used); });
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(rc, fs::DuResult::kIncomplete);
    EXPECT_EQ(error.err, EMFILE);
    EXPECT_EQ(used_rc, -1);
    EXPECT_NE(out.find("could not be measured whole"), std::string::npos) << out;
}

// A walk on a worker's thread (or on a helper working for it) ends as soon as the worker is told
// to stop: the measurement and the removal report what they could not do, and Stop is not held
// by a large storage.
TEST(TreeWalkStop, WorkerToldToStopAbandonsTheWalk) {
    testsupport::TempDir tmp;
    const std::string tree = tmp.file("big");
    make_deep_tree(tree, 10);
    std::atomic<int32_t> run_mode{0};
    const ppp::clock::StopToken token{&run_mode, -1};
    fs::DuResult rc = fs::DuResult::kOk;
    fs::FsError measure_error;
    bool removed = true;
    fs::FsError remove_error;
    std::thread worker([&] {
        const ppp::clock::ScopedStopToken bind(&token);
        uint64_t kib = 0;
        rc = fs::used_kib(tree.c_str(), &kib, &measure_error);
        removed = fs::remove_tree(tree.c_str(), &remove_error);
    });
    worker.join();
    EXPECT_EQ(rc, fs::DuResult::kIncomplete);
    EXPECT_EQ(measure_error.err, ECANCELED);
    EXPECT_FALSE(removed);
    EXPECT_EQ(remove_error.err, ECANCELED);
    EXPECT_TRUE(fs::exists(tree.c_str()));
    // The same walk on a thread without a stop goes through.
    uint64_t kib = 0;
    EXPECT_EQ(fs::used_kib(tree.c_str(), &kib), fs::DuResult::kOk);
    EXPECT_TRUE(fs::remove_tree(tree.c_str()));
}

// The removal leaves what "rm -rf" leaves: nothing of a deep tree; of a tree with a file system
// mounted inside, the mount point and the directories above it.
TEST(RealRm, RemovalLeavesWhatRmLeaves) {
    testsupport::TempDir tmp;
    struct Case {
        const char *legend;
        bool mount_inside;
        bool gone;
    };
    const Case cases[] = {
        {"deep tree", false, true},
        {"a file system mounted inside", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        if (c.mount_inside && !testsupport::private_namespace()) continue;
        std::set<std::string> left[2];
        for (int i = 0; i < 2; ++i) {
            const std::string tree = tmp.file(std::string("tree") + std::to_string(i));
            make_deep_tree(tree, 70);
            ASSERT_EQ(symlink(tmp.path().c_str(), (tree + "/d/d/out").c_str()), 0);
            if (c.mount_inside) {
                make_dir(tree + "/d/mnt");
                ASSERT_EQ(mount("tmpfs", (tree + "/d/mnt").c_str(), "tmpfs", 0, "size=1m"), 0);
                make_file(tree + "/d/mnt/inside", 1000);
            }
            if (i == 0) {
                EXPECT_NE(system(("rm -rf '" + tree + "' 2>/dev/null").c_str()), -1);
            } else {
                fs::FsError error;
                EXPECT_EQ(fs::remove_tree(tree.c_str(), &error), c.gone);
                if (!c.gone) {
                    EXPECT_EQ(error.err, EBUSY);
                }
            }
            left[i] = tree_of(tree);
            if (c.mount_inside) umount2((tree + "/d/mnt").c_str(), MNT_DETACH);
            fs::remove_tree(tree.c_str());
        }
        EXPECT_EQ(left[1], left[0]);
        EXPECT_EQ(left[0].empty(), c.gone);
    }
}

TEST(TreeRemoval, RemovesOnlyWhatItNamesAndNeverFollowsLinks) {
    testsupport::TempDir tmp;
    const std::string dir = tmp.file("logs") + "/";
    const std::string outside = tmp.file("outside");
    make_dir(dir);
    make_dir(outside);
    make_file(outside + "/keep", 10);
    const char *kept[] = {"PPP_1_3-0.log", ".PPP_1_2-0.log", "PPP_1_", "QPPP_1_2"};
    for (const char *name : kept) make_file(dir + name, 3);
    for (const char *name : {"PPP_1_2-0.log", "PPP_1_2-1.log", "PPP_1_2 $(touch x)"}) {
        make_file(dir + name, 3);
    }
    // A directory whose name matches goes with its content, including links out of it; a
    // matching link to a directory goes itself, its target stays.
    make_dir(dir + "PPP_1_2x");
    make_dir(dir + "PPP_1_2x/deeper");
    ASSERT_EQ(symlink(outside.c_str(), (dir + "PPP_1_2x/deeper/out").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/keep").c_str(), (dir + "PPP_1_2x/keep_link").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (dir + "PPP_1_2link").c_str()), 0);

    fs::remove_prefixed(dir.c_str(), "PPP_1_2");
    std::set<std::string> expected(std::begin(kept), std::end(kept));
    EXPECT_EQ(names_in(dir), expected);
    EXPECT_EQ(names_in(outside), std::set<std::string>{"keep"});
    EXPECT_EQ(text_of(outside + "/keep"), std::string(10, 'x'));

    // Glob characters in the stem are plain characters.
    fs::remove_prefixed(dir.c_str(), "PPP_*");
    EXPECT_EQ(names_in(dir), expected);

    // A whole tree: the link inside goes, its target stays.
    make_dir(dir + "tree");
    ASSERT_EQ(symlink(outside.c_str(), (dir + "tree/out").c_str()), 0);
    fs::remove_tree((dir + "tree").c_str());
    EXPECT_FALSE(path_exists(dir + "tree"));
    EXPECT_EQ(names_in(outside), std::set<std::string>{"keep"});
}

// A 4 MiB storage: old recordings and log groups of known sizes, a budget that one deletion
// satisfies. Which recording goes first?
TEST_F(RecordTree, OldestRecordingGoesFirstUntilTheBudgetFits) {
    if (!use_small_fs("4m")) SKIP_WITHOUT_SMALL_FS(*small_fs_);
    struct Case {
        const char *legend;
        const char *first, *second;  // record directories, created in this order
        const char *oldest;
    };
    const Case cases[] = {
        {"earlier day", "PPP_20240102_120000", "PPP_20240101_120000", "PPP_20240101_120000"},
        {"earlier time of the same day", "PPP_20240101_130000", "PPP_20240101_120000",
         "PPP_20240101_120000"},
        {"a name without digits is the oldest", "PPP_20240101_120000", "PPP_x_y", "PPP_x_y"},
    };
    RecordConfig_t need{};
    need.MaxLogCnt = 1;
    need.LogSize = 0;
    need.RecordDataSize = 2 * kMiB;  // free: about 1 MiB; after one pass about 2.25 MiB
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        fs::remove_tree(rec_.c_str());
        make_dir(rec_);
        make_dir(result_dir());
        make_dir(debug_dir());
        for (const char *d : {c.first, c.second}) {
            make_dir(result_dir() + d);
            make_file(result_dir() + d + "/data.raw", kMiB);
            make_file(debug_dir() + d + "-0.log", 128 * 1024);
            make_file(debug_dir() + d + "-1.log", 128 * 1024);
        }
        make_file(debug_dir() + "unrelated.txt", 512 * 1024);

        int rc = 0;
        const std::string out = capture_stdout([&] { rc = CheckAndRmDiskSpace(&need); });
        EXPECT_EQ(rc, 0) << out;
        const std::string newer = c.oldest == std::string(c.first) ? c.second : c.first;
        EXPECT_EQ(names_in(result_dir()), std::set<std::string>{newer});
        EXPECT_EQ(names_in(debug_dir()),
                  (std::set<std::string>{newer + "-0.log", newer + "-1.log", "unrelated.txt"}));
        EXPECT_NE(
            out.find(std::string("delete log file = [rm -rf ") + debug_dir() + c.oldest + "*]"),
            std::string::npos)
            << out;
        EXPECT_NE(
            out.find(std::string("delete record dir = [rm -rf ") + result_dir() + c.oldest + "]"),
            std::string::npos)
            << out;

        // Now enough is free: nothing more is deleted and no directory is read.
        const std::string again = capture_stdout([&] { rc = CheckAndRmDiskSpace(&need); });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(again.find("search the file name"), std::string::npos) << again;
        EXPECT_EQ(names_in(result_dir()), std::set<std::string>{newer});
    }
}

// Entries that are no recording or log group survive even a reclaim that gives up.
TEST_F(RecordTree, OnlyRecordingsAndLogGroupsAreDeleted) {
    if (!use_small_fs("4m")) SKIP_WITHOUT_SMALL_FS(*small_fs_);
    make_dir(rec_);
    make_dir(result_dir());
    make_dir(debug_dir());
    make_file(debug_dir() + "notes.txt", kMiB);  // no ".log"
    make_file(debug_dir() + "PPP_1.log", 4096);  // two parts only
    make_dir(debug_dir() + "PPP_0_0-0.log");     // a directory
    make_file(result_dir() + "PPP_0_0", 4096);   // a plain file
    make_dir(result_dir() + "PPP_0_0.old");      // a "." in the name
    make_dir(result_dir() + "PPP_5_5");          // the only candidate
    make_file(result_dir() + "PPP_5_5/data", 4096);
    RecordConfig_t need{};
    need.MaxLogCnt = 1;
    need.RecordDataSize = 3 * kMiB + 512 * 1024;

    int rc = 0;
    const std::string out = capture_stdout([&] { rc = CheckAndRmDiskSpace(&need); });
    EXPECT_EQ(rc, -2);
    EXPECT_NE(out.find("release " + debug_dir() + " and " + result_dir() + " space is failed"),
              std::string::npos)
        << out;
    EXPECT_EQ(names_in(debug_dir()),
              (std::set<std::string>{"notes.txt", "PPP_1.log", "PPP_0_0-0.log"}));
    EXPECT_EQ(names_in(result_dir()), (std::set<std::string>{"PPP_0_0", "PPP_0_0.old"}));

    // The same through a debug initialisation: it fails and recording stays off.
    RecordConfig_t debug = need;
    debug.Mode = 0;
    const std::string init_out = capture_stdout([&] { rc = InitPathRecord(&debug); });
    EXPECT_EQ(rc, -1);
    EXPECT_NE(init_out.find("release " + debug_dir() + " and " + result_dir() + " space is failed"),
              std::string::npos);
    EXPECT_EQ(WriteRecordDataFile(RECORD_GNSS_MST, "x", 1), -1);
}

// The recording in use is the oldest one when it is the only one.
TEST_F(RecordTree, RecordingInUseIsDeletedWhenSpaceIsShort) {
    if (!use_small_fs("4m")) SKIP_WITHOUT_SMALL_FS(*small_fs_);
    ASSERT_EQ(init(0, 0, 1, 2 * kMiB), 0);
    const std::string block(64 * 1024, 'r');
    for (int i = 0; i < 32; ++i) {
        ASSERT_EQ(WriteRecordDataFile(RECORD_GNSS_MST, block.data(), block.size()), 65536);
    }
    ASSERT_EQ(init(0, 0, 1, 3 * kMiB), 0);
    EXPECT_EQ(names_in(result_dir()), std::set<std::string>{"PPP_20240102_030405"});
    EXPECT_EQ(names_in(record_dir()), std::set<std::string>{}) << "started afresh";
}

// The oldest recording cannot be deleted (a read-only file system mounted on it) while a writer
// keeps recording. The reclaim deletes what it can, reports what it cannot, ends, and never
// holds the writer.
TEST_F(RecordTree, UndeletableOldestRecordingEndsTheReclaimWithoutHoldingWriters) {
    if (!use_small_fs("8m")) SKIP_WITHOUT_SMALL_FS(*small_fs_);
    make_dir(rec_);
    make_dir(result_dir());
    make_dir(debug_dir());
    const std::string stuck = record_dir("20200101_000000");
    make_dir(stuck);
    ASSERT_EQ(mount("tmpfs", stuck.c_str(), "tmpfs", 0, "size=3m"), 0);
    make_file(stuck + "/GNSS_MST_20200101_000000.raw", 2 * kMiB);
    ASSERT_EQ(mount(nullptr, stuck.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    ASSERT_EQ(init(0, 0, 1, kMiB), 0);

    std::atomic<bool> stop{false};
    std::atomic<int64_t> longest_ns{0};
    std::atomic<int> writes{0};
    std::thread writer([&] {
        const std::string block(64, 'w');
        while (!stop.load()) {
            const auto t0 = std::chrono::steady_clock::now();
            WriteRecordDataFile(RECORD_GNSS_MST, block.data(), block.size());
            const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now() - t0)
                                   .count();
            if (ns > longest_ns.load()) longest_ns.store(ns);
            writes.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    while (writes.load() < 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // More than the storage holds even once everything deletable is gone.
    std::atomic<bool> done{false};
    int rc = 0;
    std::string out;
    std::thread reclaim([&] {
        out = capture_stdout(
            [&] { rc = init(0, 0, 1, 6 * kMiB + 512 * 1024, 0, "20240105_000000"); });
        done.store(true);
    });
    const auto start = std::chrono::steady_clock::now();
    while (!done.load() && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop.store(true);
    writer.join();
    if (!done.load()) {
        // The reclaim still runs and holds what it holds: nothing sane is left to test.
        ADD_FAILURE() << "the reclaim did not end within 10 s";
        fflush(stdout);
        _exit(1);
    }
    reclaim.join();
    umount2(stuck.c_str(), MNT_DETACH);
    EXPECT_EQ(rc, -1);
    EXPECT_NE(out.find("rm -rf " + stuck + " could not be deleted whole"), std::string::npos)
        << out;
    EXPECT_NE(out.find("release " + debug_dir() + " and " + result_dir() + " space is failed"),
              std::string::npos)
        << out;
    EXPECT_LT(longest_ns.load(), 100 * 1000 * 1000) << "a record writer waited";
    EXPECT_FALSE(path_exists(record_dir())) << "the recording in use was deleted as usual";
}

TEST_F(RecordTree, UnmeasurableStorageFailsEveryCaller) {
    load(tmp_.file("missing"), rec_);
    RecordConfig_t need{};
    need.MaxLogCnt = 1;
    need.RecordDataSize = kMiB;
    struct Case {
        const char *legend;
        std::function<int()> call;
        int rc;
        std::string message;
    };
    const std::string root = tmp_.file("missing") + "/";
    const Case cases[] = {
        {"exported check", [&] { return CheckAndRmDiskSpace(&need); }, -1,
         "get the " + root + " availableSpace space is failed\r\n"},
        {"debug initialisation", [&] { return InitPathRecord(&need); }, -1,
         "get the " + root + " availableSpace space is failed.\r\n"},
        {"check with the default budgets (it returns nothing)",
         [] {
             CheckMemDebugMode();
             return -1;
         },
         -1, "Function runs failed! status = -1.\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        int rc = 0;
        const std::string out = capture_stdout([&] { rc = c.call(); });
        EXPECT_EQ(rc, c.rc);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
    EXPECT_EQ(ppp::record::state().capacity.load(), ppp::record::kMissingDiskCapacity);

    // Release mode only needs its log directory; no configuration is no check.
    need.Mode = 1;
    EXPECT_EQ(CheckAndRmDiskSpace(&need), 0);
    EXPECT_TRUE(path_exists(release_dir()));
    EXPECT_EQ(CheckAndRmDiskSpace(nullptr), -1);
}

}  // namespace
}  // namespace recordtest
