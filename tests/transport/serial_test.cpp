// Serial ports through real pseudo-terminal pairs: the library opens the terminal side, the
// test plays the device on the other side.
#include <gtest/gtest.h>
#include <pty.h>
#include <syslog.h>
#include <termios.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/service_state.h"
#include "tests/transport/peers.h"
#include "transport/ppp_serial.h"

namespace {

using peers::Fd;
using testsupport::capture_stdout;

// A pseudo-terminal pair: `device` is the test's end, `path` names the terminal end.
struct Pty {
    // openpty returns the master in m and the slave in s, with its path in name. On failure path
    // stays empty and SerialTest::SetUp stops the test.
    Pty() {
        int m = -1, s = -1;
        char name[64] = {};
        if (openpty(&m, &s, name, nullptr, nullptr) == 0) {
            // The master is the device side the test writes to and reads from. The slave stays
            // open through terminal, so the test can read and change the settings open_tty works
            // on.
            device.reset(m);
            terminal.reset(s);
            path = name;
        }
    }
    Fd device;    // what the receiver would be
    Fd terminal;  // the test's own handle on the terminal end (shares its queues)
    std::string path;
};

// If tcgetattr fails, the struct stays zeroed, so a check on a descriptor that is no terminal
// fails instead of reading garbage.
termios settings(int fd) {
    termios t{};
    tcgetattr(fd, &t);
    return t;
}

// Waits until the terminal end has input queued.
bool input_queued(const Pty &p) {
    // Polls the test's own slave descriptor with no wait, over and over for up to 5 s. It shares
    // its input queue with the library's descriptor, so readiness here means the device's bytes
    // have arrived for open_tty's descriptor too.
    return testsupport::wait_until(
        [&] {
            pollfd q{p.terminal.get(), POLLIN, 0};
            return poll(&q, 1, 0) == 1;
        },
        5000);
}

// qemu-arm passes no serial speed above 460800 to a pseudo-terminal (the host's termios ioctl
// gets the speed dropped), so under emulation a row with such a speed is left out and said so.
bool speed_reaches_pty(int rate, const char *legend) {
    // Rows with rate 0, the default in SpeedChanges' cases, are always kept, as is every row when
    // not emulated. The note goes to standard output outside any capture, so it shows in the test
    // log.
    if (!testsupport::emulated() || rate <= 460800) return true;
    std::printf(
        "row left out under qemu-arm, which passes no speed above 460800 to a "
        "pseudo-terminal: %s\n",
        legend);
    return false;
}

// Reads until `want` bytes have arrived, 5 s pass with nothing readable, or read reports end or
// error. The result may be short, or longer than want when a 256-byte read overshoots; callers
// compare it whole.
std::string drain(int fd, size_t want) {
    std::string got;
    char buf[256];
    while (got.size() < want) {
        pollfd q{fd, POLLIN, 0};
        if (poll(&q, 1, 5000) != 1) break;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

class SerialTest : public ::testing::Test {
  protected:
    // Configures the logger once for the suite. The first message is written inside capture_stdout
    // so it does not mix into the test output.
    static void SetUpTestSuite() {
        RegPrintLogLevel(1, 7, 5, 5, 5, LOG_LOCAL0, nullptr);
        capture_stdout([] { LogMsg(3, "transport serial tests\n"); });
    }
    void SetUp() override { ASSERT_FALSE(pty_.path.empty()) << "no pseudo-terminal"; }
    // leaks_ is built after pty_, so the pseudo-terminal's two descriptors are in its baseline and
    // only descriptors a test opened and left open count.
    void TearDown() override { EXPECT_TRUE(leaks_.leaked().empty()) << "descriptor left open"; }

    Pty pty_;
    peers::FdLeakCheck leaks_;
};

// A pseudo-terminal keeps 8 data bits without parity whatever is asked, and the C library then
// reports the settings as not applied, so the rows here use what a pseudo-terminal accepts; the
// data size and parity settings are checked on what reaches the driver
// (DataSizeAndParityReachTheDriver).
TEST_F(SerialTest, OpenTtySetsRawMode) {
    // speed is the expected input and output speed constant; inpck, parodd, cstopb and nonblock
    // are the flags expected after open_tty.
    struct Case {
        const char *legend;
        int rate, databits, stopbits;
        char parity;
        int open_mode;
        speed_t speed;
        bool inpck, parodd, cstopb, nonblock;
    };
    // Every row expects PARODD still set, as cooked sets it below. Rows with 2 stop bits expect
    // CSTOPB, and the others expect it cleared although cooked set it. Modes 2 and 3 expect
    // O_NONBLOCK; modes 0 and 1 do not.
    const Case cases[] = {
        {"9600 8N1, mode 0 blocking; N leaves PARODD as it was", 9600, 8, 1, 'n', 0, B9600, false,
         true, false, false},
        {"576000 8S1, mode 1 blocking", 576000, 8, 1, 's', 1, B576000, false, true, false, false},
        {"300 8N1, mode 2 non-blocking", 300, 8, 1, 'n', 2, B300, false, true, false, true},
        {"115200 8S2: space parity, then 2 stop bits", 115200, 8, 2, 'S', 0, B115200, false, true,
         true, false},
        {"460800 8N2, upper-case N, mode 3", 460800, 8, 2, 'N', 3, B460800, false, true, true,
         true},
    };
    for (const Case &c : cases) {
        // 576000 is above 460800, so under qemu-arm that row is skipped.
        if (!speed_reaches_pty(c.rate, c.legend)) continue;
        // Start from settings that raw mode has to undo.
        termios cooked = settings(pty_.terminal.get());
        cooked.c_iflag |= ICRNL | IXON | IGNBRK;
        cooked.c_lflag |= ICANON | ECHO | ECHOE | ISIG;
        cooked.c_oflag |= OPOST;
        // open_tty must clear CRTSCTS and set CLOCAL and CREAD again, the opposite of what is done
        // here.
        cooked.c_cflag |= CRTSCTS | PARODD | CSTOPB;
        cooked.c_cflag &= ~(CLOCAL | CREAD);
        // Applied through the test's own descriptor; open_tty then opens the same terminal and
        // starts from these settings.
        tcsetattr(pty_.terminal.get(), TCSANOW, &cooked);

        int fd = -1;
        // open_tty prints its progress to standard output, which is captured to look for the
        // setting line.
        const std::string out = capture_stdout([&] {
            fd = open_tty(pty_.path.c_str(), c.rate, c.databits, c.stopbits, c.parity, c.open_mode);
        });
        // 0 to 2 are the standard streams, so a real descriptor here is 3 or more; the failure
        // codes are negative.
        ASSERT_GE(fd, 3) << c.legend;
        Fd port(fd);
        EXPECT_NE(out.find("setting serial port.\r\n"), std::string::npos) << c.legend;
        const termios t = settings(fd);
        EXPECT_EQ(cfgetispeed(&t), c.speed) << c.legend;
        EXPECT_EQ(cfgetospeed(&t), c.speed) << c.legend;
        // c_iflag must be INPCK alone or nothing at all, so ICRNL, IXON and IGNBRK from cooked
        // must all be gone.
        EXPECT_EQ(t.c_iflag, c.inpck ? static_cast<tcflag_t>(INPCK) : 0u) << c.legend;
        EXPECT_EQ((t.c_cflag & PARODD) != 0, c.parodd) << c.legend;
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.cstopb) << c.legend;
        EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD)) << c.legend;
        EXPECT_EQ(t.c_cflag & CRTSCTS, 0u) << c.legend;
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ISIG), 0u) << c.legend;
        EXPECT_EQ(t.c_oflag & OPOST, 0u) << c.legend;
        // VMIN 0 with VTIME 150 (tenths of a second) makes a read return as soon as any byte is
        // there, or with nothing after 15 s.
        EXPECT_EQ(t.c_cc[VTIME], 150) << c.legend;
        EXPECT_EQ(t.c_cc[VMIN], 0) << c.legend;
        EXPECT_EQ((fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, c.nonblock) << c.legend;
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << c.legend << ": not inherited by programs";
    }

    // Raw: control characters pass both ways untouched.
    const int fd = open_tty(pty_.path.c_str(), 115200, 8, 1, 'n', 0);
    ASSERT_GE(fd, 3);
    Fd port(fd);
    // Interrupt, carriage return, newline, erase and suspend characters, which a cooked terminal
    // would act on or translate, followed by 0xb5 and 0x62. The explicit length 7 keeps every
    // byte.
    const std::string bytes("\x03\r\n\x7f\x1a\xb5\x62", 7);
    // Device to port, then port to device; each direction must deliver the 7 bytes unchanged.
    ASSERT_EQ(write(pty_.device.get(), bytes.data(), bytes.size()), 7);
    EXPECT_EQ(drain(fd, bytes.size()), bytes);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), 7);
    EXPECT_EQ(drain(pty_.device.get(), bytes.size()), bytes);
}

