// The record and log file writers and the start of a new recording, against real files.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "record/ppp_record.h"
#include "record/record_internal.h"
#include "tests/record/record_fixture.h"
#include "tests/support/test_support.h"

namespace recordtest {
namespace {

using testsupport::capture_stdout;

// The column header that the solution file receives each time it is opened.
const std::string kHeader =
    "%   GPST                   x-ecef(m)      y-ecef(m)      z-ecef(m)   Q  ns   sdx(m)   sdy(m)"
    "   sdz(m)  sdxy(m)  sdyz(m)  sdzx(m) age(s)  ratio\r\n";

// Builds dir/KIND_zone.ext, the file a record type writes for that zone.
std::string zone_file(const std::string &dir, const char *kind, const char *ext,
                      const std::string &zone = kZone) {
    return dir + "/" + kind + "_" + zone + ext;
}

// True when `text` is a sequence of `block`-byte runs of one character each.
bool whole_blocks(const std::string &text, size_t block) {
    if (text.size() % block != 0) return false;
    for (size_t at = 0; at < text.size(); at += block) {
        // Each block must be one character from its first byte to its last. Neighbouring blocks
        // may differ. For example, with block 2, "aabb" passes but "abab" fails at offset 1. A
        // size that is not a multiple of the block fails at once.
        if (text.find_first_not_of(text[at], at) < at + block) return false;
    }
    return true;
}

// Six record types each write to their own file. Only the solution file starts with the header.
TEST_F(RecordTree, EachRecordTypeHasItsFile) {
    ASSERT_EQ(init(0, kMiB, 1, kMiB), 0);
    const std::string dir = record_dir();
    struct Case {
        const char *legend;
        int type;
        std::string file;
    };
    const Case cases[] = {
        {"master receiver", RECORD_GNSS_MST, zone_file(dir, "GNSS_MST", ".raw")},
        {"slave receiver", RECORD_GNSS_SLV, zone_file(dir, "GNSS_SLV", ".raw")},
        {"corrections", RECORD_SSR_RAW, zone_file(dir, "SSR_RAW", ".raw")},
        {"solution text", RECORD_PPP_SOL, zone_file(dir, "PPP_SOL", ".pos")},
        {"ephemerides", RECORD_EPH_RAW, zone_file(dir, "EPH_RAW", ".raw")},
        {"engine solution data", RECORD_SOL_RAW, zone_file(dir, "SOL_RAW", ".rts")},
    };
    for (const Case &c : cases) {
        const std::string data = "block of " + std::string(c.legend);
        EXPECT_EQ(WriteRecordDataFile(c.type, data.data(), data.size()),
                  static_cast<int>(data.size()));
    }
    // Types without a file and null data touch nothing.
    for (int type : {-1, 6, 100}) EXPECT_EQ(WriteRecordDataFile(type, "x", 1), -1);
    EXPECT_EQ(WriteRecordDataFile(RECORD_GNSS_MST, nullptr, 4), -1);
    EXPECT_EQ(WriteLogFile(nullptr, 4), -1);
    stop_recording();

    // Exactly one file per type was created, and the refused calls added none.
    EXPECT_EQ(names_in(dir).size(), 6u);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        const std::string expected =
            std::string(c.type == RECORD_PPP_SOL ? kHeader : "") + "block of " + c.legend;
        EXPECT_EQ(text_of(c.file), expected);
    }
}

TEST_F(RecordTree, WritersRefuseWithoutTheirMode) {
    // Before any initialisation both writers refuse.
    EXPECT_EQ(WriteRecordDataFile(RECORD_GNSS_MST, "abc", 3), -1) << "no initialisation yet";
    EXPECT_EQ(WriteLogFile("abc", 3), -1);

    ASSERT_EQ(init(1, kMiB, 2, 0), 0);
    EXPECT_EQ(WriteRecordDataFile(RECORD_GNSS_MST, "abc", 3), -1) << "release mode";
    EXPECT_EQ(WriteLogFile("line\n", 5), 5);
    stop_recording();
    // A release recording never creates the Result directory.
    EXPECT_FALSE(path_exists(result_dir()));
    EXPECT_EQ(text_of(release_dir() + "PPP_release-0.log"), "line\n");
}

// The existing text is kept and new blocks are appended. The header is written again at each
// opening.
TEST_F(RecordTree, SolutionFileGetsAHeaderAtEveryOpening) {
    make_dir(rec_);
    make_dir(result_dir());
    make_dir(record_dir());
    const std::string sol = zone_file(record_dir(), "PPP_SOL", ".pos");
    testsupport::write_file(sol, "earlier\n");
    ASSERT_EQ(init(0, kMiB, 1, kMiB), 0);

    EXPECT_EQ(WriteRecordDataFile(RECORD_PPP_SOL, "one\n", 4), 4);
    std::string out =
        capture_stdout([] { EXPECT_EQ(WriteRecordDataFile(RECORD_PPP_SOL, "", 0), 0); });
    EXPECT_NE(out.find("fwrite the data is error, bufsize = [0], ret = [0]"), std::string::npos);
    EXPECT_EQ(WriteRecordDataFile(RECORD_PPP_SOL, "two\n", 4), 4);
    stop_recording();
    EXPECT_EQ(text_of(sol), "earlier\n" + kHeader + "one\n" + kHeader + "two\n");
}

TEST_F(RecordTree, RecordBudgetStopsEveryTypeOnce) {
    // A 100-byte record budget is counted over all types. The check happens before each write: 0
    // and 60 are below 100, so both blocks of 60 go in and bring the total to 120.
    ASSERT_EQ(init(0, kMiB, 1, 100), 0);
    const std::string block(60, 'b');
    EXPECT_EQ(WriteRecordDataFile(RECORD_GNSS_MST, block.data(), 60), 60);
    EXPECT_EQ(WriteRecordDataFile(RECORD_GNSS_MST, block.data(), 60), 60) << "counter was 60";
    std::string out =
        capture_stdout([&] { EXPECT_EQ(WriteRecordDataFile(RECORD_GNSS_MST, "x", 1), -3); });
    // The third write finds 120 used, which is not below 100. It returns -3 and reports it.
    EXPECT_NE(out.find("no space to store raw data,DataType value is 0,RecordDataUsedSpace 120 "
                       "byte,RecordDataSize max size 100 byte"),
              std::string::npos)
        << out;
    out = capture_stdout([&] {
        EXPECT_EQ(WriteRecordDataFile(RECORD_GNSS_MST, "x", 1), -3);
        EXPECT_EQ(WriteRecordDataFile(RECORD_SSR_RAW, "x", 1), -3);
    });
    // Later refusals print nothing, whichever type they are for.
    EXPECT_EQ(out.find("no space"), std::string::npos) << "reported once, by an open file";
    EXPECT_EQ(text_of(zone_file(record_dir(), "GNSS_MST", ".raw")), block + block);
    // SSR_RAW never got a block in before the budget ran out, so its file was never created.
    EXPECT_FALSE(path_exists(zone_file(record_dir(), "SSR_RAW", ".raw")));
}

TEST_F(RecordTree, ReleaseLogsRotateThroughTheirFiles) {
    // 10-byte logs, three in the rotation. Each 10-byte line fills a file, so the next write finds
    // 10 used and moves on to the next index.
    ASSERT_EQ(init(1, 10, 3, 0), 0);
    const std::string dir = release_dir();
    struct Step {
        const char *legend;
        char fill;
        int index;  // file written and index in ReleaseConfig afterwards
    };
    const Step steps[] = {
        {"first file", 'a', 0},
        {"full: next file", 'b', 1},
        {"third file", 'c', 2},
        {"back to the first, which is deleted and started again", 'd', 0},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.legend);
        const std::string line(10, s.fill);
        std::string out;
        out = capture_stdout([&] { EXPECT_EQ(WriteLogFile(line.data(), 10), 10); });
        EXPECT_EQ(text_of(release_config_),
                  "LogIndex=" + std::to_string(s.index) + "\nMaxLogCnt=3\n");
        // The first line goes into an empty file, so only later steps report a full log.
        if (s.fill != 'a') {
            EXPECT_NE(out.find("no space to store log data,LogDataUsedSpace 10 byte,LogSize max "
                               "size 10 byte"),
                      std::string::npos)
                << out;
        }
        // The wrap back to index 0 deletes that file before starting it again.
        if (s.fill == 'd') {
            EXPECT_NE(
                out.find("delete the release log file name: rm -rf " + dir + "PPP_release-0.log."),
                std::string::npos)
                << out;
        }
    }
    stop_recording();
    EXPECT_EQ(text_of(dir + "PPP_release-0.log"), "dddddddddd");
    EXPECT_EQ(text_of(dir + "PPP_release-1.log"), "bbbbbbbbbb");
    EXPECT_EQ(text_of(dir + "PPP_release-2.log"), "cccccccccc");
}

