// Timed descriptor primitives on real pipes and loopback sockets.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <syslog.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/transport/peers.h"
#include "transport/ppp_timed_io.h"

namespace {

using peers::Fd;
using testsupport::capture_stdout;

// SetUp asserts before every test that this descriptor is closed, so calls on it fail with EBADF.
constexpr int kNotOpen = 1000;  // a descriptor number no helper of the test opens

// If pipe() fails, both ends stay empty Fd objects.
struct Pipe {
    Pipe() {
        int p[2];
        if (pipe(p) == 0) {
            rd.reset(p[0]);
            wr.reset(p[1]);
        }
    }
    Fd rd, wr;
};

// Puts the write end into non-blocking mode so the loop stops at the first failed write once the
// pipe is full, instead of blocking. Then it restores blocking mode.
void fill(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const std::vector<char> block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    // Blocking mode is restored, so the timed calls see the pipe as it was, only full.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
}

// Gives true when O_NONBLOCK is clear; connectTimeout must always leave the socket in that state.
bool blocking(int fd) {
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0;
}

class TimedIoTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        RegPrintLogLevel(1, 5, 5, 5, 5, LOG_LOCAL0, nullptr);
        capture_stdout([] { LogMsg(3, "transport timed i/o tests\n"); });
    }
    // Runs before every test, so a stray open descriptor 1000 stops the test instead of turning
    // the "not open" cases into false passes.
    void SetUp() override { ASSERT_EQ(fcntl(kNotOpen, F_GETFD), -1); }
    void TearDown() override { EXPECT_TRUE(leaks_.leaked().empty()) << "descriptor left open"; }

  private:
    peers::FdLeakCheck leaks_;
};

TEST_F(TimedIoTest, WaitsReportReadinessAndTimeOuts) {
    struct Case {
        const char *legend;
        std::function<void(Pipe &)> prepare;
        std::function<int(Pipe &)> call;
        int result;
        int error;  // errno when result is -1
    };
    // The two functions treat a zero time-out differently. readTimeout still looks once and gives
    // ETIMEDOUT when nothing is there. writeTimeout returns 0 without looking, even for a full
    // pipe or a closed descriptor.
    const Case cases[] = {
        {"read: pending input is ready at once", [](Pipe &p) { write(p.wr.get(), "x", 1); },
         [](Pipe &p) { return readTimeout(p.rd.get(), 5000); }, 0, 0},
        {"read: no input for the whole time-out", [](Pipe &) {},
         [](Pipe &p) { return readTimeout(p.rd.get(), 50); }, -1, ETIMEDOUT},
        {"read: time-out 0 looks once and sets ETIMEDOUT over a stale errno",
         [](Pipe &) { errno = EAGAIN; }, [](Pipe &p) { return readTimeout(p.rd.get(), 0); }, -1,
         ETIMEDOUT},
        {"read: time-out 0 with input pending", [](Pipe &p) { write(p.wr.get(), "x", 1); },
         [](Pipe &p) { return readTimeout(p.rd.get(), 0); }, 0, 0},
        {"read: a closed writer counts as ready", [](Pipe &p) { p.wr.reset(); },
         [](Pipe &p) { return readTimeout(p.rd.get(), 5000); }, 0, 0},
        {"read: descriptor not open", [](Pipe &) {},
         [](Pipe &) { return readTimeout(kNotOpen, 50); }, -1, EBADF},
        {"read: negative descriptor", [](Pipe &) {}, [](Pipe &) { return readTimeout(-3, 50); }, -1,
         EBADF},
        {"write: room in the pipe", [](Pipe &) {},
         [](Pipe &p) { return writeTimeout(p.wr.get(), 5000); }, 0, 0},
        {"write: full pipe for the whole time-out", [](Pipe &p) { fill(p.wr.get()); },
         [](Pipe &p) { return writeTimeout(p.wr.get(), 50); }, -1, ETIMEDOUT},
        {"write: time-out 0 does not look, even at a full pipe", [](Pipe &p) { fill(p.wr.get()); },
         [](Pipe &p) { return writeTimeout(p.wr.get(), 0); }, 0, 0},
        {"write: time-out 0 does not look, even at a closed descriptor", [](Pipe &) {},
         [](Pipe &) { return writeTimeout(kNotOpen, 0); }, 0, 0},
        {"write: descriptor not open", [](Pipe &) {},
         [](Pipe &) { return writeTimeout(kNotOpen, 50); }, -1, EBADF},
    };
    for (const Case &c : cases) {
        // Each case gets its own pipe, so a filled or closed pipe doesn't carry over to the next
        // case.
        Pipe p;
        c.prepare(p);
        const int rc = c.call(p);
        // errno is saved right after the call, before the EXPECT macros can change it.
        const int err = errno;
        EXPECT_EQ(rc, c.result) << c.legend;
        // errno is checked only for the cases that expect -1.
        if (c.result == -1) {
            EXPECT_EQ(err, c.error) << c.legend;
        }
    }
}