// One flag field ("c_cflag", "c_iflag") of the last settings a program applied to a terminal,
// as strace decodes it ("B9600", "CS7", "PARENB", ...). Empty when strace could not trace.
std::set<std::string> applied_flags(const std::string &trace, const std::string &field) {
    const std::vector<unsigned char> raw = testsupport::read_file(trace);
    const std::string text(raw.begin(), raw.end());
    // Only the last TCSETS call in the trace counts, so earlier settings the probe applied are
    // ignored.
    const size_t call = text.rfind("TCSETS, {");
    if (call == std::string::npos) return {};
    const size_t from = text.find(field + "=", call);
    // If `from` is npos, searching from npos also gives npos, so the one check below covers both.
    const size_t to = text.find(',', from);
    if (from == std::string::npos || to == std::string::npos) return {};
    // For example, "c_cflag=B9600|CS7|PARENB, c_oflag=..." with field c_cflag gives value
    // "B9600|CS7|PARENB", which the loop splits into {B9600, CS7, PARENB}.
    const std::string value = text.substr(from + field.size() + 1, to - from - field.size() - 1);
    std::set<std::string> flags;
    size_t start = 0;
    for (size_t bar; (bar = value.find('|', start)) != std::string::npos; start = bar + 1) {
        flags.insert(value.substr(start, bar - start));
    }
    // The last piece is always added, so an empty value gives {""}, which
    // DataSizeAndParityReachTheDriver expects when no input flag is set.
    flags.insert(value.substr(start));
    return flags;
}