TEST_F(RecordTree, DebugLogStartsAfreshWhenFull) {
    // The debug log has a single 10-byte file. The second write finds it full and starts the same
    // file over, so only "abc" remains.
    ASSERT_EQ(init(0, 10, 1, kMiB), 0);
    EXPECT_EQ(WriteLogFile("0123456789", 10), 10);
    EXPECT_EQ(WriteLogFile("abc", 3), 3);
    stop_recording();
    EXPECT_EQ(names_in(debug_dir()), std::set<std::string>{"PPP_20240102_030405-0.log"});
    EXPECT_EQ(text_of(debug_dir() + "PPP_20240102_030405-0.log"), "abc");
}

// The default budgets need a storage above 590 MiB.
TEST_F(RecordTree, NewTimeZoneStartsANewRecording) {
    if (!use_small_fs("600m")) SKIP_WITHOUT_SMALL_FS(*small_fs_);
    ASSERT_EQ(InitDebugMode(kZone, 15), 0);
    EXPECT_EQ(WriteRecordDataFile(RECORD_GNSS_MST, "old-obs", 7), 7);
    EXPECT_EQ(WriteRecordDataFile(RECORD_PPP_SOL, "old-sol\n", 8), 8);

    const char *next = "20240102_040000";
    // Closes the files of the running recording and starts a new one under the next zone.
    EXPECT_EQ(CloseAndRecfgRecordDataFile(next, 15), 0);
    EXPECT_EQ(text_of(zone_file(record_dir(), "GNSS_MST", ".raw")), "old-obs")
        << "closed complete before the new recording";
    EXPECT_EQ(text_of(zone_file(record_dir(), "PPP_SOL", ".pos")), kHeader + "old-sol\n");
    EXPECT_EQ(WriteRecordDataFile(RECORD_GNSS_MST, "new-obs", 7), 7);

    // A failed start leaves recording off until a retry succeeds.
    int rc = 0;
    std::string out =
        capture_stdout([&] { rc = CloseAndRecfgRecordDataFile("2024/102_050000", 15); });
    EXPECT_EQ(rc, -1);
    EXPECT_NE(out.find("Debug mode record data initialize failed! status = -1."),
              std::string::npos);
    EXPECT_EQ(WriteRecordDataFile(RECORD_GNSS_MST, "lost", 4), -1);
    // The retry with a valid zone resumes the same directory, so "again" follows "new-obs".
    EXPECT_EQ(CloseAndRecfgRecordDataFile(next, 15), 0);
    EXPECT_EQ(WriteRecordDataFile(RECORD_GNSS_MST, "again", 5), 5);
    stop_recording();
    EXPECT_EQ(text_of(zone_file(record_dir(next), "GNSS_MST", ".raw", next)), "new-obsagain");
    EXPECT_EQ(names_in(result_dir()),
              (std::set<std::string>{"PPP_20240102_030405", "PPP_20240102_040000"}));
}