TEST_F(TimedIoTest, TimeoutReadMapsItsOutcomes) {
    // A directory descriptor counts as readable for the wait, but read() on it fails, which gives
    // the -3 case.
    Fd dir(open("/", O_RDONLY | O_DIRECTORY));
    struct Case {
        const char *legend;
        std::function<void(Pipe &)> prepare;
        std::function<int(Pipe &, char *)> call;
        int result;
        const char *message;
    };
    // timeoutRead sorts outcomes into five results: the byte count, -1 when the time-out passes, 0
    // at end of input, -2 when the wait fails (which also prints the errno), and -3 when the read
    // fails.
    const Case cases[] = {
        {"input waiting: its count", [](Pipe &p) { write(p.wr.get(), "abcd", 4); },
         [](Pipe &p, char *b) { return timeoutRead(p.rd.get(), b, 16, 1000); }, 4, ""},
        {"nothing within the time-out: -1, no message", [](Pipe &) {},
         [](Pipe &p, char *b) { return timeoutRead(p.rd.get(), b, 16, 30); }, -1, ""},
        {"time-out 0 and nothing waiting: -1", [](Pipe &) {},
         [](Pipe &p, char *b) { return timeoutRead(p.rd.get(), b, 16, 0); }, -1, ""},
        {"writer closed: 0", [](Pipe &p) { p.wr.reset(); },
         [](Pipe &p, char *b) { return timeoutRead(p.rd.get(), b, 16, 1000); }, 0, ""},
        {"the wait failed: -2 and its message", [](Pipe &) {},
         [](Pipe &, char *b) { return timeoutRead(kNotOpen, b, 16, 30); }, -2,
         "]: Read timeout from serial. errno = 9."},
        {"the read failed: -3", [](Pipe &) {},
         [&](Pipe &, char *b) { return timeoutRead(dir.get(), b, 16, 30); }, -3, ""},
    };
    for (const Case &c : cases) {
        Pipe p;
        c.prepare(p);
        char buf[16] = {};
        int rc = 0;
        const std::string out = capture_stdout([&] { rc = c.call(p, buf); });
        EXPECT_EQ(rc, c.result) << c.legend;
        // An empty expected message means the call must print nothing.
        if (*c.message == '\0') {
            EXPECT_EQ(out, "") << c.legend;
        } else {
            // Failure messages start with the function name in brackets, followed by a bracketed
            // field and then the text.
            EXPECT_NE(out.find("[timeoutRead]-["), std::string::npos) << c.legend << out;
            EXPECT_NE(out.find(c.message), std::string::npos) << c.legend << out;
        }
    }
}

