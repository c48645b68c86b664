// NTRIP login, reads and writes against casters scripted in the test, one per behaviour.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "caster/ntrip_internal.h"
#include "caster/ppp_base64.h"
#include "caster/ppp_ntrip.h"
#include "record/ppp_log.h"
#include "tests/caster/caster_peers.h"
#include "transport/comm_errors.h"
#include "tests/support/test_support.h"

namespace {

using casterpeers::answer;
using casterpeers::hold;
using casterpeers::pause_ms;
using casterpeers::read_request;
using casterpeers::reset;
using casterpeers::ScriptedCaster;
using casterpeers::send;
using casterpeers::server_record;

// Encodes into a zero-filled buffer of twice the text length plus 8. This is more than the 4/3
// growth of Base64, so the result always ends at a zero byte even if Base64Encode writes none. For
// example, "rover1:secret9" has 14 bytes, which gives 20 characters in a 36-byte buffer.
std::string b64(const std::string &text) {
    std::vector<char> out(text.size() * 2 + 8);
    Base64Encode(text.data(), static_cast<int32_t>(text.size()), out.data(), 0, 0);
    return out.data();
}

// Builds the exact bytes a rover login is expected to send. The tests compare it byte for byte
// with what the scripted caster read, so any change to the request text must be made here as well.
std::string rover_request(const std::string &mount, const std::string &credential) {
    return "GET /" + mount +
           " HTTP/1.0\r\nUser-Agent: NTRIP ZIRURU-Tarn-RTK/1.0.0\r\nAccept: */*\r\n"
           "Connection: close\r\nAuthorization: Basic " +
           b64(credential) + "\r\n\r\n";
}

// What a logged-in descriptor delivers until `want` bytes came or about 5 s passed.
std::string read_stream(int fd, size_t want) {
    std::string got;
    char buf[1024];
    // Each round waits at most 100 ms, so 50 rounds give the 5 s bound. A timeout or error result
    // only uses up a round, and bytes past `want` that arrive in the last read are kept.
    for (int i = 0; i < 50 && got.size() < want; ++i) {
        const int n = RecvVRSServerBytes(fd, buf, sizeof buf, 100);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// Zero-fills the record first, so every text field that is not set here is empty and terminated.
// VRSServerLogin and GetVRSSource refuse unterminated fields, as the test at the end of
// TextsThatDoNotFitAreRefusedBeforeConnecting shows. The credential is stored Base64-encoded in
// usr. Callers change work_mode, code or server_type afterwards as each case needs.
QEVNetDev_t base_record(int port, const std::string &credential) {
    QEVNetDev_t dev;
    memset(&dev, 0, sizeof dev);
    dev.work_mode = WORKMODE_BASE;
    strcpy(dev.mount_point, "MP01");
    strcpy(dev.ip_addr_buf, "127.0.0.1");
    dev.port_int = port;
    Base64Encode(credential.data(), static_cast<int32_t>(credential.size()), dev.usr, 0, 0);
    // The resulting source-table text is checked literally in BaseLoginFallsBackToSourceRequest,
    // so changing these parameters changes the expected SOURCE and POST requests there.
    NtripStrParam p{"Su", "RTCM 3.2", 0.5, 2.0};
    PacketNtripStr(p, dev.ntrip_str, sizeof dev.ntrip_str);
    return dev;
}

// Every test checks that it leaves no descriptor open; the 2 s pause between the two login
// attempts runs on the accelerated clock. Console output of the casters' answers is kept out
// of the test log.
class NtripLogin : public ::testing::Test {
  protected:
    // The set of open descriptors taken before the test must match the one after it, so every path
    // that returns a descriptor has to close it, failures included.
    void SetUp() override { fds_before_ = testsupport::open_fds(); }
    void TearDown() override { EXPECT_EQ(testsupport::open_fds(), fds_before_); }

    // Lives for the whole test. StreamStartsAfterTheAnswerInAnyPieces builds a second clock with 1
    // where its pauses must be real.
    testsupport::FastClock fast_{100};
    std::set<int> fds_before_;
};

TEST_F(NtripLogin, CasterAnswersDecideTheLogin) {
    // Because 37 is odd it shares no factor with 256. Each run of 256 indices therefore holds
    // every byte value exactly once, so the 4096 bytes contain every value 16 times, including
    // NUL, CR and LF.
    const std::string garbage = [] {
        std::string g;
        for (int i = 0; i < 4096; ++i) g.push_back(static_cast<char>((i * 37) & 0xff));
        return g;
    }();
    // A login that is refused or broken on the first attempt is tried a second time, so failures
    // expect 2 connections. Where only one script is listed but two connections are expected, the
    // caster serves the same script to both attempts, as the third case's legend states.
    const struct {
        const char *legend;
        std::vector<casterpeers::Script> scripts;
        const char *mount;
        int want;         // > 0: a descriptor
        int connections;  // login attempts the caster saw
        int version;      // NTRIP version recorded after a success
    } cases[] = {
        {"ICY 200 OK and a blank line at once: NTRIP 2.0 way",
         {answer("ICY 200 OK\r\n\r\n")},
         "MNT",
         1,
         1,
         NTRIP_COMM_PRO_V20},
        {"refused first, accepted second: NTRIP 1.0 way",
         {answer("HTTP/1.0 404 Not Found\r\n\r\n"), answer("ICY 200 OK\r\n")},
         "MNT",
         1,
         2,
         NTRIP_COMM_PRO_V10},
        {"an HTTP error to both attempts",
         {answer("HTTP/1.1 401 Unauthorized\r\n\r\n")},
         "MNT",
         NTRIP_ERR_REJECTED,
         2,
         -1},
        {"status line cut in two pieces: only the first piece is judged",
         {{read_request(), send("ICY 2"), pause_ms(300), send("00 OK\r\n"), hold()}},
         "MNT",
         NTRIP_ERR_REJECTED,
         2,
         -1},
        {"status line first, headers later",
         {{read_request(), send("ICY 200 OK\r\n"), pause_ms(300), send("Server: x\r\n\r\n"),
           hold()}},
         "MNT",
         1,
         1,
         NTRIP_COMM_PRO_V20},
        {"a caster that closes at once", {{read_request()}}, "MNT", NTRIP_ERR_LOGIN_FAILED, 2, -1},
        {"a caster that resets at once",
         {{read_request(), reset()}},
         "MNT",
         NTRIP_ERR_LOGIN_FAILED,
         2,
         -1},
        {"binary garbage", {answer(garbage)}, "MNT", NTRIP_ERR_REJECTED, 2, -1},
        {"150 KiB without a line end",
         {answer(std::string(150 * 1024, 'A'))},
         "MNT",
         NTRIP_ERR_REJECTED,
         2,
         -1},
        {"#007 mount point: any answer logs in",
         {answer("HTTP/1.1 403 Forbidden\r\n\r\n")},
         "AB#007",
         1,
         1,
         NTRIP_COMM_PRO_V20},
        {"#007 mount point: no answer at all still fails",
         {{read_request()}},
         "AB#007",
         NTRIP_ERR_LOGIN_FAILED,
         2,
         -1},
    };
    // Each case gets a fresh caster, so its connection count and recorded requests belong to that
    // case alone.
    for (const auto &c : cases) {
        ScriptedCaster caster(c.scripts);
        // Resets the recorded version before every login, so a value left by the previous case
        // cannot satisfy the version check. -1 is what every failing case expects.
        ppp::caster::g_ntrip_comm_pro = -1;
        const PPPServerAttri_t server =
            server_record("127.0.0.1", caster.port(), "rover1", "secret9", c.mount);
        int fd = -1;
        testsupport::capture_console([&] { fd = LoginVRSServer(&server); });
        // Only the sign is checked for a success, because the descriptor number depends on what
        // else is open.
        if (c.want > 0) {
            EXPECT_GT(fd, 0) << c.legend;
        } else {
            EXPECT_EQ(fd, c.want) << c.legend;
        }
        EXPECT_EQ(caster.connections(), c.connections) << c.legend;
        EXPECT_EQ(ppp::caster::g_ntrip_comm_pro.load(), c.version) << c.legend;
        // Every attempt, the fallback included, must have sent the same GET request with the
        // Base64 credential, so a retry does not change the rover request.
        for (int i = 0; i < caster.connections(); ++i) {
            EXPECT_EQ(caster.request(i), rover_request(c.mount, "rover1:secret9"))
                << c.legend << ", attempt " << i;
        }
        // Called for failed logins too, where fd holds an error code. The fixture's TearDown then
        // proves no descriptor leaked on any path.
        CloseVRSServer(&fd);
    }
}

// The answer and the first stream bytes go out in a single send, so they can arrive in the same
// read. The login must hand over every byte after the answer rather than drop what it read past
// the header.
TEST_F(NtripLogin, StreamDataThatCameWithTheAnswerIsKept) {
    const std::vector<unsigned char> file =
        testsupport::read_file(testsupport::data_dir() + "/ssr/pyrtcm_pygpsdata-1240-1264.log");
    // Guards the 600-byte slice taken on the next line.
    ASSERT_GT(file.size(), 600u);
    const std::string data(file.begin(), file.begin() + 600);
    const struct {
        const char *legend;
        std::string answer;
        const char *mount;
    } cases[] = {
        {"status line alone", "ICY 200 OK\r\n", "MNT"},
        {"status line and a blank line", "ICY 200 OK\r\n\r\n", "MNT"},
        {"status line, headers and a blank line",
         "ICY 200 OK\r\nServer: caster\r\nContent-Type: gnss/data\r\n\r\n", "MNT"},
        {"#007: an HTTP header", "HTTP/1.1 200 OK\r\nX-Any: 1\r\n\r\n", "X#007"},
        {"#007: no header at all", "", "X#007"},
    };
    for (const auto &c : cases) {
        // hold keeps the connection open after the data, so read_stream ends on the byte count
        // rather than on a close. For the empty "#007" answer, the data itself are the first bytes
        // the caster sends.
        ScriptedCaster caster({{read_request(), send(c.answer + data), hold()}});
        const PPPServerAttri_t server =
            server_record("127.0.0.1", caster.port(), "u", "p", c.mount);
        int fd = -1;
        testsupport::capture_console([&] { fd = LoginVRSServer(&server); });
        ASSERT_GT(fd, 0) << c.legend;
        EXPECT_EQ(read_stream(fd, data.size()), data) << c.legend;
        CloseVRSServer(&fd);
    }
}

// The stream starts at the first byte after the answer, however the answer is cut into pieces
// and whatever line ends it uses; stream bytes that come with the answer are kept.
TEST_F(NtripLogin, StreamStartsAfterTheAnswerInAnyPieces) {
    testsupport::FastClock real_time(1);  // the pieces come 300 ms apart in real time
    // The length is given explicitly because the second byte is zero, which would end a C-string
    // construction after one byte.
    const std::string frame("\xd3\x00\x04SSR1\x01\x02\x03", 10);
    const struct {
        const char *legend;
        std::vector<std::string> pieces;  // sent 300 ms apart, the last one followed by `frame`
    } cases[] = {
        {"blank line in a later piece", {"ICY 200 OK", "\r\n\r\n"}},
        {"blank line alone in a later piece", {"ICY 200 OK\r\n", "\r\n"}},
        {"blank line cut between CR and LF", {"ICY 200 OK\r\n\r", "\n"}},
        {"header lines in pieces", {"ICY 200 OK\r\nServer: cas", "ter\r\nX-A: 1\r\n", "\r\n"}},
        {"bare LF line ends", {"ICY 200 OK\nServer: caster\n\n"}},
        {"bare LF line ends in pieces", {"ICY 200 OK\n", "Server: caster\n", "\n"}},
        {"no blank line: the stream follows the status line", {"ICY 200 OK\r\n"}},
        {"binary right after the status text", {"ICY 200 OK"}},
    };
    for (const auto &c : cases) {
        // The script reads the request, then sends the pieces with a 300 ms pause between
        // neighbours, then the frame, then holds. For example, "header lines in pieces" becomes
        // read, send, pause, send, pause, send, send frame, hold.
        casterpeers::Script script{read_request()};
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            if (i > 0) script.push_back(pause_ms(300));
            script.push_back(send(c.pieces[i]));
        }
        script.push_back(send(frame));
        script.push_back(hold());
        ScriptedCaster caster({script});
        const PPPServerAttri_t server = server_record("127.0.0.1", caster.port(), "u", "p", "MNT");
        int fd = -1;
        testsupport::capture_console([&] { fd = LoginVRSServer(&server); });
        ASSERT_GT(fd, 0) << c.legend;
        // Exactly one connection shows the split answer was accepted on the first attempt, not
        // through the fallback.
        EXPECT_EQ(caster.connections(), 1) << c.legend;
        EXPECT_EQ(read_stream(fd, frame.size()), frame) << c.legend;
        CloseVRSServer(&fd);
    }

    // A caster that closes after an unfinished line: the login does not wait for the rest, and
    // the line is the stream's (a text line without ':' is not a header line).
    ScriptedCaster closing({{read_request(), send("ICY 200 OK\r\nhalf a line")}});
    const PPPServerAttri_t server = server_record("127.0.0.1", closing.port(), "u", "p", "MNT");
    int fd = -1;
    // Times the login on the steady clock, so a login that waited for the rest of the line would
    // exceed the 3 s bound.
    const auto start = std::chrono::steady_clock::now();
    testsupport::capture_console([&] { fd = LoginVRSServer(&server); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    ASSERT_GT(fd, 0);
    // 11 is the length of "half a line".
    EXPECT_EQ(read_stream(fd, 11), "half a line");
    CloseVRSServer(&fd);
}

// A refused login shows the answer at most 512 bytes long, its control bytes written out, so a
// hostile caster cannot flood the console or send it terminal sequences.
TEST_F(NtripLogin, RefusedAnswersAreShownShortAndPrintable) {
    // The literal holds an escape sequence, a BEL and a NUL between two CR LF line ends.
    const char head[] = "HTTP/1.1 403 Forbidden\r\n\x1b]0;owned\x07\x1b[2J\x00tail\r\n";
    // Subtracting 1 drops only the array's own terminator and keeps the embedded NUL, which a
    // plain C-string construction would cut at.
    const std::string hostile = std::string(head, sizeof head - 1) + std::string(100 * 1024, 'Z');
    ScriptedCaster caster({answer(std::string(hostile))});
    const PPPServerAttri_t server =
        server_record("127.0.0.1", caster.port(), "rover1", "secret9", "MNT");
    RegPrintLogLevel(1, 7, 5, 7, 5, LOG_LOCAL0, nullptr);
    int fd = 0;
    const std::string console = testsupport::capture_console([&] { fd = LoginVRSServer(&server); });
    RegPrintLogLevel(1, 5, 5, 5, 5, LOG_LOCAL0, nullptr);
    EXPECT_EQ(fd, NTRIP_ERR_REJECTED);
    EXPECT_EQ(console.find('\x1b'), std::string::npos);
    EXPECT_EQ(console.find('\x07'), std::string::npos);
    EXPECT_EQ(console.find(std::string(1, '\0')), std::string::npos);
    // The escape, BEL and NUL bytes must appear as the text \x1b, \x07 and \x00, while CR and LF
    // pass through unchanged.
    EXPECT_NE(console.find("403 Forbidden\r\n\\x1b]0;owned\\x07\\x1b[2J\\x00tail\r\n"),
              std::string::npos)
        << console.substr(0, 2000);
    // The 100 KiB of 'Z' must not reach the console. Over two attempts the captured text has to
    // stay far below the size of the answer.
    EXPECT_LT(console.size(), 16u * 1024) << "2 attempts, each line showing at most 512 bytes";

    const struct {
        const char *legend;
        std::string answer;
        std::string shown;
    } cases[] = {
        {"text, CR and LF stay", "ICY 200 OK\r\n", "ICY 200 OK\r\n"},
        {"TAB, DEL and high bytes are written out", "a\tb\x7f\xff", "a\\x09b\\x7f\\xff"},
        {"a secret is masked before the cut", std::string(510, '.') + "secret9",
         std::string(510, '.') + "**"},
        {"cut at 512 bytes", std::string(600, 'x'), std::string(512, 'x')},
    };
    // The secret "secret9" is replaced by seven '*' before the 512-byte cut. In the third case,
    // 510 dots plus 7 stars make 517 bytes, and the cut leaves 510 dots and "**". Cutting first
    // would have shown "se". Non-printable bytes become \x and two lowercase hex digits, so TAB
    // shows as \x09.
    for (const auto &c : cases) {
        EXPECT_EQ(ppp::caster::shown_answer(c.answer.data(), c.answer.size(), {"secret9", ""}),
                  c.shown)
            << c.legend;
    }
}

// The NTRIP 2.0 way of a base station is accepted by an HTTP status line as well.
TEST_F(NtripLogin, BasePostAcceptsAnHttpStatusLine) {
    const struct {
        const char *legend;
        std::string status;
        int work_mode;
        int connections;
        int version;
    } cases[] = {
        {"base, HTTP/1.1 200 OK", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", WORKMODE_BASE, 1,
         NTRIP_COMM_PRO_V20},
        {"base, HTTP/1.0 200 OK", "HTTP/1.0 200 OK\r\n\r\n", WORKMODE_BASE, 1, NTRIP_COMM_PRO_V20},
        {"rover: only ICY 200 OK accepts", "HTTP/1.1 200 OK\r\n\r\n", WORKMODE_ROVER, 2, -1},
        {"base: an HTTP status other than 200", "HTTP/1.1 2000 OK\r\n\r\n", WORKMODE_BASE, 2, -1},
    };
    for (const auto &c : cases) {
        ScriptedCaster caster({answer(c.status)});
        // Resets the recorded version before every case, as in CasterAnswersDecideTheLogin.
        ppp::caster::g_ntrip_comm_pro = -1;
        QEVNetDev_t dev = base_record(caster.port(), "base:pw9");
        dev.work_mode = c.work_mode;
        // The rover case logs in with code as its mount point, while base requests use mount_point
        // MP01.
        strcpy(dev.code, "MNT");
        int fd = -1;
        testsupport::capture_console([&] { fd = VRSServerLogin(&dev); });
        // VRSServerLogin reports a refused login as -6, unlike the NTRIP_ERR codes LoginVRSServer
        // returns.
        if (c.version == -1) {
            EXPECT_EQ(fd, -6) << c.legend;
        } else {
            EXPECT_GT(fd, 0) << c.legend;
        }
        EXPECT_EQ(caster.connections(), c.connections) << c.legend;
        EXPECT_EQ(ppp::caster::g_ntrip_comm_pro.load(), c.version) << c.legend;
        if (c.work_mode == WORKMODE_BASE) {
            // An rfind starting at position 0 returns 0 only for a prefix, so this checks that the
            // first request starts with the POST line.
            EXPECT_EQ(caster.request(0).rfind("POST /MP01 HTTP/1.1\r\n", 0), 0u) << c.legend;
        }
        // After an NTRIP 2.0 login, a mode 0 send is framed as one HTTP chunk. The "a" is 10 in
        // hex, followed by CR LF, the payload and CR LF.
        if (fd > 0) {
            EXPECT_EQ(VRSServerSend(fd, "0123456789", 10, 0, 1000), 10) << c.legend;
            EXPECT_TRUE(testsupport::wait_until(
                [&] { return caster.received(0) == "a\r\n0123456789\r\n"; }, 5000))
                << c.legend << ": chunked after an NTRIP 2.0 login";
        }
        CloseVRSServer(&fd);
    }
}

// A server that sends the request back (a wrong port, a misbehaving proxy) must not carry the
// credential into the console or the system log: the answer is shown with it masked, and the
// login is decided and the stream delivered as if nothing had been masked.
TEST_F(NtripLogin, AnEchoedRequestKeepsTheCredentialOutOfTheMessages) {
    // The Base64 forms are what an echoed request would carry, so these are the texts that must
    // not reach the console.
    const std::string rover_b64 = b64("rover1:secret9");
    const std::string base_b64 = b64("base:pw9");
    const struct {
        const char *legend;
        std::string status;  // sent before the echo
        std::function<int(int port)> login;
        int want;  // > 0: a descriptor
        std::vector<std::string> secrets;
        std::string masked;  // how the echo shows in the messages
    } cases[] = {
        {"rover refused",
         "HTTP/1.0 400 Bad Request\r\n\r\n",
         [](int port) {
             const PPPServerAttri_t s =
                 server_record("127.0.0.1", port, "rover1", "secret9", "MNT");
             return LoginVRSServer(&s);
         },
         NTRIP_ERR_REJECTED,
         {rover_b64},
         "Authorization: Basic " + std::string(rover_b64.size(), '*')},
        {"rover accepted",
         "ICY 200 OK\r\n\r\n",
         [](int port) {
             const PPPServerAttri_t s =
                 server_record("127.0.0.1", port, "rover1", "secret9", "MNT");
             return LoginVRSServer(&s);
         },
         1,
         {rover_b64},
         "Authorization: Basic " + std::string(rover_b64.size(), '*')},
        {"base station refused both ways",
         "HTTP/1.0 400 Bad Request\r\n\r\n",
         [](int port) {
             const QEVNetDev_t dev = base_record(port, "base:pw9");
             return VRSServerLogin(&dev);
         },
         -6,
         {base_b64, "pw9"},
         "SOURCE *** /MP01"},
    };
    RegPrintLogLevel(1, 7, 5, 7, 5, LOG_LOCAL0, nullptr);
    for (const auto &c : cases) {
        // The scripted caster sends the status text, then echoes the request it read, then keeps
        // the connection open.
        ScriptedCaster caster({{read_request(), casterpeers::echo(c.status), hold()}});
        int fd = -1;
        const std::string console =
            testsupport::capture_console([&] { fd = c.login(caster.port()); });
        if (c.want > 0) {
            ASSERT_GT(fd, 0) << c.legend;
            // The echo after the header is stream data, as the caster sent it.
            EXPECT_EQ(read_stream(fd, caster.request(0).size()), caster.request(0)) << c.legend;
        } else {
            EXPECT_EQ(fd, c.want) << c.legend;
        }
        // Both the Base64 credential and, for the base station, the plain password must be absent
        // from the captured output.
        for (const std::string &secret : c.secrets) {
            EXPECT_EQ(console.find(secret), std::string::npos) << c.legend << ": " << secret;
        }
        EXPECT_NE(console.find(c.masked), std::string::npos) << c.legend << "\n" << console;
        CloseVRSServer(&fd);
    }
    RegPrintLogLevel(1, 5, 5, 5, 5, LOG_LOCAL0, nullptr);
}

TEST_F(NtripLogin, TextsThatDoNotFitAreRefusedBeforeConnecting) {
    // One caster serves every case, so its connection count accumulates across the loop.
    ScriptedCaster caster({answer("ICY 200 OK\r\n")});
    // "u22:p23" is 22+1+23 = 46 characters and is refused. "u22:p22" is 45 characters and is the
    // longest that fits usr.
    const std::string u22(22, 'u'), p22(22, 'p'), p23(23, 'p');
    const struct {
        const char *legend;
        PPPServerAttri_t server;
        int want;  // > 0: a descriptor
        std::string request;
    } cases[] = {
        {"host text of 32 characters",
         server_record(std::string(32, '1'), caster.port(), "u", "p", "M"), NTRIP_ERR_LOGIN_FAILED,
         ""},
        {"credential of 46 characters", server_record("127.0.0.1", caster.port(), u22, p23, "M"),
         NTRIP_ERR_LOGIN_FAILED, ""},
        {"credential of 45 characters fills usr",
         server_record("127.0.0.1", caster.port(), u22, p22, "M"), 1,
         rover_request("M", u22 + ":" + p22)},
    };
    // Counts the accepted logins. The connection count must equal it after every case, which shows
    // a refused case never connected.
    int seen = 0;
    for (const auto &c : cases) {
        int fd = -1;
        testsupport::capture_console([&] { fd = LoginVRSServer(&c.server); });
        if (c.want > 0) {
            EXPECT_GT(fd, 0) << c.legend;
            ++seen;
            // The accepted case is compared with the request at index seen-1, the position of its
            // own connection on the shared caster.
            EXPECT_EQ(caster.request(seen - 1), c.request) << c.legend;
        } else {
            EXPECT_EQ(fd, c.want) << c.legend;
        }
        EXPECT_EQ(caster.connections(), seen) << c.legend << ": no connection when refused";
        CloseVRSServer(&fd);
    }

    // A mount point that fills its 16-character field without a terminator is used whole.
    PPPServerAttri_t full = server_record("127.0.0.1", caster.port(), "u", "p", "");
    memcpy(full.src_point, "ABCDEFGHIJKLMNOP", 16);
    int fd = -1;
    testsupport::capture_console([&] { fd = LoginVRSServer(&full); });
    EXPECT_GT(fd, 0);
    // The request at index seen comes from this login and carries all 16 characters of the mount
    // point.
    EXPECT_EQ(caster.request(seen), rover_request("ABCDEFGHIJKLMNOP", "u:p"));
    CloseVRSServer(&fd);

    // The connection record's own calls refuse fields that are not terminated.
    QEVNetDev_t dev = base_record(caster.port(), "u:p");
    dev.work_mode = WORKMODE_ROVER;
    // Fills code with no terminator, so VRSServerLogin must return -2 before it connects.
    memset(dev.code, 'C', sizeof dev.code);
    EXPECT_EQ(VRSServerLogin(&dev), -2);
    char table[256];
    // Now usr also has no terminator, and GetVRSSource refuses it with -2.
    memset(dev.usr, 'U', sizeof dev.usr);
    EXPECT_EQ(GetVRSSource(&dev, table, sizeof table), -2);
    // The only new connection is the one from the 16-character mount point, so neither -2 call
    // connected.
    EXPECT_EQ(caster.connections(), seen + 1);
}

TEST_F(NtripLogin, ConnectionAndModeFailures) {
    // Nothing listens: both attempts fail to connect.
    const PPPServerAttri_t nowhere =
        server_record("127.0.0.1", casterpeers::free_port(), "u", "p", "M");
    EXPECT_EQ(LoginVRSServer(&nowhere), NTRIP_ERR_NO_CONNECTION);

    // An unknown work mode fails both attempts after their connects.
    ScriptedCaster caster({answer("ICY 200 OK\r\n")});
    // An address kind other than 0 or 1 in the host record is read as a dotted address.
    const PPPServerAttri_t odd_kind = server_record("127.0.0.1", caster.port(), "u", "p", "M", 7);
    int fd = LoginVRSServer(&odd_kind);
    EXPECT_GT(fd, 0);
    CloseVRSServer(&fd);
    QEVNetDev_t dev = base_record(caster.port(), "u:p");
    // Work mode 2 is neither the rover nor the base value used elsewhere, and VRSServerLogin
    // reports it as -9.
    dev.work_mode = 2;
    EXPECT_EQ(VRSServerLogin(&dev), -9);
    // The count may lag the return, so it is polled. Three connections are the odd-kind login
    // above plus the two attempts for mode 2.
    EXPECT_TRUE(testsupport::wait_until([&] { return caster.connections() == 3; }, 5000));
    // The mode-2 attempt connected but wrote no request bytes.
    EXPECT_EQ(caster.request(1), "") << "nothing was sent";
}

TEST_F(NtripLogin, SilentCasterFailsTheAttemptAfterItsWait) {
    // One attempt only: the answer wait is real time (6 s).
    ScriptedCaster caster({{read_request(), hold()}});
    QEVNetDev_t dev = base_record(caster.port(), "u:p");
    dev.work_mode = WORKMODE_ROVER;
    strcpy(dev.code, "MNT");
    // The second argument limits the process to one attempt, and a caster that never answers
    // yields -4.
    EXPECT_EQ(ppp::caster::VRSLoginProcess(&dev, 1), -4);
    EXPECT_EQ(caster.connections(), 1);
}

TEST_F(NtripLogin, PlainTcpStreamSendsNoRequest) {
    const std::string frame("\xd3\x00\x02RT", 5);
    // This caster sends its frame without reading anything, as a plain TCP stream would.
    ScriptedCaster caster({{send(frame), hold()}});
    QEVNetDev_t dev = base_record(caster.port(), "u:p");
    dev.server_type = TCP_NTRIP_PROTOCOL_SERVER;
    int fd = VRSServerLogin(&dev);
    ASSERT_GT(fd, 0);
    char buf[16];
    // All 5 bytes arrive in the first read, so the login read none of them.
    EXPECT_EQ(RecvVRSServerBytes(fd, buf, sizeof buf, 3000), 5) << "nothing consumed by login";
    EXPECT_EQ(std::string(buf, 5), frame);
    VRSServerLogout(&fd);
    // VRSServerLogout sets the caller's descriptor to -1.
    EXPECT_EQ(fd, -1);
    // The caster received nothing, so the plain TCP mode sends no request.
    EXPECT_EQ(caster.received(0), "");
}

TEST_F(NtripLogin, BaseLoginFallsBackToSourceRequest) {
    const std::string str = "Su;RTCM 3.2;;;;;;28.65;114.59;;;;;;;;;";
    const struct {
        const char *legend;
        std::string credential;
        std::string password;  // as sent in the SOURCE request
    } cases[] = {
        {"one colon", "base:pw9", "pw9"},
        {"two colons: split at the second", "us:er:pw9", "pw9"},
        {"no colon: the text from its second character", "nocolon", "ocolon"},
    };
    for (const auto &c : cases) {
        // The POST is refused with 401, and the second attempt, the SOURCE request, is accepted.
        ScriptedCaster caster(
            {answer("HTTP/1.1 401 Unauthorized\r\n\r\n"), answer("ICY 200 OK\r\n")});
        ppp::caster::g_ntrip_comm_pro = NTRIP_COMM_PRO_V20;
        const QEVNetDev_t dev = base_record(caster.port(), c.credential);
        EXPECT_STREQ(dev.ntrip_str, str.c_str());
        int fd = VRSServerLogin(&dev);
        ASSERT_GT(fd, 0) << c.legend;
        EXPECT_EQ(caster.request(0),
                  "POST /MP01 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(caster.port()) +
                      "\r\nNtrip-Version: Ntrip/2.0\r\nUser-Agent: NTRIP Su-Pelkon-Tarn\r\n"
                      "Authorization: Basic " +
                      b64(c.credential) + "\r\nNtrip-STR: " + str +
                      "\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n")
            << c.legend;
        // The password is split from the credential at the last colon, so "us:er:pw9" gives "pw9".
        // Without a colon, the text from its second character is used, so "nocolon" gives
        // "ocolon".
        EXPECT_EQ(caster.request(1),
                  "SOURCE " + c.password +
                      " /MP01\r\nSource-Agent: NTRIP NTRIP RTK\r\nNtrip-STR: " + str + "\r\n\r\n")
            << c.legend;
        EXPECT_EQ(ppp::caster::g_ntrip_comm_pro.load(), NTRIP_COMM_PRO_V10);
        // After an NTRIP 1.0 login, mode 0 writes the bytes unframed.
        EXPECT_EQ(VRSServerSend(fd, "0123456789", 10, 0, 1000), 10);
        EXPECT_TRUE(testsupport::wait_until([&] { return caster.received(1).size() >= 10; }, 5000));
        EXPECT_EQ(caster.received(1), "0123456789");
        VRSServerLogout(&fd);
    }
}

// Undoes the HTTP chunk framing; false when it is malformed or a chunk exceeds `max`.
bool unchunk(const std::string &in, std::string *payload, size_t max) {
    // Each round reads a hex length line, requires a non-zero length of at most `max`, and
    // requires CR LF right after the chunk, then appends the payload. For example,
    // "a\r\n0123456789\r\n" gives eol 1, n 10 and payload bytes 3 to 12, and pos ends at 15, the
    // input size. A zero-length chunk fails, matching the rule that no empty chunk is sent.
    size_t pos = 0;
    while (pos < in.size()) {
        const size_t eol = in.find("\r\n", pos);
        if (eol == std::string::npos) return false;
        const size_t n = std::stoul(in.substr(pos, eol - pos), nullptr, 16);
        if (n == 0 || n > max || in.compare(eol + 2 + n, 2, "\r\n") != 0) return false;
        payload->append(in, eol + 2, n);
        pos = eol + 2 + n + 2;
    }
    return true;
}

TEST_F(NtripLogin, SendFramesChunksAfterNtrip2Login) {
    ScriptedCaster caster({answer("ICY 200 OK\r\n\r\n")});
    const QEVNetDev_t dev = base_record(caster.port(), "base:pw9");
    int fd = VRSServerLogin(&dev);
    ASSERT_GT(fd, 0);
    ASSERT_EQ(ppp::caster::g_ntrip_comm_pro.load(), NTRIP_COMM_PRO_V20);

    // 5000 bytes from i*7, which include zero bytes, so text handling that stops at NUL would show
    // up.
    std::string big(5000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    const struct {
        const char *legend;
        std::string data;
        int mode;
        int want;
        std::string wire;  // empty: check by unchunking
    } cases[] = {
        {"10 bytes, one chunk", "0123456789", 0, 10, "a\r\n0123456789\r\n"},
        {"mode 1 is never framed", "abc", 1, 3, "abc"},
        {"mode 2 sends nothing", "xyz", 2, 0, ""},
        {"5000 bytes become chunks of at most 2041", big, 0, 5000, ""},
    };
    // Offset into everything the caster received, so each case inspects only the bytes its own
    // send added.
    size_t seen = 0;
    for (const auto &c : cases) {
        EXPECT_EQ(VRSServerSend(fd, c.data.data(), static_cast<int>(c.data.size()), c.mode, 1000),
                  c.want)
            << c.legend;
        // Mode 2 sends nothing, so there is nothing to wait for.
        if (c.want == 0) continue;
        std::string got;
        // 5000 bytes in chunks of at most 2041 make three chunks: 2041, 2041 and 918. Each length
        // is three hex digits (7f9, 396) plus two CR LF pairs, or 7 bytes, so 21 framing bytes are
        // added.
        const size_t expect = c.wire.empty() ? c.data.size() + 3 * 7 : c.wire.size();
        testsupport::wait_until([&] { return caster.received(0).size() >= seen + expect; }, 5000);
        got = caster.received(0).substr(seen);
        seen += got.size();
        if (!c.wire.empty()) {
            EXPECT_EQ(got, c.wire) << c.legend;
        } else {
            std::string payload;
            EXPECT_TRUE(unchunk(got, &payload, 2041)) << c.legend;
            EXPECT_EQ(payload, c.data) << c.legend;
        }
    }
    // A zero length is refused with COMM_ERR_BUF_LEN instead of sending an empty chunk.
    EXPECT_EQ(VRSServerSend(fd, "x", 0, 0, 1000), COMM_ERR_BUF_LEN) << "no empty chunk is sent";
    VRSServerLogout(&fd);
}

TEST_F(NtripLogin, ReceiveMapsSocketResults) {
    int pair[2];
    // A connected socket pair gives exact control over data, close and timing without a network.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    char buf[64];
    EXPECT_EQ(RecvVRSServerBytes(pair[0], buf, sizeof buf, 50), NTRIP_ERR_TIMEOUT);
    ASSERT_EQ(write(pair[1], "abc", 3), 3);
    EXPECT_EQ(RecvVRSServerBytes(pair[0], buf, sizeof buf, 1000), 3);
    // A null buffer or a zero length is refused as a bad buffer before any read.
    EXPECT_EQ(RecvVRSServerBytes(pair[0], nullptr, 8, 50), NTRIP_ERR_BAD_BUFFER);
    EXPECT_EQ(RecvVRSServerBytes(pair[0], buf, 0, 50), NTRIP_ERR_BAD_BUFFER);
    EXPECT_EQ(RecvVRSServerBytes(-1, buf, sizeof buf, 50), NTRIP_ERR_NO_CONNECTION);
    // VRSServerRecv returns the transport error code COMM_ERR_BAD_FD for -1, where
    // RecvVRSServerBytes maps it to NTRIP_ERR_NO_CONNECTION.
    EXPECT_EQ(VRSServerRecv(-1, buf, sizeof buf, 50), COMM_ERR_BAD_FD) << "passed on unchanged";
    close(pair[1]);
    EXPECT_EQ(RecvVRSServerBytes(pair[0], buf, sizeof buf, 1000), NTRIP_ERR_DISCONNECTED);
    // F_GETFD still succeeds, so the descriptor stays open after the disconnect is reported.
    EXPECT_GT(fcntl(pair[0], F_GETFD), -1) << "never closes the descriptor";
    close(pair[0]);

    // A reset by the caster reads as a lost connection as well.
    ScriptedCaster caster({{send("ICY 200 OK\r\n"), pause_ms(200), reset()}});
    QEVNetDev_t dev = base_record(caster.port(), "u:p");
    dev.server_type = TCP_NTRIP_PROTOCOL_SERVER;
    // A plain TCP login consumes nothing, so the status line below is read as stream data.
    int fd = VRSServerLogin(&dev);
    ASSERT_GT(fd, 0);
    int n = RecvVRSServerBytes(fd, buf, sizeof buf, 3000);
    // "ICY 200 OK\r\n" is 12 bytes.
    EXPECT_EQ(n, 12);
    n = RecvVRSServerBytes(fd, buf, sizeof buf, 3000);
    EXPECT_EQ(n, NTRIP_ERR_DISCONNECTED);
    CloseVRSServer(&fd);

    // 0 and -1 must be left unchanged and must not be closed.
    int zero = 0, minus = -1;
    CloseVRSServer(&zero);
    CloseVRSServer(&minus);
    EXPECT_EQ(zero, 0);
    EXPECT_EQ(minus, -1);
}

TEST(NtripText, PacketNtripStrAndRecordPrint) {
    char buf[128];
    NtripStrParam p{"f1", "f2", 0.5, 2.0};
    EXPECT_EQ(PacketNtripStr(p, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "f1;f2;;;;;;28.65;114.59;;;;;;;;;");
    // With 8 bytes the text is cut to 7 characters plus the terminator, and the call still returns
    // 0.
    EXPECT_EQ(PacketNtripStr(p, buf, 8), 0) << "cut to fit";
    EXPECT_STREQ(buf, "f1;f2;;");
    EXPECT_EQ(PacketNtripStr(p, nullptr, 8), -1);

    QEVNetDev_t dev;
    memset(&dev, 0, sizeof dev);
    dev.ip_type = 1;
    strcpy(dev.ip_addr_buf, "caster.example");
    dev.ip_int = 7;
    dev.port_int = 2101;
    strcpy(dev.ip_name, "name");
    // usr is printed as six stars, not its 12 characters, and the other fields are printed as
    // stored.
    strcpy(dev.usr, "dXNlcjpwYXNz");
    strcpy(dev.code, "MNT");
    // The printout is framed by a rule of 38 '#' lines, and each field line ends with a space and
    // CR LF.
    const std::string rule(38, '#');
    EXPECT_EQ(testsupport::capture_stdout([&] { PrintQEVNetDevInfo(&dev); }),
              rule +
                  "\r\nQEVNetDev_t info :\r\nip_type: 1 \r\nip_addr_buf: caster.example \r\n"
                  "ip_int: 7 \r\nport_int: 2101 \r\nip_name: name \r\nusr: ****** \r\n"
                  "code: MNT \r\n" +
                  rule + "\r\n");
}

}  // namespace