TEST_F(RecordTree, VanishedDirectoriesAreReportedAndRecovered) {
    ASSERT_EQ(init(0, kMiB, 1, kMiB), 0);
    // Removing the whole record path makes the next opening of every file fail.
    ppp::record::fs::remove_tree(rec_.c_str());
    int rc = 0;
    std::string out = capture_stdout([&] { rc = WriteRecordDataFile(RECORD_SSR_RAW, "abc", 3); });
    // An opening failure returns -2 and reports errno 2.
    EXPECT_EQ(rc, -2);
    EXPECT_NE(out.find("fopen [" + zone_file(record_dir(), "SSR_RAW", ".raw") +
                       "] file is failed, (errno=2): No such file or directory."),
              std::string::npos)
        << out;
    out = capture_stdout([&] { rc = WriteLogFile("abc", 3); });
    EXPECT_EQ(rc, -2);
    EXPECT_NE(
        out.find("fopen the [" + debug_dir() + "PPP_20240102_030405-0.log] log file is failed"),
        std::string::npos)
        << out;

    // Once the directories are back, the next writes open their files again and succeed.
    ppp::record::fs::make_dirs(record_dir().c_str());
    ppp::record::fs::make_dirs(debug_dir().c_str());
    EXPECT_EQ(WriteRecordDataFile(RECORD_SSR_RAW, "def", 3), 3);
    EXPECT_EQ(WriteLogFile("ghi", 3), 3);
    stop_recording();
    EXPECT_EQ(text_of(zone_file(record_dir(), "SSR_RAW", ".raw")), "def");
}

