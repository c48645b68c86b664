/*
 * Checks the time and file helpers from util/ppp_util.h: the rolling suffix counter kept in a
 * file, the fixed serial number, file existence, calendar time against the local clock, sync
 * refusal outside its year window, 64-bit time_t conversions, secure_zero's exact range, and
 * nSleep's results with an accelerated clock and under a signal. Each file test works in its own
 * TempDir, so cases share no files. The signal test swaps in its own SIGUSR1 handler and restores
 * the old one before its checks.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "tests/support/test_support.h"
#include "util/ppp_util.h"

namespace {

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// Reads the whole file as bytes and turns them into a string, so the counter file can be compared
// with literal text such as "11\n".
std::string text_of(const std::string &path) {
    const auto bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// One row of the counter table: the file content before the call, the expected return code, the
// suffix handed back, and the file text afterwards.
struct SuffixCase {
    const char *legend;
    const char *content;  // null = no file
    int rc;
    int suffix;
    const char *after;
};

// Per the rows, a value from 10 to 98 advances by one; 99, values below 10, letters and the
// four-character prefix 1234 of "12345" all yield 10; a missing file yields 11; an empty file
// returns -1 yet still leaves 10 behind.
const SuffixCase kSuffixCases[] = {
    {"missing file is created with 10 and advanced", nullptr, 0, 11, "11\n"},
    {"ordinary value advances by one", "42\n", 0, 43, "43\n"},
    {"98 advances to 99", "98\n", 0, 99, "99\n"},
    {"99 rolls over to 10", "99\n", 0, 10, "10\n"},
    {"values below 10 restart at 10", "5\n", 0, 10, "10\n"},
    {"letters read as 0 restart at 10", "abcd\n", 0, 10, "10\n"},
    {"only four characters are read", "12345\n", 0, 10, "10\n"},
    {"empty file is reported and reset", "", -1, 10, "10\n"},
};

class Suffix : public ::testing::TestWithParam<SuffixCase> {};

TEST_P(Suffix, RollsTheCounter) {
    const SuffixCase &c = GetParam();
    TempDir dir;
    const std::string path = dir.file("suffix");
    // Only rows with content create the file beforehand; null content exercises the path where
    // GetSuffixAndUpdate must create it.
    if (c.content != nullptr) write_file(path, c.content);
    // -7 matches no expected suffix, so a call that never writes the suffix fails the check.
    int32_t suffix = -7;
    // All rows share one test name, so the legend identifies the failing row in each message.
    EXPECT_EQ(GetSuffixAndUpdate(path.c_str(), &suffix), c.rc) << c.legend;
    EXPECT_EQ(suffix, c.suffix) << c.legend;
    EXPECT_EQ(text_of(path), c.after) << c.legend;
}

INSTANTIATE_TEST_SUITE_P(Cases, Suffix, ::testing::ValuesIn(kSuffixCases));

// The file name carries a shell command after a semicolon; a return of 0, suffix 11 and the file's
// text show the whole name was used as a path, and the marker's absence shows nothing ran it.
TEST(SuffixFile, PathIsOnlyAFileNameNeverACommand) {
    TempDir dir;
    // Through a shell this name would create the marker in the working directory.
    const std::string marker = "ppp-suffix-marker";
    const std::string path = dir.file("s;touch " + marker);
    int32_t suffix = 0;
    EXPECT_EQ(GetSuffixAndUpdate(path.c_str(), &suffix), 0);
    EXPECT_EQ(suffix, 11);
    EXPECT_EQ(fileExistOrNot(marker.c_str()), 0);
    EXPECT_EQ(text_of(path), "11\n");
}

// Both an unopenable path and a null path return -2, and a failed open leaves the earlier suffix
// 33 untouched.
TEST(SuffixFile, UnopenablePathIsReported) {
    int32_t suffix = 33;
    EXPECT_EQ(GetSuffixAndUpdate("/nonexistent-dir/suffix", &suffix), -2);
    EXPECT_EQ(suffix, 33);
    EXPECT_EQ(GetSuffixAndUpdate(nullptr, &suffix), -2);
}

TEST(TimeHelpers, SerialNumberIsFixed) {
    // The buffer is prefilled with 'x' so overruns stay visible: ten digits and their terminator
    // fill indices 0 to 10, and index 11 must still be 'x'.
    char sn[16];
    memset(sn, 'x', sizeof sn);
    EXPECT_EQ(GetQEVDevGNSSSN(sn), 0);
    EXPECT_STREQ(sn, "1234567890");
    EXPECT_EQ(sn[11], 'x');  // exactly 11 bytes written
}

TEST(TimeHelpers, FileExistence) {
    TempDir dir;
    // A directory counts as existing; an absent name and a null pointer both report 0.
    EXPECT_EQ(fileExistOrNot(dir.path().c_str()), 1);
    EXPECT_EQ(fileExistOrNot(dir.file("none").c_str()), 0);
    EXPECT_EQ(fileExistOrNot(nullptr), 0);
}

// Only year and month are compared, since the day and time can move between the library's read and
// time(); tm_year counts from 1900 and tm_mon from 0, hence the offsets.
TEST(TimeHelpers, CalendarTimeMatchesTheLocalClock) {
    CalendarTime t{};
    EXPECT_EQ(GetQEVUTCTime(&t), 0);
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    EXPECT_EQ(t.year, local.tm_year + 1900);
    EXPECT_EQ(t.month, local.tm_mon + 1);
    EXPECT_GE(t.day, 1);
    // This machine's clock is set, so it is plausible.
    EXPECT_EQ(getLocalSysTime(), 0);
}

// 2016 and 2051 lie outside the accepted years; each call must return -1, and at most 2 s between
// the readings before and after shows the clock was not set.
TEST(TimeHelpers, SyncRefusesYearsOutsideTheWindowWithoutTouchingTheClock) {
    for (int year : {2016, 2051}) {
        CalendarTime t{year, 1, 1, 0, 0, 0};
        const time_t before = time(nullptr);
        EXPECT_EQ(syncSysTime(&t), -1) << year;
        EXPECT_LE(time(nullptr) - before, 2);
    }
    EXPECT_EQ(syncSysTime(nullptr), -1);
}

// The receiver runs for years: local dates up to 2106 convert both ways on every build of the
// library, the 32-bit one included.
TEST(TimeHelpers, DatesPast2038Convert) {
    // Fails the build, not just the test, when time_t is 32 bits.
    static_assert(sizeof(time_t) == 8, "time_t must be 64-bit on every build");
    struct Case {
        const char *legend;
        int year, month, day;
    };
    const Case cases[] = {
        {"first day after the 32-bit end", 2038, 1, 20},
        {"last year syncSysTime accepts", 2050, 12, 31},
        {"end of the unsigned 32-bit range", 2106, 2, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        // Noon keeps the date away from midnight DST shifts, and tm_isdst -1 lets mktime decide
        // DST itself.
        tm b{};
        b.tm_year = c.year - 1900;
        b.tm_mon = c.month - 1;
        b.tm_mday = c.day;
        b.tm_hour = 12;
        b.tm_isdst = -1;
        const time_t secs = mktime(&b);
        // 2147483647 is the largest signed 32-bit value; each date must lie past it so the round
        // trip really needs 64-bit seconds.
        ASSERT_GT(static_cast<long long>(secs), 2147483647ll);
        tm back{};
        ASSERT_NE(localtime_r(&secs, &back), nullptr);
        EXPECT_EQ(back.tm_year + 1900, c.year);
        EXPECT_EQ(back.tm_mon + 1, c.month);
        EXPECT_EQ(back.tm_mday, c.day);
    }
}

// A zero length must touch nothing, length 4 from offset 2 must clear bytes 2 to 5 and leave the
// 0xAA guards around them, and a null pointer must be accepted without a crash.
TEST(TimeHelpers, SecureZeroClearsExactlyTheGivenBytes) {
    unsigned char buf[8];
    memset(buf, 0xAA, sizeof buf);
    secure_zero(buf, 0);
    EXPECT_EQ(buf[0], 0xAA);
    secure_zero(buf + 2, 4);
    const unsigned char expect[8] = {0xAA, 0xAA, 0, 0, 0, 0, 0xAA, 0xAA};
    EXPECT_EQ(memcmp(buf, expect, 8), 0);
    secure_zero(nullptr, 4);
}

// Zero returns 0 at once; a negative duration is rejected with -1.
TEST(Sleep, ZeroAndNegative) {
    EXPECT_EQ(nSleep(0), 0);
    EXPECT_EQ(nSleep(-5), -1);
}

// With FastClock(100) in effect, a 1.5 s nSleep must advance tstampSinceBootUp by at least 1.5 s
// while taking under 1 s of real steady_clock time.
TEST(Sleep, AcceleratedClockShortensLongSleeps) {
    testsupport::FastClock fast(100);
    const auto t0 = std::chrono::steady_clock::now();
    const double s0 = tstampSinceBootUp();
    EXPECT_EQ(nSleep(1500000000), 0);
    const double slept = tstampSinceBootUp() - s0;
    const auto real = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(slept, 1.5);
    EXPECT_LT(real, std::chrono::milliseconds(1000));
}

// Empty handler: installing it makes SIGUSR1 interrupt the sleep instead of taking the signal's
// default action, which ends the process.
void ignore_signal(int) {}

TEST(Sleep, SignalReturnsTheUnsleptNanoseconds) {
    struct sigaction sa {};
    sa.sa_handler = ignore_signal;  // no SA_RESTART: the sleep returns early
    struct sigaction old {};
    sigaction(SIGUSR1, &sa, &old);
    const pthread_t self = pthread_self();
    std::atomic<bool> woken{false};  // atomic: set here, polled by the poking thread
    // Pokes until the sleep has ended, so that a slow start of either thread changes nothing.
    std::thread poke([self, &woken] {
        while (!woken.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // pthread_kill aims the signal at the sleeping test thread, not the process, so no
            // other thread can take it instead.
            pthread_kill(self, SIGUSR1);
        }
    });
    const int rest = nSleep(900000000);  // 0.9 s
    woken.store(true);
    poke.join();
    // Restored only after the join, so no late poke can meet the default action and end the
    // process.
    sigaction(SIGUSR1, &old, nullptr);
    // An interrupted nSleep returns the nanoseconds it did not sleep, which must lie strictly
    // between 0 and the full 900000000.
    EXPECT_GT(rest, 0);
    EXPECT_LT(rest, 900000000);
}

}  // namespace
