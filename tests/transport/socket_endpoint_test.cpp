// Socket endpoints against real loopback peers: codes and messages of every failure, the fixed
// options of each kind, and no descriptor left behind by any call.
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/transport/peers.h"
#include "transport/ppp_socket.h"
#include "transport/resolve.h"

namespace {

using peers::Fd;
using testsupport::capture_stdout;

// The return code of getsockopt is not checked; the value starts at -1, which differs from every
// value the tests expect, so an option that cannot be read makes the comparison fail.
int int_option(int fd, int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    getsockopt(fd, level, name, &value, &len);
    return value;
}

// Callers pass only open descriptors, so the flag word read here is the descriptor's real status
// flags.
bool nonblocking(int fd) {
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

// A label too long for the resolver to send: fails at once, without a name server.
const std::string kUnresolvable = std::string(64, 'a') + ".invalid";

// Each test gets a fresh temporary directory and a descriptor baseline. Any descriptor the test
// body opens and has not closed by TearDown fails the test.
class SocketEndpointTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Success messages are level 7; the first log line opens the system-log connection,
        // which then stays open and must not count as a leak.
        RegPrintLogLevel(1, 7, 5, 5, 5, LOG_LOCAL0, nullptr);
        // The line is captured so it does not mix with test output. Logging it here, before any
        // fixture or case takes its baseline, puts the system-log descriptor into every baseline.
        capture_stdout([] { LogMsg(3, "transport endpoint tests\n"); });
    }
    // This runs after the test body. Descriptors the test held in scoped Fd objects are already
    // closed by then, so only stray ones are reported.
    void TearDown() override { EXPECT_TRUE(leaks_.leaked().empty()) << "descriptor left open"; }

    testsupport::TempDir dir_;

  private:
    // The check is built with the fixture, before the test body runs, and records the descriptors
    // open at that moment as the baseline.
    peers::FdLeakCheck leaks_;
};

