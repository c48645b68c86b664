// Timed socket reads and writes against real loopback peers: a peer that closes, one that
// resets, one that never answers, datagrams with their sender, argument faults in their order,
// and descriptors beyond the range of a select set.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <syslog.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "tests/transport/peers.h"
#include "transport/ppp_socket.h"

namespace {

using peers::Fd;
using testsupport::capture_stdout;

// Fixture for the socket tests: each test gets a fresh loopback listener, and TearDown closes the
// two ends the fixture holds before it asks leaks_ whether any descriptor was left open.
class SocketIoTest : public ::testing::Test {
  protected:
    // Runs once for the whole suite, so log levels are registered before any test's call prints.
    static void SetUpTestSuite() {
        RegPrintLogLevel(1, 5, 5, 5, 5, LOG_LOCAL0, nullptr);
        // The first log line is printed inside capture_stdout, so it stays out of the test run's
        // own output.
        capture_stdout([] { LogMsg(3, "transport socket i/o tests\n"); });
    }
    void TearDown() override {
        // Resetting client_ and server_ here closes the connected pair before the leak check on
        // the next line, so those two descriptors can't be reported as left open.
        client_.reset();
        server_.reset();
        EXPECT_TRUE(leaks_.leaked().empty()) << "descriptor left open";
    }

    // A connected pair: `client` made by the library, `server` accepted by the test's peer.
    void connect_pair() {
        // The client connects first, so the listener already has a pending connection when
        // accept_one runs; client_ takes ownership of the library's descriptor.
        client_.reset(ConnectTCPSocketServer(0, "127.0.0.1", listener_.port()));
        ASSERT_GE(client_.get(), 0);
        server_ = listener_.accept_one();
        ASSERT_GE(server_.get(), 0);
    }

    // Built with the fixture, so every test listens on its own port, which connect_pair reads from
    // port().
    peers::TcpListener listener_;
    Fd client_;
    Fd server_;