// The settings open_tty hands the terminal driver, seen with strace on a helper program (a
// pseudo-terminal keeps none of the data size and parity settings, so they cannot be read back).
TEST_F(SerialTest, DataSizeAndParityReachTheDriver) {
    testsupport::TempDir dir;
    struct Case {
        const char *legend;
        const char *args;  // rate, data bits, stop bits, parity
        std::set<std::string> set, clear;
        bool inpck;
    };
    // Each row lists flags the driver must receive and flags it must not. 7S1 gets no PARENB, and
    // only the rows with parity enabled expect INPCK.
    const Case cases[] = {
        {"7E2",
         "9600 7 2 E",
         {"B9600", "CS7", "PARENB", "CSTOPB", "CREAD", "CLOCAL"},
         {"PARODD", "CS8", "CRTSCTS"},
         true},
        {"8O1", "115200 8 1 o", {"B115200", "CS8", "PARENB", "PARODD"}, {"CSTOPB", "CS7"}, true},
        {"8N1", "4800 8 1 N", {"B4800", "CS8"}, {"PARENB", "CSTOPB"}, false},
        {"7S1", "57600 7 1 s", {"B57600", "CS7"}, {"PARENB", "CSTOPB"}, false},
    };
    for (const Case &c : cases) {
        const std::string trace = dir.file("trace");
        // -qq silences strace's own messages, -v prints the termios struct in full, -e trace=ioctl
        // keeps only ioctls, and -o writes the trace to the file. The probe's own output is
        // discarded.
        const std::string cmd = "strace -qq -v -e trace=ioctl -o " + trace + " " + OPEN_TTY_PROBE +
                                " " + pty_.path + " " + c.args + " >/dev/null 2>&1";
        // The exit status only appears in the skip message; the verdict comes from the trace.
        const int rc = system(cmd.c_str());
        const std::set<std::string> cflags = applied_flags(trace, "c_cflag");
        // No TCSETS in the trace means strace did not trace the probe. GTEST_SKIP ends the whole
        // test there, later rows included.
        if (cflags.empty())
            GTEST_SKIP() << "strace could not trace the probe (status " << rc << ")";
        for (const std::string &f : c.set) EXPECT_EQ(cflags.count(f), 1u) << c.legend << " " << f;
        for (const std::string &f : c.clear) {
            EXPECT_EQ(cflags.count(f), 0u) << c.legend << " " << f;
        }
        const std::set<std::string> iflags = applied_flags(trace, "c_iflag");
        // The input flags must be exactly INPCK, or the single empty entry that stands for no
        // flag.
        EXPECT_EQ(iflags, c.inpck ? std::set<std::string>{"INPCK"} : std::set<std::string>{""})
            << c.legend;
    }
}