// Every endpoint's failure paths are driven through one table. Each case checks the return code, a
// fragment of the printed message, and that no descriptor survives the call.
TEST_F(SocketEndpointTest, FailuresGiveTheirCodeAndMessageAndLeaveNoSocket) {
    const peers::TcpListener busy;
    // The holder lacks SO_REUSEADDR. The UDP server's own bind to the same port therefore still
    // fails, even though that server sets SO_REUSEADDR (see the UDP server test).
    Fd udp_busy(socket(AF_INET, SOCK_DGRAM, 0));  // bound without SO_REUSEADDR
    const sockaddr_in any = peers::loopback(0);
    bind(udp_busy.get(), reinterpret_cast<const sockaddr *>(&any), sizeof any);
    const int udp_port = peers::local_port(udp_busy.get());
    // Nothing listens on this port, so a TCP connect to it is refused at once rather than timing
    // out.
    const int refused = peers::closed_port();
    // The directory part, the slash and 107 characters together always exceed 107 characters, the
    // limit the local endpoints check against.
    const std::string long_path = dir_.path() + "/" + std::string(107, 's');
    const std::string plain_file = dir_.file("plain");
    // Seven bytes are written; the check after the loop reads the size back to prove the local
    // server left this file alone.
    testsupport::write_file(plain_file, "keep me");

    // Each case pairs a legend with the call to make, the exact code it must return, and a
    // substring of its stdout. Only a substring is matched, so prefixes printed before the message
    // do not matter.
    struct Case {
        const char *legend;
        std::function<int()> call;
        int code;
        std::string message;
    };
    // The cases run in order through null input, unsupported address kinds, names that do not
    // resolve, unparsable text, refused connects, busy ports, and local-path failures. The text
    // "abc" gives -1526 from a server but -1529 from a client, because the client goes on to
    // connect.
    const Case cases[] = {
        {"TCP server, null address", [] { return CreatTCPSocketServer(0, nullptr, 0, 0); }, -1,
         "input ip_addr is NULL!!\r\n"},
        {"TCP client, null address", [] { return ConnectTCPSocketServer(0, nullptr, 1); }, -1,
         "input ip_addr is NULL!!\r\n"},
        {"UDP server, null address", [] { return CreatUDPSocketServer(0, nullptr, 0, 0); }, -1,
         "input ip_addr is NULL!!\r\n"},
        {"UDP client, null address", [] { return ConnectUDPSocketServer(0, nullptr, 1); }, -1,
         "input ip_addr is NULL!!\r\n"},
        {"TCP server, address kind 2", [] { return CreatTCPSocketServer(2, "127.0.0.1", 0, 0); },
         -1, "Current is not support ip_type 2 \r\n"},
        {"TCP client, address kind -1", [] { return ConnectTCPSocketServer(-1, "127.0.0.1", 1); },
         -1, "Current is not support ip_type -1 \r\n"},
        {"UDP server, address kind 7", [] { return CreatUDPSocketServer(7, "127.0.0.1", 0, 0); },
         -1, "Current is not support ip_type 7 \r\n"},
        {"UDP client, address kind 2", [] { return ConnectUDPSocketServer(2, "127.0.0.1", 1); }, -1,
         "Current is not support ip_type 2 \r\n"},
        {"TCP server, host name that does not resolve",
         [] { return CreatTCPSocketServer(1, kUnresolvable.c_str(), 0, 0); }, -1,
         "gethostbyname [" + kUnresolvable + "] FAIL !!\r\n"},
        {"TCP client, host name that does not resolve",
         [] { return ConnectTCPSocketServer(1, kUnresolvable.c_str(), 1); }, -1,
         "gethostbyname [" + kUnresolvable + "] FAIL !!\r\n"},
        {"TCP server, text that is no address", [] { return CreatTCPSocketServer(0, "abc", 0, 0); },
         -1526, "the input addr \"abc\" is not valid\r\n"},
        {"TCP server, the all-ones address",
         [] { return CreatTCPSocketServer(0, "255.255.255.255", 0, 0); }, -1526,
         "the input addr \"255.255.255.255\" is not valid\r\n"},
        {"UDP server, text that is no address",
         [] { return CreatUDPSocketServer(0, "300.1.1.1", 0, 0); }, -1526,
         "the input addr \"300.1.1.1\" is not valid\r\n"},
        {"TCP client, text that is no address: connects to all-ones and fails",
         [] { return ConnectTCPSocketServer(0, "abc", 2101); }, -1529,
         "]  connect server socket  abc port 2101  FAIL\r\n"},
        {"UDP client, text that is no address: connects to all-ones and fails",
         [] { return ConnectUDPSocketServer(0, "abc", 2101); }, -1529,
         "]  connect server socket  abc port 2101  FAIL\r\n"},
        {"TCP client, refused port",
         [&] { return ConnectTCPSocketServer(0, "127.0.0.1", refused); }, -1529,
         "connect server socket  127.0.0.1 port " + std::to_string(refused) + "  FAIL\r\n"},
        {"TCP server, port in use",
         [&] { return CreatTCPSocketServer(0, "127.0.0.1", busy.port(), 0); }, -1532,
         "bind 127.0.0.1 port " + std::to_string(busy.port()) + " error\r\n"},
        {"UDP server, port in use",
         [&] { return CreatUDPSocketServer(0, "127.0.0.1", udp_port, 0); }, -1532,
         "bind 127.0.0.1 port " + std::to_string(udp_port) + " error\r\n"},
        {"TCP server, address not on this host",
         [] { return CreatTCPSocketServer(0, "192.0.2.1", 0, 0); }, -1532, " error\r\n"},
        {"local server, null path", [] { return CreatLocalSocketServer(nullptr, 0); }, -1,
         "input path is NULL!!\r\n"},
        {"local client, null path", [] { return ConnectLocalSocket(nullptr); }, -1,
         "input path is NULL!!\r\n"},
        {"local server, path of 108 characters",
         [&] { return CreatLocalSocketServer(long_path.c_str(), 0); }, -1,
         "is longer than 107 characters"},
        {"local client, path of 108 characters",
         [&] { return ConnectLocalSocket(long_path.c_str()); }, -1,
         "is longer than 107 characters"},
        {"local server, directory that does not exist",
         [&] { return CreatLocalSocketServer(dir_.file("no/such").c_str(), 0); }, -1532,
         "bind socket fail\r\n"},
        {"local server, a file that is no socket is left alone",
         [&] { return CreatLocalSocketServer(plain_file.c_str(), 0); }, -1532,
         "bind socket fail\r\n"},
        {"local client, nobody listens",
         [&] { return ConnectLocalSocket(dir_.file("nobody").c_str()); }, -1529,
         "connect LocalSocket[" + dir_.file("nobody") + "]  FAIL\r\n"},
    };
    // A fresh leak check per case, built before the call, pins a leaked descriptor to the case
    // that leaked it rather than to the whole test.
    for (const Case &c : cases) {
        const peers::FdLeakCheck leaks;
        int rc = 0;
        // The return code is written from inside the lambda, because capture_stdout returns only
        // the captured text.
        const std::string out = capture_stdout([&] { rc = c.call(); });
        EXPECT_EQ(rc, c.code) << c.legend;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.legend << "\n" << out;
        EXPECT_TRUE(leaks.leaked().empty()) << c.legend;
        // Every case expects a negative code. This line runs only when a call wrongly succeeds,
        // and closes that socket so TearDown does not report it again.
        if (rc >= 0) close(rc);
    }
    // Seven is the length of "keep me". A server that removed whatever sat at its path before
    // binding would leave nothing to read here.
    EXPECT_EQ(testsupport::read_file(plain_file).size(), 7u) << "a plain file was removed";
}

