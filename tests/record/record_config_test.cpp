// Record paths, debug and release initialisation, the release rotation file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "record/ppp_record.h"
#include "record/record_internal.h"
#include "tests/record/record_fixture.h"
#include "tests/support/test_support.h"

namespace recordtest {
namespace {

using testsupport::capture_stdout;

// Each case loads a storage root and a record path and checks the four paths that paths() derives
// from them. The root gets a "/" appended. The record path gets "/Result/", "/DebugLog/" or
// "/ReleaseLog/" appended. Every result is cut to 127 characters. For example, 120 characters plus
// "/Result/" make 128, so the final slash is lost. The other two suffixes keep only their first 7
// characters: "/DebugL" and "/Releas".
TEST(RecordPaths, DerivedFromTheHostPathsAndCutTo127Characters) {
    const std::string long_rec(120, 'r');  // "/DebugLog/" and "/ReleaseLog/" lose their ends
    // The expected values are the first 127 characters of this 128-character string, so none of
    // the four derived paths keeps any of its suffix.
    const std::string full_rec(128, 'f');  // a field without its terminator
    struct Case {
        const char *legend;
        std::string disk, rec;
        std::string root, result, debug, release;
    };
    const Case cases[] = {
        {"plain paths", "/mnt/sd", "/mnt/sd/rec", "/mnt/sd/", "/mnt/sd/rec/Result/",
         "/mnt/sd/rec/DebugLog/", "/mnt/sd/rec/ReleaseLog/"},
        {"a trailing slash is doubled", "/mnt/sd/", "/r/", "/mnt/sd//", "/r//Result/",
         "/r//DebugLog/", "/r//ReleaseLog/"},
        {"overlong record path loses the end of its suffix", "/d", long_rec, "/d/",
         long_rec + "/Result", long_rec + "/DebugL", long_rec + "/Releas"},
        {"a full field is read to its end only", full_rec, full_rec, full_rec.substr(0, 127),
         full_rec.substr(0, 127), full_rec.substr(0, 127), full_rec.substr(0, 127)},
    };
    // The legend marks which case failed, since all cases share one set of assertions.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        UserRecordParams_t params;
        // Zeroing the struct first terminates every input shorter than its field. The copy below
        // stops at the field size, so the full-field case keeps no terminator.
        memset(&params, 0, sizeof params);
        memcpy(params.diskPath, c.disk.data(), std::min(c.disk.size(), sizeof params.diskPath));
        memcpy(params.recordPath, c.rec.data(), std::min(c.rec.size(), sizeof params.recordPath));
        // The paths are taken again on each load, so a case never sees the paths of the case
        // before it.
        LoadUserRecordParams(&params);
        const ppp::record::DerivedPaths p = ppp::record::paths();
        EXPECT_EQ(p.storage_root, c.root);
        EXPECT_EQ(p.result_dir, c.result);
        EXPECT_EQ(p.debug_log_dir, c.debug);
        EXPECT_EQ(p.release_log_dir, c.release);
    }
    // A null pointer is refused with -1. The check comes after the loop so that it does not
    // disturb the cases.
    EXPECT_EQ(LoadUserRecordParams(nullptr), -1);
}

// Debug initialisation with the default budgets (590 MiB in all) on a storage just big enough.
TEST_F(RecordTree, DebugModeCreatesTheRecordDirectoryNamedAfterTheTimeZone) {
    // use_small_fs returns false when no tmpfs could be mounted, and the test is then skipped.
    // 600m is just above the 590 MiB the default budgets need.
    if (!use_small_fs("600m")) SKIP_WITHOUT_SMALL_FS(*small_fs_);
    // 15 is strlen(kZone), so the whole zone names the record directory.
    EXPECT_EQ(InitDebugMode(kZone, 15), 0);
    EXPECT_TRUE(path_exists(debug_dir()));
    // The only entry is PPP_ followed by the zone.
    EXPECT_EQ(names_in(result_dir()), std::set<std::string>{"PPP_20240102_030405"});
    // The write returns its byte count, which shows that debug recording is now on.
    EXPECT_EQ(WriteRecordDataFile(RECORD_GNSS_MST, "abc", 3), 3);

    // A length of 16 or more leaves the name empty: the directory is PPP_ alone.
    EXPECT_EQ(InitDebugMode(kZone, 16), 0);
    EXPECT_TRUE(path_exists(result_dir() + "PPP_"));
}

// A storage exactly the size of the budget is refused. The message shows the need and the total as
// the same 618659840 bytes, which is 590 × 1048576. So the start fails whenever the need is not
// smaller than the total.
TEST_F(RecordTree, DebugModeRefusesAStorageNoBiggerThanItsBudget) {
    if (!use_small_fs("590m")) SKIP_WITHOUT_SMALL_FS(*small_fs_);
    int rc = 0;
    const std::string out = capture_stdout([&] { rc = InitDebugMode(kZone, 15); });
    EXPECT_EQ(rc, -1);
    EXPECT_NE(out.find("Record need space is bigger the disk total space,needSpace = 618659840, "
                       "disk Space = 618659840."),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Debug mode record data initialize failed! status = -1."),
              std::string::npos);
    // The refusal comes before anything is made: not even the record path exists afterwards.
    EXPECT_FALSE(path_exists(rec_));
    // A failed start leaves recording off, so the writers return -1.
    EXPECT_EQ(WriteRecordDataFile(RECORD_GNSS_MST, "abc", 3), -1);
}

// A name that would lead out of the result or debug-log directory is refused before anything is
// created or removed, even with an old recording that the default budget of a valid name would
// delete.
TEST_F(RecordTree, TimeZoneThatIsNoPlainNameIsRefused) {
    // The 4 MiB old recording is meant to be a candidate for deletion, so a refusal that went on
    // to free space would show up in the output and on disk.
    if (!use_small_fs("592m")) SKIP_WITHOUT_SMALL_FS(*small_fs_);
    make_dir(rec_);
    make_dir(result_dir());
    make_dir(record_dir("20200101_000000"));
    make_file(record_dir("20200101_000000") + "/GNSS_MST_20200101_000000.raw", 4 * kMiB);
    struct Case {
        const char *legend;
        const char *zone;
    };
    const Case cases[] = {
        {"a slash leads into another directory", "../../../../etc"},
        {"a slash inside the date", "20240102/030405"},
        {"the directory itself", "."},
        {"the parent directory", ".."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        // Each case starts a fresh debug recording under kZone. A refused zone must therefore also
        // turn off a recording that is running. This start also creates the PPP_20240102_030405
        // directory that is expected at the end.
        ASSERT_EQ(init(0, kMiB, 1, kMiB), 0);  // recording on before, with a small budget
        int rc = 0;
        const std::string out = capture_stdout(
            [&] { rc = InitDebugMode(c.zone, static_cast<unsigned>(strlen(c.zone))); });
        EXPECT_EQ(rc, -1);
        EXPECT_NE(
            out.find(std::string("time zone [") + c.zone + "] can not name a record directory"),
            std::string::npos)
            << out;
        // No deletion message may appear, because the name is refused before any clean-up.
        EXPECT_EQ(out.find("delete"), std::string::npos) << out;
        EXPECT_EQ(WriteRecordDataFile(RECORD_GNSS_MST, "abc", 3), -1) << "recording is off";
        EXPECT_EQ(WriteLogFile("abc", 3), -1);
    }
    // Only the seeded recording and the one made by init remain, so no refused zone left a
    // directory behind.
    EXPECT_EQ(names_in(result_dir()),
              (std::set<std::string>{"PPP_20200101_000000", "PPP_20240102_030405"}));
    // Nothing was made beside Result and DebugLog, so no name reached outside the record path.
    EXPECT_EQ(names_in(rec_), (std::set<std::string>{"Result", "DebugLog"}));
}

TEST_F(RecordTree, InvalidConfigurationsAreRefused) {
    struct Case {
        const char *legend;
        bool null_config;
        int mode;
        int max_log_cnt;
        const char *message;
        bool recording_after;  // the earlier recording goes on
    };
    // Only the null configuration keeps the recording of the previous init running. Every other
    // refusal turns recording off, which the SSR_RAW write checks afterwards.
    const Case cases[] = {
        {"null configuration changes nothing", true, 0, 1, "input recordConfig is NULL.", true},
        {"unknown mode", false, 2, 1, nullptr, false},
        {"no log file in the rotation", false, 0, 0, "input MaxLogCnt = 0 is invalid", false},
        {"negative log count", false, 1, -3, "input MaxLogCnt = -3 is invalid", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        // A fresh debug recording in each case lets the write after the refusal tell whether
        // recording stayed on.
        ASSERT_EQ(init(0, kMiB, 1, kMiB), 0);
        RecordConfig_t config{};
        config.LogSize = kMiB;
        config.MaxLogCnt = c.max_log_cnt;
        config.RecordDataSize = kMiB;
        config.Mode = c.mode;
        int rc = 0;
        const std::string out =
            capture_stdout([&] { rc = InitPathRecord(c.null_config ? nullptr : &config); });
        EXPECT_EQ(rc, -1);
        // The unknown-mode case prints no message that the test checks, so only its return value
        // and its effect on recording are tested.
        if (c.message != nullptr) {
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
        }
        EXPECT_EQ(WriteRecordDataFile(RECORD_SSR_RAW, "abc", 3), c.recording_after ? 3 : -1);
    }
    int rc = 0;
    // A null time zone is refused before its length is used.
    const std::string out = capture_stdout([&] { rc = InitDebugMode(nullptr, 15); });
    EXPECT_EQ(rc, -1);
    EXPECT_NE(out.find("input timeZone is NULL."), std::string::npos) << out;
}

// Where the release rotation resumes after a start, by the content of ReleaseConfig.
TEST_F(RecordTree, ReleaseModeResumesOrRestartsTheRotation) {
    struct Case {
        const char *legend;
        const char *config;  // nullptr: no file
        int resume_index;    // log file the first line goes to
        bool old_logs_kept;
    };
    // The rotation is resumed only when the stored count equals the configured 3. A different
    // count deletes the old rotation files and restarts at 0. A missing file, a one-line file, or
    // a bad or out-of-range index keeps the logs and restarts at 0. The key before '=' is ignored,
    // so "a=1" and "b=3" resume at index 1.
    const Case cases[] = {
        {"missing file: logs kept, rotation restarts at 0", nullptr, 0, true},
        {"same count: resumes at the stored index", "LogIndex=2\nMaxLogCnt=3\n", 2, true},
        {"other count: old files deleted, index 0", "LogIndex=1\nMaxLogCnt=2\n", 0, false},
        {"one line: damaged, logs kept, restarts at 0", "LogIndex=2\n", 0, true},
        {"text before '=' is not read", "a=1\nb=3\n", 1, true},
        {"malformed lines: logs kept", "garbage\n\n", 0, true},
        {"index outside the rotation", "LogIndex=7\nMaxLogCnt=3\n", 0, true},
        {"negative index", "LogIndex=-4\nMaxLogCnt=3\n", 0, true},
        {"number too large for an int", "LogIndex=99999999999\nMaxLogCnt=3\n", 0, true},
        {"overlong first line", "LogIndex=00000000000000000002\nMaxLogCnt=3\n", 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        // Recording is stopped first so that the files of the previous case are closed before the
        // tree is rebuilt.
        stop_recording();
        ppp::record::fs::remove_tree(release_dir().c_str());
        make_dir(rec_);
        make_dir(release_dir());
        for (int i = 0; i < 3; ++i) {
            make_file(release_dir() + "PPP_release-" + std::to_string(i) + ".log", 4, 'o');
        }
        // This file is not named like a rotation file, so it must survive even the case that
        // deletes old logs.
        make_file(release_dir() + "other.log", 4, 'o');
        unlink(release_config_.c_str());
        if (c.config != nullptr) testsupport::write_file(release_config_, c.config);

        // Release mode with 16-byte logs and 3 files in the rotation. The record budget of 0 is
        // not used in this mode.
        ASSERT_EQ(init(1, 16, 3, 0), 0);
        // Whatever was read, the file is written back whole, with the index chosen and the
        // configured count.
        EXPECT_EQ(text_of(release_config_),
                  "LogIndex=" + std::to_string(c.resume_index) + "\nMaxLogCnt=3\n");
        EXPECT_EQ(WriteLogFile("new\n", 4), 4);
        stop_recording();
        const std::string resumed =
            release_dir() + "PPP_release-" + std::to_string(c.resume_index) + ".log";
        // When old logs are kept the new line is appended to the 4 bytes already there. Otherwise
        // the file holds only the new line.
        EXPECT_EQ(text_of(resumed), c.old_logs_kept ? "oooonew\n" : "new\n");
        // File 1 is gone only when the old logs were deleted and the new line went elsewhere. When
        // the rotation resumes at 1, the write creates it again.
        EXPECT_EQ(path_exists(release_dir() + "PPP_release-1.log"),
                  c.old_logs_kept || c.resume_index == 1);
        EXPECT_TRUE(path_exists(release_dir() + "other.log"));
        // Release mode never accepts record data.
        EXPECT_EQ(WriteRecordDataFile(RECORD_GNSS_MST, "abc", 3), -1);
    }
}

// What a power cut can leave of the rotation file while it was written: every release log
// survives, the cut is reported as a warning and the file is written whole again.
TEST_F(RecordTree, DamagedReleaseConfigKeepsEveryReleaseLog) {
    struct Case {
        const char *legend;
        const char *config;  // nullptr: no file
    };
    // None of these cases is read as a different count. "MaxLogCnt=1" cut from 13 would otherwise
    // mismatch and delete the logs. Instead they are all reported as damaged, and the rotation
    // restarts at 0.
    const Case cases[] = {
        {"empty file", ""},
        {"cut after the first line", "LogIndex=2\n"},
        {"cut inside the second line", "LogIndex=2\nMaxLog"},
        {"cut inside the count (13 read as 1)", "LogIndex=2\nMaxLogCnt=1"},
        {"missing file", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        ppp::record::fs::remove_tree(release_dir().c_str());
        make_dir(rec_);
        make_dir(release_dir());
        for (int i = 0; i < 3; ++i) {
            make_file(release_dir() + "PPP_release-" + std::to_string(i) + ".log", 4, 'o');
        }
        unlink(release_config_.c_str());
        if (c.config != nullptr) testsupport::write_file(release_config_, c.config);

        int rc = 0;
        // The count 13 is larger than the three files present, so a count mismatch would be easy
        // to see.
        const std::string out = capture_stdout([&] { rc = init(1, 16, 13, 0); });
        ASSERT_EQ(rc, 0) << out;
        EXPECT_NE(out.find(release_config_ + " is missing or damaged, the release logs are kept"),
                  std::string::npos)
            << out;
        stop_recording();
        EXPECT_EQ(
            names_in(release_dir()),
            (std::set<std::string>{"PPP_release-0.log", "PPP_release-1.log", "PPP_release-2.log"}));
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(text_of(release_dir() + "PPP_release-" + std::to_string(i) + ".log"), "oooo");
        }
        // The damaged content is replaced by a complete file at index 0.
        EXPECT_EQ(text_of(release_config_), "LogIndex=0\nMaxLogCnt=13\n");
    }
}

// The rotation file is never truncated in place: the new content goes to a file beside it that
// replaces the old one whole, so the old content stays intact until the new one is complete.
TEST_F(RecordTree, ReleaseConfigIsReplacedWholeNeverRewrittenInPlace) {
    make_dir(rec_);
    make_dir(release_dir());
    testsupport::write_file(release_config_, "LogIndex=1\nMaxLogCnt=2\n");
    const std::string old_view = tmp_.file("old-view");
    // The hard link shares the inode of the current file. A rewrite in place would show through
    // this link, while replacing the directory entry leaves the link on the old content.
    ASSERT_EQ(link(release_config_.c_str(), old_view.c_str()), 0);
    ASSERT_EQ(init(1, 16, 2, 0), 0);
    EXPECT_EQ(text_of(old_view), "LogIndex=1\nMaxLogCnt=2\n") << "the old file was rewritten";
    EXPECT_EQ(text_of(release_config_), "LogIndex=1\nMaxLogCnt=2\n");
    // The temporary file beside the rotation file is gone after the replacement.
    EXPECT_EQ(names_in(tmp_.path()).count("ReleaseConfig.tmp"), 0u);
    // Index 1 is resumed. The first write goes in, because the file is not yet full, and leaves 18
    // bytes counted against a log size of 16.
    EXPECT_EQ(WriteLogFile("0123456789abcdefgh", 18), 18);
    EXPECT_EQ(WriteLogFile("x", 1), 1);  // rotates to index 0
    EXPECT_EQ(text_of(release_config_), "LogIndex=0\nMaxLogCnt=2\n");
    // The replacement after the rotation also leaves the old inode untouched.
    EXPECT_EQ(text_of(old_view), "LogIndex=1\nMaxLogCnt=2\n");
}

// After a restart the file being resumed counts with the bytes it already holds.
TEST_F(RecordTree, ReleaseModeCountsTheBytesOfTheResumedFile) {
    make_dir(rec_);
    make_dir(release_dir());
    make_file(release_dir() + "PPP_release-1.log", 10, 'o');
    testsupport::write_file(release_config_, "LogIndex=1\nMaxLogCnt=2\n");
    // The rotation file holds count 2, equal to the configured one, so index 1 is resumed with its
    // 10 bytes counted.
    ASSERT_EQ(init(1, 16, 2, 0), 0);
    EXPECT_EQ(WriteLogFile("0123456789", 10), 10);  // 10 held < 16: appended
    EXPECT_EQ(WriteLogFile("abcdefghij", 10), 10);  // 20 >= 16: next file
    stop_recording();
    // The old 10 bytes come first, then the 10 bytes appended by the first write.
    EXPECT_EQ(text_of(release_dir() + "PPP_release-1.log"), "oooooooooo0123456789");
    EXPECT_EQ(text_of(release_dir() + "PPP_release-0.log"), "abcdefghij");
    // The rotation moved from 1 to (1 + 1) mod 2 = 0.
    EXPECT_EQ(text_of(release_config_), "LogIndex=0\nMaxLogCnt=2\n");
}

TEST_F(RecordTree, ReleaseModeFailsWhenItsRotationFileCannotBeOpened) {
    // The parent directory does not exist, so the rotation file can be neither read nor created.
    const std::string unreachable = tmp_.file("no-such-dir/ReleaseConfig");
    ppp::record::set_release_config_path(unreachable.c_str());
    int rc = 0;
    const std::string out = capture_stdout([&] { rc = init(1, 16, 2, 0); });
    EXPECT_EQ(rc, -1);
    EXPECT_NE(out.find("open " + unreachable + " file is failed"), std::string::npos) << out;
    EXPECT_EQ(WriteLogFile("abc", 3), -1);
    // The failure comes after the log directory has been created, so that directory exists even
    // though the start failed.
    EXPECT_TRUE(path_exists(release_dir())) << "the log directory is made first";
}

}  // namespace
}  // namespace recordtest