// A signal during a wait does not end it: the wait goes on and sees the input that comes later.
TEST_F(TimedIoTest, WaitsResumeAfterASignal) {
    struct sigaction act {};
    act.sa_handler = [](int) {};  // no SA_RESTART: the wait itself sees EINTR
    struct sigaction old {};
    sigaction(SIGUSR1, &act, &old);
    Pipe p;
    std::atomic<pid_t> tid{0};
    // rc starts at 1, which differs from every result readTimeout gives in these tests, so 1 means
    // the wait is still going on.
    std::atomic<int> rc{1};
    std::thread waiter([&] {
        tid = gettid();
        // The 60-second limit means only the later byte, not the time-out, should end the wait.
        rc = readTimeout(p.rd.get(), 60000);
    });
    bool interrupted = true;
    // Up to three signals are sent, each one only after wait_until has seen the waiter asleep
    // again.
    for (int i = 0; i < 3 && interrupted; ++i) {
        // Interrupt the waiter each time it sleeps in its wait again.
        interrupted = testsupport::wait_until(
            [&] { return rc != 1 || (tid != 0 && peers::thread_state(tid) == 'S'); }, 5000);
        // If the wait has already ended, no more signals are sent, and the check below fails.
        if (rc != 1) break;
        pthread_kill(waiter.native_handle(), SIGUSR1);
        // The short 50 ms pause gives the signal time to end the wait, if it were going to.
        testsupport::wait_until([&] { return rc != 1; }, 50);
    }
    EXPECT_TRUE(interrupted) << "the waiter never slept";
    EXPECT_EQ(rc, 1) << "the signal ended the wait";
    // This byte is what should end the resumed wait, with result 0.
    write(p.wr.get(), "x", 1);
    waiter.join();
    EXPECT_EQ(rc, 0);
    sigaction(SIGUSR1, &old, nullptr);
}

TEST_F(TimedIoTest, ReadnAndWritenMoveWholeCounts) {
    {
        Pipe p;
        // Closing the writer after 60 bytes makes readn hit end of input and return the short
        // count, 60 of 100.
        ASSERT_EQ(write(p.wr.get(), std::string(60, 'r').data(), 60), 60);
        p.wr.reset();
        char buf[100];
        EXPECT_EQ(readn(p.rd.get(), buf, 100), 60) << "input ended after 60 of 100 bytes";
    }
    {
        // More than a pipe holds, so both sides loop over partial transfers.
        constexpr size_t kSize = 300 * 1024;
        Pipe p;
        std::vector<char> out(kSize), in(kSize);
        // i * 7 truncated to char gives a varying pattern, so a lost or reordered block shows up
        // when in and out are compared.
        for (size_t i = 0; i < kSize; ++i) out[i] = static_cast<char>(i * 7);
        std::atomic<int> read_rc{0};
        // The reader drains the pipe at the same time; without it, writen would block for good
        // once the pipe is full.
        std::thread reader([&] { read_rc = readn(p.rd.get(), in.data(), kSize); });
        EXPECT_EQ(writen(p.wr.get(), out.data(), kSize), static_cast<int>(kSize));
        reader.join();
        EXPECT_EQ(read_rc, static_cast<int>(kSize));
        EXPECT_EQ(in, out);
    }
    char buf[4];
    EXPECT_EQ(readn(kNotOpen, buf, sizeof buf), -1);
    EXPECT_EQ(writen(kNotOpen, "abcd", 4), -1);
    // A count of 0 gives 0 even on a descriptor that is not open.
    EXPECT_EQ(readn(kNotOpen, buf, 0), 0) << "nothing to move";
}

// Run in a child with SIGPIPE at its default: writen to a socket whose peer has gone fails
// with -1 instead of ending the process.
[[noreturn]] void writen_with_default_sigpipe() {
    signal(SIGPIPE, SIG_DFL);
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    // sv[0] is left with no peer, so writing to it meets EPIPE.
    close(sv[1]);
    const int rc = writen(sv[0], "abc", 3);
    // The child passes only if writen returned -1 and errno is EPIPE, which also shows that no
    // signal ended it.
    _exit(rc == -1 && errno == EPIPE ? 0 : 1);
}

TEST_F(TimedIoTest, WritenToAClosedSocketPeerDoesNotEndTheProcess) {
    if (const char *why = testsupport::reexec_refused()) GTEST_SKIP() << why;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs by re-executing the binary (threadsafe style), so the skip check above comes
    // first.
    EXPECT_EXIT(writen_with_default_sigpipe(), ::testing::ExitedWithCode(0), "");
}