// Run in a child: with every descriptor below the limit taken, socket() fails with EMFILE and
// every endpoint must report -1530. Exits with the number of wrong codes.
[[noreturn]] void create_without_descriptors(const std::string &path) {
    // One past the last descriptor that open_fds lists becomes both the limit and the count of
    // numbers to fill.
    const int lowest_free = *testsupport::open_fds().rbegin() + 1;
    for (int fd = 0; fd < lowest_free; ++fd) {
        // Gaps below the limit are filled with copies of descriptor 0, so no free number is left
        // under it.
        if (fcntl(fd, F_GETFD) == -1) dup2(0, fd);
    }
    // With the soft and hard limits both equal to the first free number, the next socket() call
    // has no number left and fails with EMFILE.
    const rlimit lim{static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
    setrlimit(RLIMIT_NOFILE, &lim);
    // A braced initializer evaluates its elements left to right, so the six calls run in the order
    // listed. Each must fail at socket() before any bind or connect.
    const int codes[] = {
        CreatLocalSocketServer(path.c_str(), 0),    ConnectLocalSocket(path.c_str()),
        CreatTCPSocketServer(0, "127.0.0.1", 0, 0), ConnectTCPSocketServer(0, "127.0.0.1", 1),
        CreatUDPSocketServer(0, "127.0.0.1", 0, 0), ConnectUDPSocketServer(0, "127.0.0.1", 1),
    };
    int wrong = 0;
    for (int code : codes) wrong += code != COMM_ERR_SOCKET;
    // _exit leaves the child without running exit handlers or test-framework teardown; only the
    // count of wrong codes reaches the parent.
    _exit(wrong);
}

TEST_F(SocketEndpointTest, SocketCreationFailureIsReported) {
    // Death tests re-run the test binary. When that cannot be done, the reason is reported and the
    // test is skipped rather than failed.
    if (const char *why = testsupport::reexec_refused()) GTEST_SKIP() << why;
    // The threadsafe style starts the child by re-executing the binary. The child therefore does
    // not inherit the parent's threads mid-state, and its rlimit change stays in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(create_without_descriptors(dir_.file("sock")), ::testing::ExitedWithCode(0), "");
}

TEST_F(SocketEndpointTest, TcpServerOptionsAndNonBlockingFlag) {
    struct Case {
        const char *legend;
        int flag;
        bool nonblock;
    };
    // Only a flag equal to 2048 makes the server non-blocking: 2049 contains that bit yet gives a
    // blocking socket, and 0 and 1 do too.
    const Case cases[] = {
        {"flag 2048 (O_NONBLOCK) makes it non-blocking", 2048, true},
        {"flag 2049 is not exactly 2048", 2049, false},
        {"flag 1", 1, false},
        {"flag 0", 0, false},
    };
    for (const Case &c : cases) {
        int fd = -1;
        // Port 0 lets the kernel pick a free port, which local_port reads back below.
        const std::string out =
            capture_stdout([&] { fd = CreatTCPSocketServer(0, "127.0.0.1", 0, c.flag); });
        ASSERT_GE(fd, 0) << c.legend;
        Fd server(fd);
        EXPECT_EQ(nonblocking(fd), c.nonblock) << c.legend;
        EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_ACCEPTCONN), 1) << c.legend;
        EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEADDR), 1) << c.legend;
        EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1) << c.legend;
        // The keep-alive timings 3, 6 and 3 are the same for every flag value.
        EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 3) << c.legend;
        EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 6) << c.legend;
        EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPCNT), 3) << c.legend;
        EXPECT_NE(out.find("[CreatTCPSocketServer]-creat server socket  127.0.0.1 port 0  "
                           "listen num 6 sucefully\n"),
                  std::string::npos)
            << out;
        // The server really listens: a client gets through.
        const int port = peers::local_port(fd);
        // The kernel completes the handshake into the listen queue whether or not the listener
        // blocks, so connect succeeds without accept. The queued connection is dropped when server
        // closes at the end of the iteration.
        const int client = ConnectTCPSocketServer(0, "127.0.0.1", port);
        EXPECT_GE(client, 0) << c.legend;
        CloseSocket(client);
    }
}