// A storage that fills up while recording: the failed block is reported, the file closed, and
// the next block after space came back re-opens it.
TEST_F(RecordTree, FullDiskMidWriteIsReportedAndRecovered) {
    // A 4 MiB tmpfs with 64 KiB logs and a 2 MiB record budget, so the budgets are not what stops
    // the writes.
    if (!use_small_fs("4m")) SKIP_WITHOUT_SMALL_FS(*small_fs_);
    ASSERT_EQ(init(0, 64 * 1024, 1, 2 * kMiB), 0);
    const std::string filler = root_ + "/filler";
    {
        const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const std::string chunk(64 * 1024, 'f');
        // Writes until the storage is full.
        while (write(fd, chunk.data(), chunk.size()) > 0) {
        }
        close(fd);
    }
    const std::string block(1000, 's');
    struct Writer {
        const char *legend;
        std::function<int()> write;
    };
    const Writer writers[] = {
        {"solution file", [&] { return WriteRecordDataFile(RECORD_PPP_SOL, block.data(), 1000); }},
        {"log file", [&] { return WriteLogFile(block.data(), 1000); }},
    };
    for (const Writer &w : writers) {
        SCOPED_TRACE(w.legend);
        int rc = 1000;
        std::string out;
        // Space that was still left can absorb some blocks, so the writer is tried up to 100 times
        // until one block goes in short.
        for (int i = 0; i < 100 && rc == 1000; ++i) out = capture_stdout([&] { rc = w.write(); });
        EXPECT_GE(rc, 0);
        // A short write returns the part that went in, somewhere between 0 and 999 bytes, and the
        // message reports that count.
        EXPECT_LT(rc, 1000);
        EXPECT_NE(out.find("fwrite the data is error, bufsize = [1000], ret = [" +
                           std::to_string(rc) + "]"),
                  std::string::npos)
            << out;
    }
    unlink(filler.c_str());
    // After the filler is removed each writer opens its file again and writes the whole block.
    for (const Writer &w : writers) EXPECT_EQ(w.write(), 1000) << w.legend;
    stop_recording();
    const std::string sol = text_of(zone_file(record_dir(), "PPP_SOL", ".pos"));
    // The last block follows a fresh header, which shows that the file was reopened.
    EXPECT_EQ(sol.substr(sol.size() - kHeader.size() - 1000), kHeader + block)
        << "re-opened with a new header";
}

// Blocks written from several threads, while the recording is re-initialised now and then,
// never interleave within a file.
TEST_F(RecordTree, ConcurrentWritersKeepBlocksWhole) {
    // 4000-byte logs hold exactly 40 log blocks of 100, so a rotation does not split a block. The
    // 64 MiB record budget is not reached.
    ASSERT_EQ(init(0, 4000, 2, 64 * kMiB), 0);
    constexpr size_t kRecordBlock = 777;
    constexpr size_t kLogBlock = 100;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            const std::string block(kRecordBlock, static_cast<char>('a' + t));
            while (!go.load()) std::this_thread::yield();
            // Until 300 blocks went in: during a re-initialisation a block may be refused.
            for (int done = 0; done < 300;) {
                // Threads 0 and 1 share the GNSS_MST file and thread 2 writes SSR_RAW, so two
                // writers compete on one record file.
                const int type = t == 2 ? RECORD_SSR_RAW : RECORD_GNSS_MST;
                // A refused block is not counted, so each thread retries until 300 blocks have
                // gone in.
                if (WriteRecordDataFile(type, block.data(), kRecordBlock) > 0) ++done;
            }
        });
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            const std::string line(kLogBlock, static_cast<char>('p' + t));
            while (!go.load()) std::this_thread::yield();
            for (int done = 0; done < 300;) {
                if (WriteLogFile(line.data(), kLogBlock) > 0) ++done;
            }
        });
    }
    threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        // Forty re-initialisations, with zones 20240102_030410 to 20240102_030449. Each one starts
        // a new record directory while the writers run.
        for (int i = 10; i < 50; ++i) {
            const std::string zone = "20240102_0304" + std::to_string(i);
            // The result is ignored, because only the integrity of the files is checked.
            init(0, 4000, 2, 64 * kMiB, 0, zone.c_str());
            std::this_thread::yield();
        }
    });
    go.store(true);
    for (std::thread &t : threads) t.join();
    stop_recording();

    int files = 0;
    for (const std::string &dir : names_in(result_dir())) {
        for (const std::string &name : names_in(result_dir() + dir)) {
            SCOPED_TRACE(dir + "/" + name);
            // Every file in every recording directory must consist of whole 777-byte blocks.
            EXPECT_TRUE(whole_blocks(text_of(result_dir() + dir + "/" + name), kRecordBlock));
            ++files;
        }
    }
    for (const std::string &name : names_in(debug_dir())) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(whole_blocks(text_of(debug_dir() + name), kLogBlock));
        ++files;
    }
    // More than two files shows that the writes were spread over several files while the recording
    // was re-initialised.
    EXPECT_GT(files, 2);
}

}  // namespace
}  // namespace recordtest