TEST_F(TimedIoTest, AcceptWithAndWithoutAWait) {
    const peers::TcpListener listener;
    struct sockaddr_in peer {};
    // errno is cleared so that ETIMEDOUT can only come from this call.
    errno = 0;
    std::string out =
        capture_stdout([&] { EXPECT_EQ(acceptTimeout(listener.fd(), &peer, 1), -1); });
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(out, "") << "a time-out is not logged";

    struct Case {
        const char *legend;
        unsigned wait_seconds;
        bool with_addr;
    };
    const Case cases[] = {
        {"client waiting, wait 1 s, address reported", 1, true},
        {"client waiting, no wait, no address", 0, false},
    };
    for (const Case &c : cases) {
        Fd client(socket(AF_INET, SOCK_STREAM, 0));
        const sockaddr_in to = peers::loopback(listener.port());
        // The loopback connect completes through the listen queue before any accept, so the
        // connection is already pending for acceptTimeout.
        ASSERT_EQ(connect(client.get(), reinterpret_cast<const sockaddr *>(&to), sizeof to), 0);
        // peer is cleared so the address checked below must have been filled in by the call.
        peer = {};
        Fd accepted(acceptTimeout(listener.fd(), c.with_addr ? &peer : nullptr, c.wait_seconds));
        EXPECT_GE(accepted.get(), 0) << c.legend;
        // The accepted descriptor must have close-on-exec set.
        EXPECT_NE(fcntl(accepted.get(), F_GETFD) & FD_CLOEXEC, 0) << c.legend << ": close-on-exec";
        if (c.with_addr) {
            // The reported address is loopback, and the port is the client's own local port, both
            // converted from network byte order.
            EXPECT_EQ(ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK) << c.legend;
            EXPECT_EQ(ntohs(peer.sin_port), peers::local_port(client.get())) << c.legend;
        }
    }

    // accept on a socket that does not listen fails at once, with its message.
    Fd idle(socket(AF_INET, SOCK_STREAM, 0));
    // The socket never listened, so accept fails at once with errno 22 even with no wait, and the
    // failure is logged.
    out = capture_stdout([&] { EXPECT_EQ(acceptTimeout(idle.get(), nullptr, 0), -1); });
    EXPECT_NE(out.find("[acceptTimeout]-["), std::string::npos) << out;
    EXPECT_NE(out.find("]: Accept error!. errno = 22."), std::string::npos) << out;
}

TEST_F(TimedIoTest, ConnectLeavesTheSocketBlocking) {
    const peers::TcpListener listener;
    // Its queue is full, so a connect to it gets no answer; that is what gives the ETIMEDOUT case.
    const peers::SilentListener silent;
    ASSERT_TRUE(silent.full()) << "the listener's queue never filled";
    // Nothing listens on this port, so connects to it are refused.
    const int refused = peers::closed_port();
    struct Case {
        const char *legend;
        int port;
        unsigned wait_seconds;
        int result;
        int error;
    };
    const Case cases[] = {
        {"listener, wait 1 s", listener.port(), 1, 0, 0},
        {"listener, no wait: plain blocking connect", listener.port(), 0, 0, 0},
        {"closed port, wait 1 s", refused, 1, -1, ECONNREFUSED},
        {"closed port, no wait", refused, 0, -1, ECONNREFUSED},
        {"listener that never answers, wait 1 s", silent.port(), 1, -1, ETIMEDOUT},
    };
    for (const Case &c : cases) {
        // Each case gets a fresh socket, so no case starts from the state another case's connect
        // left behind.
        Fd s(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in to = peers::loopback(c.port);
        errno = 0;
        const int rc = connectTimeout(s.get(), &to, c.wait_seconds);
        // errno is saved before the EXPECT macros run.
        const int err = errno;
        EXPECT_EQ(rc, c.result) << c.legend;
        if (c.result == -1) {
            EXPECT_EQ(err, c.error) << c.legend;
        }
        // Every outcome, including the timed ones that fail, must leave the socket in blocking
        // mode.
        EXPECT_TRUE(blocking(s.get())) << c.legend;
    }
}

}  // namespace
