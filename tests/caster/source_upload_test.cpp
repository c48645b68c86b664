// Source table fetch and solution upload against casters scripted in the test.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "caster/ppp_base64.h"
#include "caster/ppp_ntrip.h"
#include "tests/caster/caster_peers.h"
#include "tests/support/test_support.h"
#include "transport/comm_errors.h"

namespace {

using casterpeers::answer;
using casterpeers::drip;
using casterpeers::hold;
using casterpeers::pause_ms;
using casterpeers::read_request;
using casterpeers::ScriptedCaster;
using casterpeers::send;
using casterpeers::server_record;

// A minimal source table with one STR line and the end marker, sent whole or cut into pieces by
// the cases below.
const std::string kTable =
    "SOURCETABLE 200 OK\r\nContent-Type: text/plain\r\n\r\n"
    "STR;MNT1;MNT1;RTCM 3;1060(10);2;GPS;SSR;DEU;50.1;8.6;0;0;x;none;B;N;2400;\r\n"
    "ENDSOURCETABLE\r\n";

// Builds the record GetVRSSource reads: the loopback host, the given port, and usr holding the
// Base64 text of "user:pw"; the request check below expects that encoded text in the Authorization
// line.
QEVNetDev_t table_record(int port) {
    QEVNetDev_t dev;
    memset(&dev, 0, sizeof dev);
    strcpy(dev.ip_addr_buf, "127.0.0.1");
    dev.port_int = port;
    Base64Encode("user:pw", 7, dev.usr, 0, 0);
    return dev;
}

class CasterServices : public ::testing::Test {
  protected:
    void SetUp() override { fds_before_ = testsupport::open_fds(); }
    void TearDown() override { EXPECT_EQ(testsupport::open_fds(), fds_before_); }