// Address kind 1 takes a host name, here "localhost". Flag 2048, which makes a TCP or local server
// non-blocking, leaves this UDP socket blocking.
TEST_F(SocketEndpointTest, UdpServerIgnoresFlagAndTakesDatagrams) {
    int fd = -1;
    const std::string out =
        capture_stdout([&] { fd = CreatUDPSocketServer(1, "localhost", 0, 2048); });
    ASSERT_GE(fd, 0);
    Fd server(fd);
    EXPECT_FALSE(nonblocking(fd));
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEADDR), 1);
    // Unlike the TCP and local servers, the UDP server does not turn on SO_KEEPALIVE.
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_NE(out.find("[CreatUDPSocketServer]-creat server socket  localhost port 0  sucefully\n"),
              std::string::npos)
        << out;

    const int port = peers::local_port(fd);
    int client = -1;
    const std::string connected =
        capture_stdout([&] { client = ConnectUDPSocketServer(0, "127.0.0.1", port); });
    ASSERT_GE(client, 0);
    Fd udp_client(client);
    EXPECT_NE(connected.find("[ConnectUDPSocketServer]- connect server socket  127.0.0.1 port " +
                             std::to_string(port) + "  sucefully\n"),
              std::string::npos);
    // The client socket is connected, so send needs no destination address.
    ASSERT_EQ(send(client, "ping", 4, 0), 4);
    char buf[8] = {};
    // The server is blocking (checked above), so recv waits until the loopback datagram arrives
    // instead of returning EAGAIN.
    EXPECT_EQ(recv(fd, buf, sizeof buf, 0), 4);
}