TEST_F(SerialTest, OpenTtyFailuresCloseTheDevice) {
    const std::string dev = pty_.path;
    struct Case {
        const char *legend;
        std::string path;
        int rate, databits, stopbits;
        char parity;
        int code;
        std::string message;
    };
    // Codes: -1 the open failed, -2 the speed could not be set on a non-terminal, -3 the rate is
    // not in the table, -4 data size, -5 parity or stop bits. Parity A, Z and x lie below, inside
    // and above the span of accepted letters. 0 stop bits with the valid parity e shows stop bits
    // are checked on their own.
    const Case cases[] = {
        {"device that does not exist", "/dev/no-such-tty", 9600, 8, 1, 'n', -1,
         "open port:/dev/no-such-tty failed:No such file or directory\r\n"},
        {"not a terminal", "/dev/null", 9600, 8, 1, 'n', -2,
         "/dev/null set baudrate 9600 fail: Inappropriate ioctl for device\r\n"},
        {"rate 14400 not in the table", dev, 14400, 8, 1, 'n', -3,
         dev + " find no baudrate matched: 14400\r\n"},
        {"rate 0", dev, 0, 8, 1, 'n', -3, " find no baudrate matched: 0\r\n"},
        {"6 data bits", dev, 9600, 6, 1, 'n', -4, "Unsupported data size\r\n"},
        {"parity x, above s", dev, 9600, 8, 1, 'x', -5, "Unsupported parity\r\n"},
        {"parity Z, in range but unknown", dev, 9600, 8, 1, 'Z', -5, "Unsupported parity\r\n"},
        {"parity A, below E", dev, 9600, 8, 1, 'A', -5, "Unsupported parity\r\n"},
        {"3 stop bits", dev, 9600, 8, 3, 'n', -5, "Unsupported stop bits\r\n"},
        {"0 stop bits", dev, 9600, 8, 0, 'e', -5, "Unsupported stop bits\r\n"},
    };
    for (const Case &c : cases) {
        // A fresh baseline per row, so each failing open must close whatever it opened before
        // returning.
        const peers::FdLeakCheck leaks;
        int rc = 0;
        const std::string out = capture_stdout(
            [&] { rc = open_tty(c.path.c_str(), c.rate, c.databits, c.stopbits, c.parity, 0); });
        EXPECT_EQ(rc, c.code) << c.legend;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.legend << "\n" << out;
        EXPECT_TRUE(leaks.leaked().empty()) << c.legend;
    }
    int rc = 0;
    // A null path is refused like a failed open, with -1.
    capture_stdout([&] { rc = open_tty(nullptr, 9600, 8, 1, 'n', 0); });
    EXPECT_EQ(rc, -1) << "null path";
}