  private:
    // Constructed after the listener, so the listener's own descriptor already exists when the
    // check starts.
    peers::FdLeakCheck leaks_;
};

// Each case makes one call with some arguments wrong and checks both the returned code and the
// printed message. When one call has several faults, the expected message shows which check runs
// first. For example, ReadSocket(-1, nullptr, 0, 0) has a null buffer, a zero length and a
// negative descriptor, and it must report the null buffer with -1528.
TEST_F(SocketIoTest, ArgumentFaultsAreCheckedInOrderBeforeWaiting) {
    char buf[4] = {};
    // This datagram socket is unbound and nothing sends to it, so reads on it can only time out.
    // It is writable at once, so the datagram-write cases get past the wait and reach their
    // address checks.
    Fd udp(socket(AF_INET, SOCK_DGRAM, 0));
    constexpr int closed = 1000;  // high enough that no helper of the test opens it
    // Makes sure descriptor 1000 really is closed, so the "not open" case fails in the wait with
    // errno 9 and not on some live descriptor.
    ASSERT_EQ(fcntl(closed, F_GETFD), -1);
    struct Case {
        const char *legend;
        std::function<int()> call;
        int code;
        const char *message;  // empty: nothing is logged
    };
    const Case cases[] = {
        {"read: null buffer before a bad length and descriptor",
         [] { return ReadSocket(-1, nullptr, 0, 0); }, -1528,
         "[ReadSocket]-[%] input params is no valid, buf is NULL point!!\r\n"},
        {"read: length 0 before a negative descriptor", [&] { return ReadSocket(-1, buf, 0, 0); },
         -1527, "[ReadSocket]-[%] input buf len it too min, it has to bigger than 1\r\n"},
        {"read: negative descriptor", [&] { return ReadSocket(-5, buf, 1, 0); }, -1690,
         "[ReadSocket]-[%] input params is no valid, fd is -5!!\r\n"},
        {"read: negative time-out fails the wait",
         [&] { return ReadSocket(udp.get(), buf, 1, -1); }, -1540,
         "exec select fail [ReadSocket]-[%] because (errno=22): Invalid argument \n"},
        {"read: descriptor that is not open fails the wait",
         [&] { return ReadSocket(closed, buf, 1, 10); }, -1540,
         "exec select fail [ReadSocket]-[%] because (errno=9): Bad file descriptor \n"},
        {"read: nothing within the time-out, no message",
         [&] { return ReadSocket(udp.get(), buf, 1, 50); }, -1539, ""},
        {"read: a time-out of 0 polls once", [&] { return ReadSocket(udp.get(), buf, 4, 0); },
         -1539, ""},
        {"write: null buffer", [] { return WriteSocket(-1, nullptr, -3, 0); }, -1528,
         "[WriteSocket]-[%] input params is no valid, buf is NULL point!!\r\n"},
        {"write: negative length", [&] { return WriteSocket(3, buf, -3, 0); }, -1527,
         "[WriteSocket]-[%] inut buf len it too min, it has to bigger than 1\r\n"},
        {"write: negative descriptor", [&] { return WriteSocket(-1, buf, 1, 0); }, -1690,
         "[WriteSocket]-[%] input params is no valid, fd is -1!!\r\n"},
        {"datagram read: length 0",
         [&] { return ReadSocketContainAddr(-1, nullptr, 0, nullptr, buf, 0, 0); }, -1527,
         "[ReadSocketContainAddr]-[%] inut buf len it too min"},
        {"datagram read: null buffer",
         [&] { return ReadSocketContainAddr(udp.get(), nullptr, 0, nullptr, nullptr, 4, 0); },
         -1528, "buf is NULL point!!\r\n"},
        {"datagram write: null buffer before a null address",
         [] { return WriteSocketContainAddr(-1, 0, nullptr, 1, nullptr, 0, 0); }, -1528,
         "[WriteSocketContainAddr]-[%] input params is no valid, buf is NULL point!!\r\n"},
        {"datagram write: null address before a bad length",
         [&] { return WriteSocketContainAddr(-1, 0, nullptr, 1, buf, 0, 0); }, -1,
         "[WriteSocketContainAddr]-[%] input ip_addr_buf is NULL!!\r\n"},
        {"datagram write: negative descriptor",
         [&] { return WriteSocketContainAddr(-2, 0, "127.0.0.1", 1, buf, 1, 0); }, -1690,
         "fd is -2!!\r\n"},
        {"datagram write: unknown address kind once writable",
         [&] { return WriteSocketContainAddr(udp.get(), 3, "127.0.0.1", 1, buf, 1, 100); }, -1,
         "Current is not support ip_type 3 \r\n"},
        {"datagram write: text that is no address once writable",
         [&] { return WriteSocketContainAddr(udp.get(), 0, "abc", 1, buf, 1, 100); }, -1526,
         "the input addr \"abc\" is not valid\r\n"},
        {"datagram write: host name that does not resolve",
         [&] {
             // The name is 64 'b' characters under the reserved .invalid domain, so the lookup
             // fails and the expected output starts with "gethostbyname [".
             const std::string name = std::string(64, 'b') + ".invalid";
             // ip_type 1 takes the host-name path; the later answer sent to "localhost" uses that
             // same path.
             return WriteSocketContainAddr(udp.get(), 1, name.c_str(), 1, buf, 1, 100);
         },
         -1, "gethostbyname ["},
    };
    for (const Case &c : cases) {
        int rc = 0;
        // rc is assigned inside the lambda, so the code is kept while capture_stdout returns the
        // printed text.
        const std::string out = capture_stdout([&] { rc = c.call(); });
        EXPECT_EQ(rc, c.code) << c.legend;
        // "%" in the expected text stands for the line number.
        const std::string want = c.message;
        // mark is the position of the '%' placeholder, or npos if the expected text has none.
        const size_t mark = want.find('%');
        // An empty expected message means the call must print nothing at all.
        if (want.empty()) {
            EXPECT_EQ(out, "") << c.legend;
        } else if (mark == std::string::npos) {
            // With no placeholder, the expected text only has to appear somewhere in the output.
            EXPECT_NE(out.find(want), std::string::npos) << c.legend << "\n" << out;
        } else {
            // The text is split at '%'. The part before it must appear first, and the part after
            // it must appear at or after that position. So "[ReadSocket]-[%] input…" matches
            // "[ReadSocket]-[" followed by any text and then "] input…".
            const size_t head = out.find(want.substr(0, mark));
            // head is the start position for the second search, so the part before the placeholder
            // must be found first.
            ASSERT_NE(head, std::string::npos) << c.legend << "\n" << out;
            EXPECT_NE(out.find(want.substr(mark + 1), head), std::string::npos) << c.legend << "\n"
                                                                                << out;
        }
    }
}

// Each case connects a fresh pair, lets the peer send, stay silent, close or reset, and then reads
// with a 300 ms limit. The 300 ms is what bounds the silent case.
TEST_F(SocketIoTest, ReadReportsWhatThePeerDid) {
    struct Case {
        const char *legend;
        std::function<void(Fd &)> peer;
        int len;
        int code;
        const char *message;
    };
    const Case cases[] = {
        {"peer sends 5 bytes, a read of 64 takes them",
         [](Fd &s) { ASSERT_EQ(write(s.get(), "hello", 5), 5); }, 64, 5, ""},
        {"peer sends 5 bytes, a read of 1 takes one", [](Fd &s) { write(s.get(), "hello", 5); }, 1,
         1, ""},
        {"peer never answers", [](Fd &) {}, 16, COMM_ERR_TIMEOUT, ""},
        {"peer closes", [](Fd &s) { s.reset(); }, 16, COMM_ERR_DISCONNECTED,
         "has disconnect because return 0 !!!\r\n"},
        {"peer resets (linger 0)", [](Fd &s) { peers::reset_close(s); }, 16, COMM_ERR_CONN_RESET,
         "has disconnect errno=104 !!!\r\n"},
    };
    for (const Case &c : cases) {
        connect_pair();
        // The peer acts before the read starts, so the read sees data, end of stream or a reset
        // that is already there.
        c.peer(server_);
        char buf[64] = {};
        int rc = 0;
        const std::string out =
            capture_stdout([&] { rc = ReadSocket(client_.get(), buf, c.len, 300); });
        EXPECT_EQ(rc, c.code) << c.legend;
        // An empty message always matches, because find("") returns 0; those cases don't check the
        // output.
        EXPECT_NE(out.find(c.message), std::string::npos) << c.legend << "\n" << out;
        if (rc > 0) {
            // A read of 1 returns 1, so the buffer is compared with the one-byte prefix "h".
            EXPECT_EQ(std::string(buf, rc), std::string("hello", rc)) << c.legend;
        } else {
            // A failed read must leave the descriptor open; F_GETFD returning 0 or more proves it
            // is still valid.
            EXPECT_GE(fcntl(client_.get(), F_GETFD), 0) << "the read closed the socket";
        }
        // release() hands the descriptor from client_ to CloseSocket, so client_ won't close it a
        // second time.
        CloseSocket(client_.release());
        // Closing the server end lets the next case's connect_pair start from a new accepted
        // socket.
        server_.reset();
    }
}

TEST_F(SocketIoTest, WriteToAPeerThatIsGoneFailsWithoutEndingTheProcess) {
    struct Case {
        const char *legend;
        bool reset;
        int first_failure;  // once the peer's answer to the end of the connection has arrived
    };
    const Case cases[] = {
        {"peer closed: the write after its reset answer is a broken pipe", false,
         COMM_ERR_DISCONNECTED},
        {"peer reset: the next write reports the reset", true, COMM_ERR_CONN_RESET},
    };
    for (const Case &c : cases) {
        connect_pair();
        if (c.reset) {
            // reset_close ends the peer with a reset; the other branch closes it in an orderly
            // way.
            peers::reset_close(server_);
        } else {
            server_.reset();
            // The peer closed; our first write still goes out and the peer answers it with a
            // reset.
            EXPECT_EQ(WriteSocket(client_.get(), "x", 1, 1000), 1) << c.legend;
        }
        // The test goes on only once wait_error reports true for the client, so the answer
        // described in the Case comment has arrived.
        ASSERT_TRUE(peers::wait_error(client_.get())) << c.legend;
        int rc = 0;
        const std::string out =
            capture_stdout([&] { rc = WriteSocket(client_.get(), "data", 4, 1000); });
        // The first failing write differs by case: after a close it is a broken pipe
        // (COMM_ERR_DISCONNECTED), and after a reset it is COMM_ERR_CONN_RESET.
        EXPECT_EQ(rc, c.first_failure) << c.legend;
        EXPECT_NE(out.find("[WriteSocket]-"), std::string::npos) << c.legend;
        // The message names the client's descriptor number, which is built here from
        // client_.get().
        EXPECT_NE(out.find("current socket fd (" + std::to_string(client_.get()) +
                           ") has disconnect!!!\r\n"),
                  std::string::npos)
            << c.legend << "\n"
            << out;
        // From then on the connection is a broken pipe.
        capture_stdout([&] { rc = WriteSocket(client_.get(), "data", 4, 1000); });
        // In both cases the connection then stays broken, and any further write reports
        // COMM_ERR_DISCONNECTED.
        EXPECT_EQ(rc, COMM_ERR_DISCONNECTED) << c.legend;
        CloseSocket(client_.release());
    }
}

// Run in a child with SIGPIPE at its default, on a socket the library did not make: a write to
// a closed peer returns a code instead of ending the process.
[[noreturn]] void write_with_default_sigpipe() {
    // With the default action restored, a SIGPIPE would kill the child, and the exit-code check
    // would fail.
    signal(SIGPIPE, SIG_DFL);
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    // Closing sv[1] leaves sv[0] with no peer, so the write meets a broken pipe.
    close(sv[1]);
    const int rc = WriteSocket(sv[0], "x", 1, 100);
    // _exit skips the gtest and atexit cleanup in the child. Exit code 0 means the write returned
    // COMM_ERR_DISCONNECTED and the process survived.
    _exit(rc == COMM_ERR_DISCONNECTED ? 0 : 1);
}

TEST_F(SocketIoTest, WriteNeverRaisesSigpipe) {
    // The test is skipped, with the reason returned, when reexec_refused gives a non-null text.
    if (const char *why = testsupport::reexec_refused()) GTEST_SKIP() << why;
    // The threadsafe death-test style runs the child by re-executing the test binary, which is why
    // the skip check comes first.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The empty pattern places no condition on the child's stderr; only the exit code decides.
    EXPECT_EXIT(write_with_default_sigpipe(), ::testing::ExitedWithCode(0), "");
}

TEST_F(SocketIoTest, DatagramsCarryTheirSender) {
    // Port 0 lets the system pick a port, and local_port reads back which one it chose.
    Fd server(CreatUDPSocketServer(0, "127.0.0.1", 0, 0));
    ASSERT_GE(server.get(), 0);
    const int server_port = peers::local_port(server.get());
    // The client is connected to the server, so WriteSocket can send without naming an address.
    Fd client(ConnectUDPSocketServer(0, "127.0.0.1", server_port));
    ASSERT_GE(client.get(), 0);
    // The server must report this port as the sender, and its answers are sent back to it.
    const int client_port = peers::local_port(client.get());

    struct Case {
        const char *legend;
        size_t addr_len;  // 0: no address buffer
        bool want_port;
        const char *addr;
    };
    const Case cases[] = {
        {"room for the whole address", 16, true, "127.0.0.1"},
        {"4 bytes: three characters and the terminator", 4, true, "127"},
        {"no address buffer and no port", 0, false, ""},
    };
    for (const Case &c : cases) {
        // One datagram is sent per case, so each read takes exactly that datagram.
        ASSERT_EQ(WriteSocket(client.get(), "datagram", 8, 1000), 8) << c.legend;
        char addr[32];
        // Filling the buffer with 'X' makes a missing terminator or an untouched buffer show up in
        // EXPECT_STREQ.
        memset(addr, 'X', sizeof addr);
        int port = -1;
        char buf[32] = {};
        // In the last case both the address buffer and the port pointer are null, with a length of
        // 0.
        const int n = ReadSocketContainAddr(server.get(), c.addr_len ? addr : nullptr, c.addr_len,
                                            c.want_port ? &port : nullptr, buf, sizeof buf, 1000);
        EXPECT_EQ(n, 8) << c.legend;
        EXPECT_STREQ(buf, "datagram") << c.legend;
        if (c.addr_len != 0) {
            EXPECT_STREQ(addr, c.addr) << c.legend;
        }
        if (c.want_port) {
            EXPECT_EQ(port, client_port) << c.legend;
        }
    }

    // Answers go back by address text or by host name.
    for (int ip_type : {0, 1}) {
        const char *to = ip_type == 0 ? "127.0.0.1" : "localhost";
        // The answer goes to client_port, where the connected client socket receives it.
        EXPECT_EQ(WriteSocketContainAddr(server.get(), ip_type, to, client_port, "back", 4, 1000),
                  4)
            << to;
        char buf[8] = {};
        // buf is zeroed and has 8 bytes, so the 4 bytes read stay terminated for EXPECT_STREQ.
        EXPECT_EQ(ReadSocket(client.get(), buf, sizeof buf, 1000), 4) << to;
        EXPECT_STREQ(buf, "back");
    }

    // A datagram of no bytes reads as a lost connection.
    ASSERT_EQ(send(client.get(), "", 0, 0), 0);
    char buf[8];
    std::string out;
    out = capture_stdout([&] {
        EXPECT_EQ(ReadSocketContainAddr(server.get(), nullptr, 0, nullptr, buf, sizeof buf, 1000),
                  COMM_ERR_DISCONNECTED);
    });
    EXPECT_NE(out.find("has disconnect because return 0 !!!\r\n"), std::string::npos) << out;
}

// Descriptors of 1024 and more do not fit a select set; they are waited on all the same.
TEST_F(SocketIoTest, DescriptorsBeyondTheSelectRange) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    constexpr int kHigh = 1500;
    // The test is skipped when the hard limit doesn't allow descriptor number 1500 to exist.
    if (lim.rlim_max <= static_cast<rlim_t>(kHigh))
        GTEST_SKIP() << "the descriptor limit " << lim.rlim_max << " is below " << kHigh;
    const rlimit saved = lim;
    // Raising the soft limit to the hard limit is what lets dup2 create descriptor 1500.
    lim.rlim_cur = lim.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);

    connect_pair();
    // Descriptor 1500 now refers to the same socket as client_, and high owns that copy.
    ASSERT_EQ(dup2(client_.get(), kHigh), kHigh);
    Fd high(kHigh);
    char buf[8] = {};
    // Nothing has been sent yet, so the wait on a descriptor above 1024 has to time out after 50
    // ms, without failing.
    EXPECT_EQ(ReadSocket(kHigh, buf, sizeof buf, 50), COMM_ERR_TIMEOUT);
    EXPECT_EQ(WriteSocket(kHigh, "ab", 2, 1000), 2);
    // The two bytes written through the high descriptor reach the accepted end.
    EXPECT_EQ(read(server_.get(), buf, sizeof buf), 2);
    ASSERT_EQ(write(server_.get(), "cd", 2), 2);
    EXPECT_EQ(ReadSocket(kHigh, buf, sizeof buf, 1000), 2);
    // The high copy is closed before the old limit comes back, so it doesn't outlive the test.
    high.reset();
    setrlimit(RLIMIT_NOFILE, &saved);
}

