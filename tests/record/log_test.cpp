// Leveled logging against a real system-log socket: the binary runs in a private mount
// namespace where a datagram socket of the test is mounted at /dev/log.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "record/ppp_log.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::capture_stdout;

// Receives what the process sends to the system log.
class SyslogSink {
  public:
    // Returns false when /dev/log is absent and no tmpfs can be mounted on /dev, or when the
    // socket cannot be created or bound; the suite then leaves g_sink null and every test skips.
    bool open() {
        // /dev/log may not exist on a build machine: give the namespace a /dev of its own.
        if (access("/dev/log", F_OK) != 0 &&
            mount("tmpfs", "/dev", "tmpfs", 0, "size=1m,mode=755") != 0)
            return false;
        // A socket file left at that path would make bind fail because the address is in use, so
        // it is removed first.
        unlink("/dev/log");
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, "/dev/log");
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            return false;
        // The 20 ms receive timeout lets take() stop once nothing is queued instead of blocking
        // forever; since syslog() has queued its datagram before it returns, this short wait loses
        // nothing.
        timeval tv{0, 20000};  // a datagram is queued before syslog() returns
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return true;
    }
    // Every datagram waiting now.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        char buf[2048];
        ssize_t n;
        // Each recv returns one datagram, so each string holds one message; the loop ends when the
        // timeout expires with the queue empty.
        while ((n = recv(fd_, buf, sizeof buf, 0)) > 0)
            out.emplace_back(buf, static_cast<size_t>(n));
        return out;
    }

  private:
    // Stays -1 until open() creates the socket.
    int fd_ = -1;
};

// Set only by SetUpTestSuite, and only when the namespace and socket are ready; null makes SetUp
// skip every test.
SyslogSink *g_sink = nullptr;

class LogTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // A function-local static, so the socket is opened once and stays bound for every test of
        // the suite.
        static SyslogSink sink;
        if (testsupport::private_namespace() && sink.open()) g_sink = &sink;
    }
    void SetUp() override {
        if (g_sink == nullptr)
            GTEST_SKIP() << "needs root for a private mount namespace with its own /dev/log";
        // Drains datagrams left over from earlier tests, so each test sees only what it sends
        // itself.
        g_sink->take();
    }
    // The message part of a syslog datagram "<PRI>date ident[pid]: message".
    static std::string message(const std::string &datagram) {
        // For "<134>... PPP[42]: [fw]x" this gives "[fw]x"; a datagram without ": " is returned
        // whole.
        const size_t colon = datagram.find(": ");
        return colon == std::string::npos ? datagram : datagram.substr(colon + 2);
    }
    // atoi starts after '<' and stops at '>', e.g. LOG_LOCAL0 | 3 gives 128 + 3 = 131.
    static int priority(const std::string &datagram) { return atoi(datagram.c_str() + 1); }
};

// Must run first: the thresholds before any registration.
TEST_F(LogTest, DefaultsSendLevelsUpToFiveAndEchoThem) {
    for (int level = 0; level <= 7; ++level) {
        int rc = 0;
        const std::string console =
            capture_stdout([&] { rc = LogMsg(level, "lvl %d\r\n", level); });
        const auto sent = g_sink->take();
        // With the default thresholds, levels 0 to 5 reach the socket tagged "[fw]" and the
        // console untagged, and LogMsg returns the echoed length; levels 6 and 7 produce nothing
        // and return 0.
        if (level <= 5) {
            ASSERT_EQ(sent.size(), 1u) << level;
            EXPECT_EQ(message(sent[0]), "[fw]lvl " + std::to_string(level) + "\r\n");
            EXPECT_EQ(console, "lvl " + std::to_string(level) + "\r\n");
            EXPECT_EQ(rc, static_cast<int>(console.size()));
        } else {
            EXPECT_TRUE(sent.empty()) << level;
            EXPECT_EQ(console, "");
            EXPECT_EQ(rc, 0);
        }
        EXPECT_EQ(capture_stdout([&] { PrintMsg(level, "p"); }), level <= 5 ? "p" : "");
    }
}

TEST_F(LogTest, LevelsOutsideTheRangeAreRefused) {
    // Every function refuses a level outside 0..7 with -2 and sends nothing.
    EXPECT_EQ(LogMsg(8, "x"), -2);
    EXPECT_EQ(LogMsg(-1, "x"), -2);
    EXPECT_EQ(LogAlgoMsg(8, "x"), -2);
    EXPECT_EQ(PrintMsg(8, "x"), -2);
    EXPECT_EQ(PrintAlgoMsg(-1, "x"), -2);
    EXPECT_TRUE(g_sink->take().empty());
}

TEST_F(LogTest, ThresholdsAndConsoleSwitch) {
    struct Case {
        const char *legend;
        int debug_mode, fw_print, algo_print, fw_log, algo_log;
        int (*fn)(int, const char *, ...);
        int level;
        bool to_syslog;
        bool to_console;
    };
    const Case cases[] = {
        {"log at its threshold passes", 1, 0, 0, 4, 0, LogMsg, 4, true, true},
        {"log one above its threshold is dropped", 1, 7, 7, 4, 7, LogMsg, 5, false, false},
        {"echo ignores the print threshold", 1, 0, 0, 5, 5, LogMsg, 3, true, true},
        {"debug_mode 2: log without echo", 2, 7, 7, 7, 7, LogMsg, 3, true, false},
        {"debug_mode 2: print prints", 2, 7, 7, 7, 7, PrintMsg, 7, false, true},
        {"debug_mode 0: print is silent", 0, 7, 7, 7, 7, PrintMsg, 3, false, false},
        {"debug_mode 0: log still reaches syslog", 0, 7, 7, 7, 7, LogMsg, 3, true, false},
        {"algo log uses its own threshold", 1, 7, 7, 7, 2, LogAlgoMsg, 3, false, false},
        {"algo print uses its own threshold", 1, 7, 6, 0, 0, PrintAlgoMsg, 6, false, true},
    };
    for (const Case &c : cases) {
        // Each case registers all five thresholds afresh, so no case depends on the one before it.
        ASSERT_EQ(RegPrintLogLevel(c.debug_mode, c.fw_print, c.algo_print, c.fw_log, c.algo_log,
                                   LOG_LOCAL0, "PPP"),
                  0);
        const std::string console = capture_stdout([&] { c.fn(c.level, "msg"); });
        EXPECT_EQ(!g_sink->take().empty(), c.to_syslog) << c.legend;
        EXPECT_EQ(!console.empty(), c.to_console) << c.legend;
    }
}