TEST_F(SocketEndpointTest, TcpClientOptionsAndResetOnClose) {
    const peers::TcpListener peer;
    int fd = -1;
    const std::string out =
        capture_stdout([&] { fd = ConnectTCPSocketServer(1, "localhost", peer.port()); });
    ASSERT_GE(fd, 0);
    const std::string port = std::to_string(peer.port());
    for (const std::string &line :
         {std::string("gethostbyname ip_addr:localhost OK\r\n"),
          std::string("setsockopt SO_RCVTIMEO (3000) OK\r\n"),
          std::string("setsockopt SO_SNDTIMEO (3000) OK\r\n"),
          std::string("setsockopt SO_LINGER (3000) OK\r\n"),
          "[ConnectTCPSocketServer]- connect server socket  localhost port " + port +
              "  sucefully\n"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
    EXPECT_FALSE(nonblocking(fd));
    timeval tv{};
    socklen_t len = sizeof tv;
    // len was set to sizeof timeval above and still fits the second read, so it is not reset.
    getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    EXPECT_EQ(tv.tv_sec, 3);
    EXPECT_EQ(tv.tv_usec, 0);
    getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len);
    EXPECT_EQ(tv.tv_sec, 3);
    linger lg{};
    len = sizeof lg;
    getsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, &len);
    EXPECT_EQ(lg.l_onoff, 1);
    // Linger on with a time of 0 makes close discard unsent data and send a reset.
    EXPECT_EQ(lg.l_linger, 0);

    // Closing resets the connection at once instead of ending it gracefully.
    Fd accepted = peer.accept_one();
    ASSERT_GE(accepted.get(), 0);
    CloseSocket(fd);
    char buf[4];
    // The reset from the client's close reaches the accepted side, so the read ends with
    // COMM_ERR_CONN_RESET well inside its 5000 ms.
    EXPECT_EQ(ReadSocket(accepted.get(), buf, sizeof buf, 5000), COMM_ERR_CONN_RESET);
}

TEST_F(SocketEndpointTest, ConnectGivesUpOnAListenerThatNeverAnswers) {
    const peers::SilentListener silent;
    // Once the silent listener's queue is full, further connection attempts are not answered, so
    // connect can only end by timing out.
    ASSERT_TRUE(silent.full()) << "the listener's queue never filled";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ConnectTCPSocketServer(0, "127.0.0.1", silent.port()), COMM_ERR_CONNECT);
    // The 3 s send time-out bounds the connect (lower bound only: the machine may be slow).
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

TEST_F(SocketEndpointTest, LocalServerReplacesAStaleSocketFile) {
    const std::string path = dir_.file("ppp.sock");
    const int first = CreatLocalSocketServer(path.c_str(), 0);
    ASSERT_GE(first, 0);
    // Closing a Unix-domain listener does not unlink its path, so a socket file stays on disk for
    // the second server to face.
    close(first);  // the socket file stays behind
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    ASSERT_TRUE(S_ISSOCK(st.st_mode));

    int fd = -1;
    const std::string out =
        capture_stdout([&] { fd = CreatLocalSocketServer(path.c_str(), 2048); });
    ASSERT_GE(fd, 0);
    Fd server(fd);
    EXPECT_NE(out.find("[CreatLocalSocketServer]-creat LocalSocket [" + path +
                       "] listem num 6 sucefully\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(nonblocking(fd));
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_ACCEPTCONN), 1);

    int c = -1;
    const std::string connected = capture_stdout([&] { c = ConnectLocalSocket(path.c_str()); });
    ASSERT_GE(c, 0);
    Fd client(c);
    EXPECT_NE(connected.find("connect [" + path + "] sucefully\n"), std::string::npos);
    // The local connect has already queued the connection, so accept on the non-blocking server
    // returns it instead of failing with EAGAIN.
    Fd accepted(accept(fd, nullptr, nullptr));
    ASSERT_GE(accepted.get(), 0);
    // Three bytes written by the client arrive whole at the accepted end, and the zeroed buffer
    // makes them a terminated string.
    EXPECT_EQ(WriteSocket(c, "abc", 3, 1000), 3);
    char buf[8] = {};
    EXPECT_EQ(ReadSocket(accepted.get(), buf, sizeof buf, 1000), 3);
    EXPECT_STREQ(buf, "abc");
}

