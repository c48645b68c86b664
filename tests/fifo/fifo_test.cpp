// The named-pipe channels on real FIFOs in a private directory, with real peers on the other
// end: creation over whatever occupies a path, the read and write paths as peers come and go,
// the throttled open-failure notices and the time-outs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "fifo/ppp_fifo.h"
#include "record/ppp_log.h"
#include "tests/support/test_support.h"
#include "transport/comm_errors.h"

namespace {

using testsupport::capture_stdout;
using testsupport::open_fds;
using testsupport::TempDir;

// Exercises the named-pipe channel functions against real FIFOs made in a fresh temporary
// directory per test, with the tests themselves playing the peer on the other end through plain
// open, read and write. SetUp sends every log level to the console so that capture_stdout can read
// the channel's notices, which are matched verbatim, spelling included. It also records the open
// descriptors, and TearDown compares against that set, so each test must close every descriptor it
// or the channel opened. The helper below counts overlapping matches too, because each search
// resumes one character after the previous hit.
size_t occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// One read of at most 1024 bytes; an empty string stands for end of file and for any error alike,
// including EAGAIN on a non-blocking reader with nothing waiting.
std::string read_some(int fd) {
    char buf[1024];
    const ssize_t n = read(fd, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The fixture's temporary directory is new for each test, so the default "pipe" path never carries
// a FIFO over from an earlier test.
class Fifo : public ::testing::Test {
  protected:
    void SetUp() override {
        // Every message on the console, so that the tests can read them.
        RegPrintLogLevel(1, 7, 7, 7, 7, LOG_LOCAL0, nullptr);
        capture_stdout([] { LogMsg(7, "test starts\r\n"); });  // the system log keeps a socket
        // The baseline is taken only after the first message has been logged, so the system log's
        // socket is already in it and TearDown does not count it as a leak.
        fds_before_ = open_fds();
    }
    void TearDown() override {
        RegPrintLogLevel(0, 5, 5, 5, 5, LOG_LOCAL0, nullptr);
        // A descriptor returned by a channel call and not closed by the test fails this check too,
        // which is why tests close the fd even on paths where they only look at the return code.
        EXPECT_EQ(open_fds(), fds_before_) << "a descriptor was left open";
    }
    std::string path(const std::string &name = "pipe") const { return dir_.file(name); }

    TempDir dir_;
    std::set<int> fds_before_;
};

// PPPGetFileType reports what sits at the path itself: a symlink is reported as a link even when
// it points at a FIFO, and a missing path gives PPP_FILE_UNKNOWN plus an lstat notice.
TEST_F(Fifo, FileTypesAreThoseOfThePathItself) {
    struct Case {
        const char *legend;
        std::function<std::string(const std::string &)> make;  // returns the path to examine
        int expected;
    };
    const Case cases[] = {
        {"regular file",
         [](const std::string &p) {
             testsupport::write_file(p, "x");
             return p;
         },
         PPP_FILE_REGULAR},
        {"directory",
         [](const std::string &p) {
             mkdir(p.c_str(), 0700);
             return p;
         },
         PPP_FILE_DIRECTORY},
        {"character device", [](const std::string &) { return std::string("/dev/null"); },
         PPP_FILE_CHAR_DEVICE},
        {"FIFO",
         [](const std::string &p) {
             mkfifo(p.c_str(), 0600);
             return p;
         },
         PPP_FILE_FIFO},
        {"link to a FIFO is a link: never followed",
         [this](const std::string &p) {
             mkfifo(path("target").c_str(), 0600);
             symlink(path("target").c_str(), p.c_str());
             return p;
         },
         PPP_FILE_SYMLINK},
        {"socket",
         [](const std::string &p) {
             const int s = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un a{};
             a.sun_family = AF_UNIX;
             snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
             bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
             close(s);
             return p;
         },
         PPP_FILE_SOCKET},
        {"missing path cannot be examined", [](const std::string &p) { return p; },
         PPP_FILE_UNKNOWN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        // Each case gets its own path from its index, so the FIFO case, the fourth, examines "t-3"
        // and never sees what an earlier case left behind.
        const std::string p = path(std::string("t-") + std::to_string(&c - cases));
        EXPECT_EQ(PPPGetFileType(c.make(p).c_str()), c.expected);
    }
    // A block device where the machine lets us make one.
    const std::string blk = path("blk");
    // Making a block device usually needs privilege; when mknod fails the check is skipped rather
    // than failed.
    if (mknod(blk.c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0) {
        EXPECT_EQ(PPPGetFileType(blk.c_str()), PPP_FILE_BLOCK_DEVICE);
    }
    // Errno 2 is ENOENT, so the notice carries the errno number, the failing call and its message
    // text.
    const std::string out = capture_stdout([&] { PPPGetFileType(path("none").c_str()); });
    EXPECT_NE(out.find("lstat [errno=2] failed : No such file or directory."), std::string::npos)
        << out;
}

// PPPInitFifoDev deletes anything that is not a FIFO, including whole directory trees and links,
// and makes a FIFO in its place; the outside file proves that removal never follows a link to its
// target.
TEST_F(Fifo, WhateverOccupiesThePathIsReplacedByAFifo) {
    const std::string outside = path("precious");
    struct Case {
        const char *legend;
        std::function<void(const std::string &)> occupy;
        bool replaced;  // a "not a fifo type" notice is expected
    };
    const Case cases[] = {
        {"regular file", [](const std::string &p) { testsupport::write_file(p, "old"); }, true},
        {"empty directory", [](const std::string &p) { mkdir(p.c_str(), 0700); }, true},
        {"directory with content, including a link out of it",
         [&](const std::string &p) {
             mkdir(p.c_str(), 0700);
             mkdir((p + "/sub").c_str(), 0700);
             testsupport::write_file(p + "/sub/f", "x");
             symlink(outside.c_str(), (p + "/sub/link").c_str());
         },
         true},
        {"link to a file outside",
         [&](const std::string &p) { symlink(outside.c_str(), p.c_str()); }, true},
        {"dangling link", [&](const std::string &p) { symlink("/nonexistent/x", p.c_str()); },
         true},
        {"nothing", [](const std::string &) {}, false},
        {"a FIFO already: kept", [](const std::string &p) { mkfifo(p.c_str(), 0600); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        // The outside file is rewritten before every case, so damage from one case shows up in
        // that case and not in a later one.
        testsupport::write_file(outside, "keep me");
        const std::string p = path(std::string("occupied-") + std::to_string(&c - cases));
        c.occupy(p);
        int fd = -1;
        const std::string out =
            capture_stdout([&] { fd = PPPInitFifoDev(p.c_str(), O_RDONLY | O_NONBLOCK); });
        // The check is fd > 0, not >= 0: the channel treats 0 as not open, as the last test shows.
        EXPECT_GT(fd, 0);
        if (fd > 0) close(fd);
        EXPECT_EQ(PPPGetFileType(p.c_str()), PPP_FILE_FIFO);
        // The replacement notice appears only when something other than a FIFO held the path; an
        // empty path and an existing FIFO both go straight to the open.
        EXPECT_EQ(out.find("so del it and creat it again") != std::string::npos, c.replaced) << out;
        EXPECT_NE(out.find("open fifo [" + p + "] is sucessed."), std::string::npos) << out;
        const auto kept = testsupport::read_file(outside);
        EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep me");
    }
}

TEST_F(Fifo, ReadWriteAccessIsRefusedAfterTheFifoIsMade) {
    int rc = 0;
    // The FIFO is still created even though the O_RDWR open is refused, as the file-type check
    // after the call shows.
    const std::string out = capture_stdout([&] { rc = PPPInitFifoDev(path().c_str(), O_RDWR); });
    EXPECT_EQ(rc, PPP_FIFO_ERR_RDWR);
    EXPECT_EQ(PPPGetFileType(path().c_str()), PPP_FILE_FIFO);
    EXPECT_NE(out.find("curr fifo is not support O_RDWR."), std::string::npos) << out;
}

TEST_F(Fifo, OpenFailuresAreReportedOncePerSixHundred) {
    // A pipe in a directory that does not exist can never be opened.
    const std::string nowhere = path("missing-dir/pipe");
    char buf[16];
    struct Case {
        const char *legend;
        std::function<int(int *)> call;
        const char *notice;
    };
    const Case cases[] = {
        {"read side",
         [&](int *fd) { return PPPReadDataFromFifo(fd, nowhere.c_str(), buf, sizeof buf); },
         "Cread  O_RRONLY  fifo ["},
        {"write side", [&](int *fd) { return PPPWriteDataToFifo(fd, nowhere.c_str(), "x", 1); },
         "Connect  fifo ["},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        int fd = -1;
        int failures = 0;
        // Whatever the counter held before, 1200 failures hold exactly two notices.
        const std::string out = capture_stdout([&] {
            // The fd stays negative after every failure, so each of the 1200 calls retries the
            // open instead of reusing a stale descriptor.
            for (int i = 0; i < 1200; ++i) failures += c.call(&fd) == -1 ? 1 : 0;
        });
        EXPECT_EQ(failures, 1200);
        EXPECT_LT(fd, 0);
        EXPECT_EQ(occurrences(out, std::string(c.notice) + nowhere + "] FAIL."), 2u);
    }
}

TEST_F(Fifo, ReaderFollowsAWriterThatClosesAndReopens) {
    int fd = -1;
    char buf[64];
    std::string out = capture_stdout([&] {
        // With no writer, a non-blocking read returns 0 and the descriptor stays open rather than
        // being counted as a failure.
        EXPECT_EQ(PPPReadDataFromFifo(&fd, path().c_str(), buf, sizeof buf), 0) << "no writer yet";
    });
    ASSERT_GT(fd, 0);
    EXPECT_NE(out.find("Cread  O_RRONLY  fifo [" + path() + "] OK."), std::string::npos) << out;
    const int opened = fd;

    for (const char *block : {"first block", "second block"}) {
        // A non-blocking open for writing succeeds only while a reader holds the FIFO open; here
        // that reader is the channel's fd.
        const int w = open(path().c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(w, 0);
        ASSERT_EQ(write(w, block, strlen(block)), static_cast<ssize_t>(strlen(block)));
        EXPECT_EQ(PPPReadDataFromFifo(&fd, path().c_str(), buf, sizeof buf),
                  static_cast<int>(strlen(block)));
        EXPECT_EQ(std::string(buf, strlen(block)), block);
        close(w);
        // After the writer closes, the read sees end of file, returns 0 and keeps the same
        // descriptor, which the next round's writer then reaches.
        EXPECT_EQ(PPPReadDataFromFifo(&fd, path().c_str(), buf, sizeof buf), 0)
            << "a writer that left is not a failure";
        EXPECT_EQ(fd, opened);
    }
    close(fd);
}

TEST_F(Fifo, RemovedOrReplacedInputPipeIsMadeAgain) {
    struct Case {
        const char *legend;
        std::function<void(const std::string &)> disturb;
    };
    const Case cases[] = {
        {"deleted", [](const std::string &p) { unlink(p.c_str()); }},
        {"replaced by a regular file",
         [](const std::string &p) {
             unlink(p.c_str());
             testsupport::write_file(p, "junk");
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        int fd = -1;
        char buf[64];
        ASSERT_EQ(PPPReadDataFromFifo(&fd, path().c_str(), buf, sizeof buf), 0);
        ASSERT_GT(fd, 0);
        c.disturb(path());
        // The first read after the disturbance only notices that the path is no longer its FIFO,
        // closes the descriptor and returns 0; the FIFO is made again on the following call.
        EXPECT_EQ(PPPReadDataFromFifo(&fd, path().c_str(), buf, sizeof buf), 0);
        EXPECT_EQ(fd, -1) << "the lost pipe is closed";
        EXPECT_EQ(PPPReadDataFromFifo(&fd, path().c_str(), buf, sizeof buf), 0);
        ASSERT_GT(fd, 0);
        EXPECT_EQ(PPPGetFileType(path().c_str()), PPP_FILE_FIFO);
        const int w = open(path().c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(w, 0) << "a writer reaches the new pipe";
        ASSERT_EQ(write(w, "abc", 3), 3);
        EXPECT_EQ(PPPReadDataFromFifo(&fd, path().c_str(), buf, sizeof buf), 3);
        close(w);
        close(fd);
    }
}

TEST_F(Fifo, WriterFollowsAReaderThatComesAndGoes) {
    // With the default action restored, a write into a pipe whose reader left would end the test
    // process, so surviving the second write proves the write path ignores SIGPIPE itself.
    signal(SIGPIPE, SIG_DFL);  // the write path itself must keep SIGPIPE from ending the process
    int fd = -1;
    // Without a reader the non-blocking open for writing fails, so the call returns -1 and fd
    // stays negative for the next attempt.
    EXPECT_EQ(PPPWriteDataToFifo(&fd, path().c_str(), "lost", 4), -1) << "no reader";
    EXPECT_LT(fd, 0);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const int r = open(path().c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(r, 0);
        std::string out = capture_stdout(
            [&] { EXPECT_EQ(PPPWriteDataToFifo(&fd, path().c_str(), "hello", 5), 5); });
        EXPECT_NE(out.find("Connect  fifo [" + path() + "] OK."), std::string::npos) << out;
        EXPECT_EQ(read_some(r), "hello");
        // A zero-length write returns 0 and must not count as a broken connection.
        EXPECT_EQ(PPPWriteDataToFifo(&fd, path().c_str(), "", 0), 0) << "nothing to write";
        close(r);

        out = capture_stdout(
            [&] { EXPECT_EQ(PPPWriteDataToFifo(&fd, path().c_str(), "gone", 4), -1); });
        EXPECT_EQ(fd, -1);
        EXPECT_NE(out.find("Write Fifo Fail , now need to connect fifo again."), std::string::npos)
            << out;
    }
    struct sigaction now {};
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
}

void host_sigpipe_handler(int) {}

TEST_F(Fifo, AHostSigpipeHandlerStays) {
    struct sigaction mine {
    }, before{};
    mine.sa_handler = host_sigpipe_handler;
    sigaction(SIGPIPE, &mine, &before);
    // Making the FIFO must not replace a SIGPIPE handler that the host process already installed;
    // the previous action is restored afterwards for later tests.
    const int fd = PPPInitFifoDev(path().c_str(), O_RDONLY | O_NONBLOCK);
    struct sigaction now {};
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, &host_sigpipe_handler);
    sigaction(SIGPIPE, &before, nullptr);
    if (fd > 0) close(fd);
}

TEST_F(Fifo, AWriteIntoAFullPipeTimesOutAndKeepsThePipe) {
    const std::string p = path();
    ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
    const int r = open(p.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(r, 0);
    int fd = -1;
    ASSERT_EQ(PPPWriteDataToFifo(&fd, p.c_str(), "x", 1), 1);
    // Shrinking the pipe buffer makes it fill after a few blocks; the loop ends only because the
    // channel's descriptor is non-blocking, so a full pipe makes write return -1.
    fcntl(fd, F_SETPIPE_SZ, 4096);
    char block[512];
    memset(block, 'z', sizeof block);
    while (write(fd, block, sizeof block) > 0) {
    }
    int rc = 0;
    const std::string out =
        capture_stdout([&] { rc = PPPWriteDataToFifo(&fd, p.c_str(), block, sizeof block); });
    // A full pipe gives a time-out, not a write error, and the descriptor is kept because the
    // reader may still drain it.
    EXPECT_EQ(rc, COMM_ERR_TIMEOUT);
    EXPECT_GT(fd, 0) << "a slow reader is not a broken pipe";
    EXPECT_NE(out.find("PPPSelectWriteFD Time Out."), std::string::npos) << out;
    EXPECT_NE(out.find("data_len [512] but only write w_len [-1539]."), std::string::npos) << out;
    close(fd);
    close(r);
}

TEST_F(Fifo, TimedPrimitivesReportBadDescriptors) {
    char buf[8];
    const int unused = 1000;  // no descriptor of this number is open in the test
    struct Case {
        const char *legend;
        int got;
        int expected;
    };
    const Case cases[] = {
        {"read, negative descriptor", PPPSelectReadFD(-1, buf, sizeof buf, 10), -1},
        {"read, closed descriptor", PPPSelectReadFD(unused, buf, sizeof buf, 10), -1},
        {"write, negative descriptor", PPPSelectWriteFD(-1, "x", 1, 10), COMM_ERR_SELECT},
        {"write, closed descriptor", PPPSelectWriteFD(unused, "x", 1, 10), COMM_ERR_SELECT},
    };
    for (const Case &c : cases) EXPECT_EQ(c.got, c.expected) << c.legend;

    // Ignoring SIGPIPE lets the write into the pipe whose read end was closed return
    // COMM_ERR_WRITE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(PPPSelectReadFD(p[0], buf, sizeof buf, 10), 0) << "nothing arrived in time";
    close(p[0]);
    EXPECT_EQ(PPPSelectWriteFD(p[1], "x", 1, 10), COMM_ERR_WRITE) << "the reader is gone";
    close(p[1]);
}

TEST_F(Fifo, APipeNeverGetsDescriptorZero) {
    // A daemon often runs with its standard input closed; 0 reads as "not open" everywhere.
    const int saved = dup(STDIN_FILENO);
    ASSERT_GE(saved, 0);
    close(STDIN_FILENO);
    const int fd = PPPInitFifoDev(path().c_str(), O_RDONLY | O_NONBLOCK);
    // Checked before stdin is restored, since dup2 takes descriptor 0 again.
    const bool zero_still_free = fcntl(STDIN_FILENO, F_GETFD) == -1;
    // Standard input is restored before any expectation runs, so a failure here does not leave
    // later tests without it.
    dup2(saved, STDIN_FILENO);
    close(saved);
    EXPECT_GT(fd, 0);
    EXPECT_TRUE(zero_still_free);
    if (fd > 0) close(fd);
}

}  // namespace