TEST_F(LogTest, LongMessagesAreCutOnlyInTheSystemLog) {
    ASSERT_EQ(RegPrintLogLevel(1, 7, 7, 7, 7, LOG_LOCAL0, "PPP"), 0);
    const std::string text(600, 'a');
    std::string console = capture_stdout([&] { LogMsg(3, "%s", text.c_str()); });
    auto sent = g_sink->take();
    ASSERT_EQ(sent.size(), 1u);
    // The system-log text is cut so that tag plus text is 511 characters: 4 + 507 with "[fw]", and
    // 6 + 505 with "[algo]" below; the console copy stays whole.
    EXPECT_EQ(message(sent[0]), "[fw]" + text.substr(0, 507));
    EXPECT_EQ(console, text);
    EXPECT_EQ(priority(sent[0]), LOG_LOCAL0 | 3);

    capture_stdout([&] { LogAlgoMsg(3, "%s", text.c_str()); });
    sent = g_sink->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(message(sent[0]), "[algo]" + text.substr(0, 505));

    ASSERT_EQ(RegPrintLogLevel(2, 7, 7, 7, 7, LOG_LOCAL0, "PPP"), 0);
    // debug_mode 2 gives no echo, yet LogMsg returns the full formatted length 600, not the 511
    // characters sent.
    EXPECT_EQ(LogMsg(3, "%s", text.c_str()), 600);  // untruncated length, no echo
}

TEST_F(LogTest, MessageTextIsNeverAFormat) {
    ASSERT_EQ(RegPrintLogLevel(2, 7, 7, 7, 7, LOG_LOCAL0, "PPP"), 0);
    // The text goes in through "%s", so its "%d" and "%n" must arrive literally.
    LogMsg(3, "%s", "100%d %n");
    const auto sent = g_sink->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(message(sent[0]), "[fw]100%d %n");
}

TEST_F(LogTest, RejectedRegistrationChangesNothing) {
    ASSERT_EQ(RegPrintLogLevel(2, 7, 7, 3, 7, LOG_LOCAL0, "PPP"), 0);
    // An out-of-range threshold in either position returns -2 and keeps the earlier identity,
    // facility and thresholds, as the checks below show.
    EXPECT_EQ(RegPrintLogLevel(1, 8, 7, 7, 7, LOG_LOCAL1, "OTHER"), -2);
    EXPECT_EQ(RegPrintLogLevel(1, 7, 7, -1, 7, LOG_LOCAL1, "OTHER"), -2);
    EXPECT_EQ(LogMsg(4, "dropped"), 0);  // fw_log still 3
    LogMsg(3, "kept");
    const auto sent = g_sink->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("PPP["), std::string::npos);
    EXPECT_EQ(priority(sent[0]), LOG_LOCAL0 | 3);
}

TEST_F(LogTest, NullIdentStoresSettingsWithoutReopening) {
    ASSERT_EQ(RegPrintLogLevel(2, 7, 7, 7, 7, LOG_LOCAL0, "PPP"), 0);
    // A null identity still updates the thresholds, but messages keep carrying the identity "PPP"
    // from the earlier registration.
    ASSERT_EQ(RegPrintLogLevel(2, 7, 7, 6, 7, LOG_LOCAL1, nullptr), 0);
    EXPECT_EQ(LogMsg(7, "dropped"), 0);
    LogMsg(6, "kept");
    const auto sent = g_sink->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("PPP["), std::string::npos);  // identity of the earlier openlog
}

TEST_F(LogTest, IdentityIsTheTextGivenAtRegistration) {
    // The host's text may change or go once registration returns.
    char ident[] = "HOSTAPP";
    ASSERT_EQ(RegPrintLogLevel(2, 7, 7, 7, 7, LOG_LOCAL0, ident), 0);
    // Overwriting the caller's buffer after registration must not change the identity that is
    // sent.
    strcpy(ident, "CHANGED");
    LogMsg(3, "kept");
    const auto sent = g_sink->take();
    // Restores "PPP" before the assertions, so a failing check still leaves later tests with the
    // usual identity.
    ASSERT_EQ(RegPrintLogLevel(2, 7, 7, 7, 7, LOG_LOCAL0, "PPP"), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("HOSTAPP["), std::string::npos) << sent[0];
}

TEST_F(LogTest, NullFormatIsRefusedWithoutOutput) {
    ASSERT_EQ(RegPrintLogLevel(1, 7, 7, 7, 7, LOG_LOCAL0, "PPP"), 0);
    // A null format returns -2 and writes to neither the console nor the socket.
    for (auto fn : {LogMsg, PrintMsg, LogAlgoMsg, PrintAlgoMsg}) {
        int rc = 0;
        EXPECT_EQ(capture_stdout([&] { rc = fn(3, nullptr); }), "");
        EXPECT_EQ(rc, -2);
    }
    EXPECT_TRUE(g_sink->take().empty());
}

}  // namespace