// A process the host starts never inherits a socket of the library: an inherited caster socket
// would keep the connection open at the caster after the library closed it.
TEST_F(SocketEndpointTest, EndpointsAreClosedOnExec) {
    const std::string path = dir_.file("exec.sock");
    const peers::TcpListener tcp_peer;
    struct Case {
        const char *legend;
        std::function<int()> open;
    };
    // The UDP client to port 9 succeeds with nobody listening, since connecting a datagram socket
    // sends nothing. The local client relies on the local server opened just before it.
    const Case cases[] = {
        {"local server", [&] { return CreatLocalSocketServer(path.c_str(), 0); }},
        {"local client", [&] { return ConnectLocalSocket(path.c_str()); }},
        {"TCP server", [] { return CreatTCPSocketServer(0, "127.0.0.1", 0, 0); }},
        {"TCP client", [&] { return ConnectTCPSocketServer(0, "127.0.0.1", tcp_peer.port()); }},
        {"UDP server", [] { return CreatUDPSocketServer(0, "127.0.0.1", 0, 0); }},
        {"UDP client", [] { return ConnectUDPSocketServer(0, "127.0.0.1", 9); }},
    };
    // The vector keeps every endpoint open until the test ends; the Fd objects then close them
    // before TearDown runs its check.
    std::vector<Fd> open;  // the local server stays open for the local client
    for (const Case &c : cases) {
        int fd = -1;
        capture_stdout([&] { fd = c.open(); });
        ASSERT_GE(fd, 0) << c.legend;
        open.emplace_back(fd);
        // FD_CLOEXEC must already be set on the returned descriptor; the test adds nothing after
        // the call.
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << c.legend;
    }
}

// The arguments after the descriptor are the on switch, then idle time, interval and count, as the
// "set ... to" lines below show.
TEST_F(SocketEndpointTest, SetKeepAliveReportsAndSets) {
    {
        const std::string out =
            capture_stdout([] { EXPECT_EQ(SetKeepAlive(-1, 1, 2, 3, 4), -1690); });
        EXPECT_NE(out.find("[SetKeepAlive]-"), std::string::npos);
        EXPECT_NE(out.find("input params is no valid, fd is -1!!\r\n"), std::string::npos);
    }
    {
        Fd tcp(socket(AF_INET, SOCK_STREAM, 0));
        std::string out;
        // SetKeepAlive first reads and logs the current values (a fresh socket shows SO_KEEPALIVE
        // at 0), then sets the new ones and logs each one.
        out = capture_stdout([&] { EXPECT_EQ(SetKeepAlive(tcp.get(), 1, 10, 20, 5), 0); });
        for (const char *line : {"SO_KEEPALIVE OK ret=0 keepAlive=4 bytes val =0 \r\n",
                                 "TCP_KEEPCNT OK keepCount=4 bytes val =", "TCP_NODELAY OK",
                                 "\r\n now will set new params for tcp ...\r\n",
                                 "set SO_KEEPALIVE to 1 OK\r\n", "set TCP_KEEPIDLE to 10 OK\r\n",
                                 "set TCP_KEEPINTVL to 20 OK\r\n", "set TCP_KEEPCNT to 5 OK\r\n"}) {
            EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
        }
        // Reading the options back proves the values were applied, not just logged: 1, 10, 20 and
        // 5 as passed.
        EXPECT_EQ(int_option(tcp.get(), SOL_SOCKET, SO_KEEPALIVE), 1);
        EXPECT_EQ(int_option(tcp.get(), IPPROTO_TCP, TCP_KEEPIDLE), 10);
        EXPECT_EQ(int_option(tcp.get(), IPPROTO_TCP, TCP_KEEPINTVL), 20);
        EXPECT_EQ(int_option(tcp.get(), IPPROTO_TCP, TCP_KEEPCNT), 5);
    }
    {
        // On a UDP socket the TCP-level options fail; each failure is logged and it still
        // returns 0.
        Fd udp(socket(AF_INET, SOCK_DGRAM, 0));
        // SO_KEEPALIVE is a socket-level option and still succeeds on UDP; only the TCP-level
        // reads and writes fail.
        std::string out =
            capture_stdout([&] { EXPECT_EQ(SetKeepAlive(udp.get(), 1, 3, 6, 3), 0); });
        for (const char *line :
             {"get TCP_KEEPIDLE(4) fail \r\n", "get TCP_KEEPINTVL(5) fail \r\n",
              "get TCP_KEEPCNT(6) fail \r\n", "get TCP_NODELAY(1) fail \r\n",
              "set SO_KEEPALIVE to 1 OK\r\n", "set TCP_KEEPIDLE(4) fail \r\n",
              "set TCP_KEEPINTVL(5) fail \r\n", "set TCP_KEEPCNT(6) fail \r\n"}) {
            EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
        }
    }
}