TEST_F(SerialTest, SpeedChanges) {
    const int fd = open_tty(pty_.path.c_str(), 9600, 8, 1, 'n', 0);
    ASSERT_GE(fd, 3);
    Fd port(fd);
    // /dev/null opens but is no terminal, so speed calls on it fail at the terminal ioctl.
    Fd not_tty(open("/dev/null", O_RDWR));
    struct Case {
        const char *legend;
        std::function<int()> call;
        int result;
        speed_t speed;  // B0: speed not checked
        std::string message;
        int rate = 0;  // the speed asked for where it matters under emulation
    };
    // Rows run in order on the same port, so each speed check sees what that row just set. Rows
    // with an empty message check no output, as find("") always matches. update_uart_baudrate maps
    // 0 and negative rates to 115200, and it returns a rate it does not accept, such as 576000, as
    // its result.
    const Case cases[] = {
        {"SetBaudrate 57600", [&] { return SetBaudrate(fd, 57600); }, 0, B57600,
         "Setting serial baud.\r\n"},
        {"SetBaudrate 576000", [&] { return SetBaudrate(fd, 576000); }, 0, B576000, "", 576000},
        {"SetBaudrate 14400 is not in the table", [&] { return SetBaudrate(fd, 14400); }, -3, B0,
         "find no baud rate matched: 14400\r\n"},
        {"SetBaudrate on a file that is no terminal",
         [&] { return SetBaudrate(not_tty.get(), 9600); }, -2, B0,
         "Set baud rate 9600 failed: Inappropriate ioctl for device\r\n"},
        {"update 0 means 115200", [&] { return update_uart_baudrate(fd, 0, termios{}); }, 0,
         B115200, ""},
        {"update -9600 means 115200", [&] { return update_uart_baudrate(fd, -9600, termios{}); }, 0,
         B115200, ""},
        {"update 460800", [&] { return update_uart_baudrate(fd, 460800, termios{}); }, 0, B460800,
         ""},
        {"update 576000 is outside its set",
         [&] { return update_uart_baudrate(fd, 576000, termios{}); }, 576000, B0,
         "val=576000: input baudrate error\r\n"},
        {"update on a file that is no terminal",
         [&] { return update_uart_baudrate(not_tty.get(), 9600, termios{}); }, -1, B0,
         "val=-1: tcgetattr error\r\n"},
    };
    for (const Case &c : cases) {
        if (!speed_reaches_pty(c.rate, c.legend)) continue;
        int rc = 0;
        const std::string out = capture_stdout([&] { rc = c.call(); });
        EXPECT_EQ(rc, c.result) << c.legend;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.legend << "\n" << out;
        // B0 rows failed and left the speed of the row before, so there is nothing of theirs to
        // check.
        if (c.speed != B0) {
            const termios t = settings(fd);
            EXPECT_EQ(cfgetospeed(&t), c.speed) << c.legend;
            EXPECT_EQ(cfgetispeed(&t), c.speed) << c.legend;
        }
    }
    // update_uart_baudrate keeps the rest of the port's settings, whatever the caller passed.
    termios junk{};
    // All bits set: applied, this would turn ICANON on and VTIME to 255. The checks below
    // therefore show the port's own settings were kept.
    memset(&junk, 0xff, sizeof junk);
    EXPECT_EQ(update_uart_baudrate(fd, 19200, junk), 0);
    const termios t = settings(fd);
    EXPECT_EQ(t.c_cc[VTIME], 150);
    EXPECT_EQ(t.c_lflag & ICANON, 0u);
}