    testsupport::FastClock fast_{100};
    std::set<int> fds_before_;
};

TEST_F(CasterServices, SourceTableAnswers) {
    const std::string third = kTable.substr(0, kTable.size() / 3);
    const std::string rest = kTable.substr(third.size());
    const int whole = static_cast<int>(kTable.size());
    // Offset just past the 14 characters of "ENDSOURCETABLE", not counting the trailing CRLF.
    const int marker_end = static_cast<int>(kTable.find("ENDSOURCETABLE") + 14);
    // A real table of 60 KiB, sent as a slow caster does: 1400 bytes every 20 ms.
    std::string big = "SOURCETABLE 200 OK\r\nContent-Type: text/plain\r\n\r\n";
    // Numbered STR lines grow the table past 60 KiB. The script then sends it in 1400-byte slices
    // with 20 ms pauses and holds the connection open, so only the end marker can finish the read.
    for (int i = 0; big.size() < 60 * 1024; ++i) {
        big += "STR;MNT" + std::to_string(i) +
               ";X;RTCM 3;1060(10);2;GPS;SSR;DEU;50.1;8.6;0;0;x;none;B;N;2400;\r\n";
    }
    big += "ENDSOURCETABLE\r\n";
    casterpeers::Script slow{read_request()};
    for (size_t at = 0; at < big.size(); at += 1400) {
        slow.push_back(send(big.substr(at, 1400)));
        slow.push_back(pause_ms(20));
    }
    slow.push_back(hold());
    // Each case gives the script, the length passed, the expected return (the byte count or a
    // negative code) and the text expected at the start of the buffer. The two marker_end cases
    // show that one byte is kept for a terminator: a buffer of marker_end bytes fails with -8
    // holding marker_end−1 characters, while marker_end+1 returns marker_end.
    const struct {
        const char *legend;
        casterpeers::Script script;
        int buf_len;
        int want;
        std::string content;  // expected start of the buffer
    } cases[] = {
        {"the whole table in one piece", answer(kTable), 4096, whole, kTable},
        {"the table in three pieces",
         {read_request(), send(third), pause_ms(200), send(rest.substr(0, 20)), pause_ms(200),
          send(rest.substr(20)), hold()},
         4096,
         whole,
         kTable},
        {"a slow 60 KiB table arrives whole", slow, 128 * 1024, static_cast<int>(big.size()), big},
        {"a table that stops coming: five empty reads",
         {read_request(), send(third), hold()},
         4096,
         -7,
         third},
        {"a table that never ends fills the buffer",
         {read_request(), drip("STR;X;\r\n", 20)},
         512,
         -8,
         "STR;X;\r\n"},
        {"buffer smaller than the table", answer(kTable), 50, -8, kTable.substr(0, 49)},
        {"buffer that cuts the end marker by one character", answer(kTable), marker_end, -8,
         kTable.substr(0, static_cast<size_t>(marker_end) - 1)},
        {"buffer that just holds the end marker and a terminator", answer(kTable), marker_end + 1,
         marker_end, kTable.substr(0, static_cast<size_t>(marker_end))},
        {"a caster that closes before the end", {read_request(), send(third)}, 4096, -4, third},
        {"a buffer of one byte", answer(kTable), 1, -8, ""},
    };
    for (const auto &c : cases) {
        ScriptedCaster caster({c.script});
        const QEVNetDev_t dev = table_record(caster.port());
        // Eight '#' guard bytes lie past buf_len; the check below requires the first one to
        // survive, so nothing is written past the length given.
        std::vector<char> buf(static_cast<size_t>(c.buf_len) + 8, '#');
        int n = 0;
        testsupport::capture_console([&] { n = GetVRSSource(&dev, buf.data(), c.buf_len); });
        EXPECT_EQ(n, c.want) << c.legend;
        EXPECT_EQ(std::string(buf.data(), c.content.size()), c.content) << c.legend;
        // Within buf_len a terminator must follow the text. The one-byte case is left out of this
        // check and of the request check.
        if (c.buf_len > 1) {
            EXPECT_EQ(buf[strnlen(buf.data(), static_cast<size_t>(c.buf_len))], '\0')
                << c.legend << ": the buffer stays terminated";
        }
        EXPECT_EQ(buf[static_cast<size_t>(c.buf_len)], '#') << c.legend << ": no overrun";
        if (c.buf_len > 1) {
            EXPECT_EQ(caster.request(0),
                      "GET / HTTP/1.0\r\nUser-Agent: NTRIP ZIRURU-Tarn-RTK/1.0.0\r\nAccept: "
                      "*/*\r\nConnection: close\r\nAuthorization: Basic dXNlcjpwdw==\r\n\r\n")
                << c.legend;
        }
    }

    char buf[64];
    // A free port with no listener: connecting fails, and the call returns -1.
    const QEVNetDev_t nowhere = table_record(casterpeers::free_port());
    testsupport::capture_console([&] { EXPECT_EQ(GetVRSSource(&nowhere, buf, sizeof buf), -1); });
}

TEST_F(CasterServices, UploadLogsInOnceThenWritesAndRecoversFromALostServer) {
    auto caster = std::make_unique<ScriptedCaster>(
        std::vector<casterpeers::Script>{answer("ICY 200 OK\r\n\r\n")});
    // Clearing the configuration first: with no server, an upload returns 0 and never connects.
    InitPPPSOLServerCFG(nullptr);
    EXPECT_EQ(UploadPPPSOL2Server("x", 1, 100), 0) << "no server: uploading is off";
    EXPECT_EQ(caster->connections(), 0);

    // Several host threads start uploading at once: one of them logs in, the others wait for
    // it and then write; every byte arrives once.
    PPPServerAttri_t server = server_record("127.0.0.1", caster->port(), "sol", "pw", "SOL");
    InitPPPSOLServerCFG(&server);
    std::atomic<int> written{0}, logins{0}, ready{0};
    testsupport::capture_console([&] {
        std::vector<std::thread> threads;
        // The ready counter releases four threads together, so their first calls race to log in.
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                ++ready;
                while (ready.load() < 4) std::this_thread::yield();
                for (int i = 0; i < 25; ++i) {
                    const int n = UploadPPPSOL2Server("0123456789", 10, 1000);
                    if (n > 0) written += n;
                    // -2 marks the call that logged in; its bytes are not counted as written.
                    if (n == -2) ++logins;
                }
            });
        }
        for (std::thread &t : threads) t.join();
    });
    // A single login out of 100 calls leaves 99 writes of 10 bytes, 990 in all, over one
    // connection.
    EXPECT_EQ(logins.load(), 1);
    EXPECT_EQ(written.load(), 990);
    EXPECT_EQ(caster->connections(), 1);
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return caster->received(0).size() == static_cast<size_t>(written); }, 5000));
    EXPECT_EQ(caster->received(0).substr(0, 20), "01234567890123456789");

    // The server ends the connection: the writes fail, the dead socket is let go and a later
    // call logs in again, to the server as it is configured now.
    caster = std::make_unique<ScriptedCaster>(
        std::vector<casterpeers::Script>{answer("ICY 200 OK\r\n")});
    // The new port and a changed first letter of the mount, SOL to XOL, let the request line prove
    // that the reconnect used the configuration as it stands now.
    server.port = static_cast<uint16_t>(caster->port());
    server.src_point[0] = 'X';
    InitPPPSOLServerCFG(&server);
    int result = 0;
    testsupport::capture_console([&] {
        // Writes to the dead connection fail until it is dropped; the loop stops at the first -2,
        // a fresh login.
        for (int i = 0; i < 20 && result != -2; ++i) {
            result = UploadPPPSOL2Server("late", 4, 1000);
            usleep(20000);
        }
        EXPECT_EQ(result, -2);
        EXPECT_EQ(UploadPPPSOL2Server("again", 5, 1000), -2) << "logged in anew";
        EXPECT_EQ(UploadPPPSOL2Server("again", 5, 1000), 5);
    });
    EXPECT_EQ(caster->connections(), 1);
    EXPECT_TRUE(testsupport::wait_until([&] { return caster->received(0) == "again"; }, 5000));
    EXPECT_EQ(caster->request(0).rfind("GET /XOL HTTP/1.0\r\n", 0), 0u) << caster->request(0);

    // The server goes away for good: writes fail, then every call fails to log in.
    caster.reset();
    std::string console = testsupport::capture_console([&] {
        // With no caster listening, each call's login fails and returns -1, and the failed login
        // prints the line checked below.
        for (int i = 0; i < 20 && result != -1; ++i) {
            result = UploadPPPSOL2Server("gone", 4, 1000);
            usleep(20000);
        }
    });
    EXPECT_EQ(result, -1);
    EXPECT_NE(console.find("Login server failed!\r\n: "), std::string::npos);
    // Clearing the configuration leaves uploading off for the tests that follow.
    InitPPPSOLServerCFG(nullptr);
}

}  // namespace