// Run in a child with SIGPIPE at its default: an endpoint leaves it ignored.
[[noreturn]] void endpoint_with_default_sigpipe() {
    // SIGPIPE is reset to its default first, so an ignored disposition afterwards can only come
    // from the endpoint call.
    signal(SIGPIPE, SIG_DFL);
    const int fd = CreatUDPSocketServer(0, "127.0.0.1", 0, 0);
    struct sigaction now {};
    sigaction(SIGPIPE, nullptr, &now);
    // The child exits 0 only when the server was created and SIGPIPE is left ignored; either
    // failure gives 1.
    _exit(fd >= 0 && now.sa_handler == SIG_IGN ? 0 : 1);
}

TEST_F(SocketEndpointTest, EndpointsIgnoreSigpipeForTheProcess) {
    if (const char *why = testsupport::reexec_refused()) GTEST_SKIP() << why;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(endpoint_with_default_sigpipe(), ::testing::ExitedWithCode(0), "");
}

// Several threads resolve at once (caster worker, uploads); each gets its own answer.
TEST(ResolveIpv4, ThreadsResolveAtOnce) {
    struct Case {
        const char *legend;
        const char *host;
        const char *address;  // nullptr: does not resolve
    };
    const Case cases[] = {
        {"name from the hosts file", "localhost", "127.0.0.1"},
        {"dotted text", "10.1.2.3", "10.1.2.3"},
        {"another dotted text", "192.0.2.77", "192.0.2.77"},
        {"name that cannot be resolved", kUnresolvable.c_str(), nullptr},
    };
    std::vector<std::thread> threads;
    // Each thread counts into its own slot, so no counter is shared; join happens before the
    // counts are read.
    std::vector<int> wrong(std::size(cases), 0);
    for (size_t i = 0; i < std::size(cases); ++i) {
        // i is captured by value because the loop variable changes while the threads run; cases is
        // captured by reference and outlives them.
        threads.emplace_back([&, i] {
            const Case &c = cases[i];
            for (int round = 0; round < 200; ++round) {
                in_addr got{};
                int herr = 0;
                const int rc = ppp::transport::resolve_ipv4(c.host, &got, &herr);
                char text[INET_ADDRSTRLEN] = "";
                inet_ntop(AF_INET, &got, text, sizeof text);
                // A success needs rc 0 and the exact dotted text; a failure needs rc -1 and a
                // nonzero resolver error.
                const bool ok = c.address != nullptr ? rc == 0 && std::string(text) == c.address
                                                     : rc == -1 && herr != 0;
                wrong[i] += ok ? 0 : 1;
            }
        });
    }
    for (std::thread &t : threads) t.join();
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(wrong[i], 0) << cases[i].legend;
    in_addr unused{};
    // The call is made without the error pointer; a null host must still return -1.
    EXPECT_EQ(ppp::transport::resolve_ipv4(nullptr, &unused), -1) << "null host";
}

}  // namespace