TEST_F(SerialTest, TimedReadsAndWrites) {
    const int fd = open_tty(pty_.path.c_str(), 115200, 8, 1, 'n', 0);
    ASSERT_GE(fd, 3);
    Fd port(fd);
    const int nb = open_tty(pty_.path.c_str(), 115200, 8, 1, 'n', 2);
    ASSERT_GE(nb, 3);
    Fd nonblocking_port(nb);
    // Descriptor 1000 is checked to be closed, so calls on it fail with EBADF (errno 9).
    constexpr int kNotOpen = 1000;
    ASSERT_EQ(fcntl(kNotOpen, F_GETFD), -1);

    struct Case {
        const char *legend;
        const char *sent;  // what the device sends first
        int port;
        size_t len;
        unsigned timeout;
        int result;
        const char *got;
        const char *message;
    };
    // Results: 0 means the buffer was filled, 3 a time-out with nothing read, 1 an error or a
    // non-blocking read that ran short. The last row's message has a varying middle, marked %.
    const Case cases[] = {
        {"a full buffer waiting", "$GPGGA", fd, 6, 1000, 0, "$GPGGA", ""},
        {"nothing within the time-out", "", fd, 6, 50, 3, "", ""},
        {"time-out 0 and nothing waiting", "", fd, 6, 0, 3, "", ""},
        {"non-blocking port: input runs out before the buffer is full", "abc", nb, 6, 1000, 1,
         "abc", ""},
        {"descriptor not open", "", kNotOpen, 6, 50, 1, "",
         "[SerialTimeoutRead]-[%]: Read timeout from serial. errno = 9."},
    };
    for (const Case &c : cases) {
        // Both descriptors are on one terminal, so flushing through fd also empties what an
        // earlier row left for nb.
        tcflush(fd, TCIOFLUSH);
        const size_t sent = strlen(c.sent);
        if (sent != 0) {
            ASSERT_EQ(write(pty_.device.get(), c.sent, sent), static_cast<ssize_t>(sent));
            // The read starts only once the bytes are queued, so no row passes or fails by timing.
            ASSERT_TRUE(input_queued(pty_)) << c.legend;
        }
        // Zero-filled and longer than any len, so whatever is read forms a terminated string for
        // EXPECT_STREQ.
        unsigned char buf[16] = {};
        int rc = 0;
        const std::string out =
            capture_stdout([&] { rc = SerialTimeoutRead(c.port, buf, c.len, c.timeout); });
        EXPECT_EQ(rc, c.result) << c.legend;
        EXPECT_STREQ(reinterpret_cast<char *>(buf), c.got) << c.legend;
        const std::string want = c.message;
        // For a message with %, the output must start with the part before the mark and contain
        // the part after it; the text between is not checked.
        const size_t mark = want.find('%');
        if (mark == std::string::npos) {
            EXPECT_EQ(out, want) << c.legend;
        } else {
            EXPECT_EQ(out.rfind(want.substr(0, mark), 0), 0u) << c.legend << out;
            EXPECT_NE(out.find(want.substr(mark + 1)), std::string::npos) << c.legend << out;
        }
    }

    // A blocking read goes on until the buffer is full.
    ASSERT_EQ(write(pty_.device.get(), "abc", 3), 3);
    std::atomic<int> rc{-1};
    unsigned char buf[8] = {};
    // 6 bytes are wanted with 3 queued. Still running after 100 ms shows the read waits for the
    // rest, and "def" completes it well within 5 s.
    std::thread reader([&] { rc = SerialTimeoutRead(fd, buf, 6, 5000); });
    EXPECT_FALSE(testsupport::wait_until([&] { return rc != -1; }, 100)) << "stopped early";
    ASSERT_EQ(write(pty_.device.get(), "def", 3), 3);
    reader.join();
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(reinterpret_cast<char *>(buf), "abcdef");
}