// A signal ends the wait: -1540 with EINTR, and the connection stays usable.
TEST_F(SocketIoTest, ASignalEndsTheWait) {
    struct sigaction act {};
    // The handler does nothing; the signal only has to interrupt the reader's wait.
    act.sa_handler = [](int) {};  // no SA_RESTART
    struct sigaction old {};
    // The old action is kept so it can be put back at the end of the test.
    sigaction(SIGUSR1, &act, &old);
    connect_pair();
    std::atomic<pid_t> tid{0};
    // rc stays 0 until the reader stores its result; the loop below takes 0 to mean the reader is
    // still waiting.
    std::atomic<int> rc{0};
    std::string out = capture_stdout([&] {
        std::thread reader([&] {
            tid = gettid();
            char buf[4];
            // The 20-second limit is far longer than the test runs, so only the signal, or the
            // fallback byte, ends this read.
            rc = ReadSocket(client_.get(), buf, sizeof buf, 20000);
        });
        // Interrupt the reader once it sleeps in its wait.
        const bool waiting = testsupport::wait_until(
            [&] { return tid != 0 && peers::thread_state(tid) == 'S'; }, 5000);
        // The signal is sent again every 100 ms, because one that arrives just before the reader
        // enters its wait would not interrupt it.
        while (waiting && rc == 0) {
            pthread_kill(reader.native_handle(), SIGUSR1);
            testsupport::wait_until([&] { return rc != 0; }, 100);
        }
        // If the reader never seemed to sleep, one byte from the peer ends its read so that join
        // can't hang; the code check below then fails.
        if (!waiting) write(server_.get(), "x", 1);
        reader.join();
    });
    EXPECT_EQ(rc, COMM_ERR_SELECT);
    EXPECT_NE(out.find("because (errno=4): Interrupted system call \n"), std::string::npos) << out;
    // The interrupted read must leave the connection usable for a write.
    EXPECT_EQ(WriteSocket(client_.get(), "ok", 2, 1000), 2);
    sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