TEST_F(SerialTest, TimedWrites) {
    const int fd = open_tty(pty_.path.c_str(), 115200, 8, 1, 'n', 0);
    ASSERT_GE(fd, 3);
    Fd port(fd);
    std::string out;
    out = capture_stdout([&] { EXPECT_EQ(SerialTimeoutWrite(fd, "hello", 5, 1000), 0); });
    EXPECT_EQ(out, "");
    // SerialTimeoutWrite returns 0 when the bytes were written, 1 when the write failed and 3 when
    // the wait ran out.
    EXPECT_EQ(SerialTimeoutWrite(fd, "world", 5, 0), 0) << "time-out 0: written without a wait";
    EXPECT_EQ(drain(pty_.device.get(), 10), "helloworld");

    // Descriptor 1000 is closed, so both calls return 1. Only the call with a 50 ms wait logs the
    // failed wait, with errno 9.
    out = capture_stdout([&] { EXPECT_EQ(SerialTimeoutWrite(1000, "x", 1, 50), 1); });
    EXPECT_EQ(out.rfind("[SerialTimeoutWrite]-[", 0), 0u) << out;
    EXPECT_NE(out.find("]: Write timeout to serial. errno = 9."), std::string::npos) << out;
    out = capture_stdout([&] { EXPECT_EQ(SerialTimeoutWrite(1000, "x", 1, 0), 1); });
    EXPECT_EQ(out, "") << "no wait, so the failed write itself is reported";

    // The device does not read: once the line's buffer is full, writes time out.
    const int full = open_tty(pty_.path.c_str(), 115200, 8, 1, 'n', 2);
    ASSERT_GE(full, 3);
    Fd filler(full);
    const std::string block(1024, 'z');
    bool blocked = false;
    for (int round = 0; round < 100 && !blocked; ++round) {
        // Writes 1 KiB blocks until the queue takes no more.
        while (write(full, block.data(), block.size()) > 0) {
        }
        // The line moves queued bytes on in the background: full only once no room comes back.
        pollfd q{full, POLLOUT, 0};
        blocked = poll(&q, 1, 200) == 0;
    }
    ASSERT_TRUE(blocked) << "the line never filled";
    // The blocking descriptor shares the full queue, so its 50 ms wait runs out and returns 3.
    EXPECT_EQ(SerialTimeoutWrite(fd, "x", 1, 50), 3);
}

// The GNSS receiver port, from the configuration the service stores.
class GnssPortTest : public SerialTest {
  protected:
    void configure(int baud, const std::string &path) {
        // Every GNSS call reads this shared service state. Zeroing it first leaves a terminating
        // zero after any path shorter than dev_name, while a path as long as dev_name fills it
        // with none, which the last refused row relies on.
        PPPUartAttri_t &uart = ppp::service::state().uart;
        memset(&uart, 0, sizeof uart);
        uart.baud = baud;
        memcpy(uart.dev_name, path.data(), std::min(path.size(), sizeof uart.dev_name));
    }
    void TearDown() override {
        // The port is closed and the configuration cleared before SerialTest::TearDown's leak
        // check, so the port's descriptor is gone by then and the next test starts unconfigured.
        CloseGNSSDev();
        configure(0, "");
        SerialTest::TearDown();
    }
};

TEST_F(GnssPortTest, RefusedConfigurations) {
    char buf[8];
    // Before any configuration: nothing is open, nothing blocks.
    EXPECT_EQ(ReadGNSSData(0, buf, sizeof buf, 5000), 0);
    // Flush and close on a port never opened must just return.
    FlushGNSSProt(0);
    CloseGNSSDev();

    struct Case {
        const char *legend;
        int baud;
        std::string path;
        std::string message;
    };
    // Every row must make InitGNSSDev return -1 with its tag; rate 0 is reported like a missing
    // file. After each refusal, reads return 0 at once, as with nothing open.
    const Case cases[] = {
        {"nothing configured yet", 0, "", "]: file '' is not exist.\r\n"},
        {"rate 0", 0, pty_.path, "]: file '" + pty_.path + "' is not exist.\r\n"},
        {"no such device", 9600, "/dev/ttyNONE", "]: file '/dev/ttyNONE' is not exist.\r\n"},
        {"not a terminal", 9600, "/dev/null", "]: Open the /dev/null failed!\r\n"},
        {"rate not supported", 14400, pty_.path, "]: Open the " + pty_.path + " failed!\r\n"},
        {"path of 16 characters, no room for its end", 9600, "/dev/0123456789a",
         "]: device path '/dev/0123456789a' is longer than 15"},
    };
    for (const Case &c : cases) {
        configure(c.baud, c.path);
        int rc = 0;
        const std::string out = capture_stdout([&] { rc = InitGNSSDev(); });
        EXPECT_EQ(rc, -1) << c.legend;
        EXPECT_NE(out.find("[InitGNSSDev]-["), std::string::npos) << c.legend << "\n" << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.legend << "\n" << out;
        EXPECT_EQ(ReadGNSSData(0, buf, sizeof buf, 5000), 0) << c.legend;
        FlushGNSSProt(0);
    }
}

TEST_F(GnssPortTest, OpenReadFlushClose) {
    configure(115200, pty_.path);
    const std::set<int> before = testsupport::open_fds();
    ASSERT_EQ(InitGNSSDev(), 0);
    // Opening adds exactly one descriptor, and a second InitGNSSDev must not add another.
    EXPECT_EQ(testsupport::open_fds().size(), before.size() + 1);
    ASSERT_EQ(InitGNSSDev(), 0) << "opened again";
    EXPECT_EQ(testsupport::open_fds().size(), before.size() + 1) << "the first descriptor leaked";
    // Read through the test's own handle on the terminal: 115200, 8 data bits, no parity, 1 stop
    // bit.
    const termios t = settings(pty_.terminal.get());
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));

    char buf[16] = {};
    // -1 is a time-out on an open port; 0, seen after CloseGNSSDev below, means no port is open.
    EXPECT_EQ(ReadGNSSData(0, buf, sizeof buf, 30), -1) << "time-out";
    ASSERT_EQ(write(pty_.device.get(), "\xb5\x62\x01\x07", 4), 4);
    EXPECT_EQ(ReadGNSSData(0, buf, sizeof buf, 5000), 4);
    EXPECT_EQ(memcmp(buf, "\xb5\x62\x01\x07", 4), 0);

    // "stale" is queued and then flushed, so the 30 ms read that follows finds nothing.
    ASSERT_EQ(write(pty_.device.get(), "stale", 5), 5);
    ASSERT_TRUE(input_queued(pty_));
    FlushGNSSProt(0);
    EXPECT_EQ(ReadGNSSData(0, buf, sizeof buf, 30), -1) << "flushed input was read";

    CloseGNSSDev();
    // After the close the process has exactly the descriptors it had before opening.
    EXPECT_EQ(testsupport::open_fds(), before);
    EXPECT_EQ(ReadGNSSData(0, buf, sizeof buf, 5000), 0);
    FlushGNSSProt(0);
    // A second close on an already closed port must do nothing.
    CloseGNSSDev();
    ASSERT_EQ(InitGNSSDev(), 0) << "opened again after a close";
}

// Reads, flushes, closes and reopens from several threads: the lock keeps them apart and stays
// usable across closes (run under the sanitizers).
TEST_F(GnssPortTest, ReadersMeetFlushAndClose) {
    configure(9600, pty_.path);
    ASSERT_EQ(InitGNSSDev(), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        char buf[32];
        while (!stop) {
            // A 5 ms time-out keeps the loop turning, so it meets the closes and reopens often. A
            // 0 from a closed port is not counted.
            const int n = ReadGNSSData(0, buf, sizeof buf, 5);
            if (n > 0 || n == -1) ++reads;
        }
    });
    std::thread flusher([&] {
        while (!stop) FlushGNSSProt(0);
    });
    // The writes keep data arriving while the port is closed and reopened 50 times under the
    // reader and flusher.
    for (int i = 0; i < 50; ++i) {
        write(pty_.device.get(), "$GNRMC", 6);
        CloseGNSSDev();
        EXPECT_EQ(InitGNSSDev(), 0);
    }
    // At least one read must have reached an open port before the threads are stopped and joined.
    ASSERT_TRUE(testsupport::wait_until([&] { return reads > 0; }, 5000));
    stop = true;
    reader.join();
    flusher.join();
}

}  // namespace
