// Bus transactions: what each operation puts on the wire, how failures come back, the bus scan
// and the pause before the second single-byte read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "lband/lband_internal.h"
#include "record/ppp_log.h"
#include "tests/lband/sim_bus.h"
#include "util/clock.h"

namespace {

using lbandsim::Bytes;
using lbandsim::Recorder;

class BusTest : public ::testing::Test {
  protected:
    // Writes "1" to the bench's power file before opening the bus device, and requires a
    // descriptor above 0. The fixture's Recorder is attached at 0x45, so each test can see what
    // its calls put on the wire and script what the device answers.
    void SetUp() override {
        testsupport::write_file(bench_.power(), "1");
        fd_ = open(bench_.dev().c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GT(fd_, 0);
        bench_.bus().attach(0x45, &rec_);
    }
    void TearDown() override { close(fd_); }

    lbandsim::Bench bench_;
    Recorder rec_;
    // Starts at -1, so TearDown closes -1 rather than a stray descriptor if the open in SetUp
    // never ran.
    int fd_ = -1;
};

// A fresh Recorder is attached at 0x45 for each case, so the message list checked belongs to that
// call alone. Expected results: the word 0x56005503 at length 4 goes out as 03 55 00 56. Length 0
// still sends one empty message. Length 5 returns -3 and sends nothing.
TEST_F(BusTest, WritesPutTheirBytesOnTheWireInOneMessage) {
    Bytes block(1029);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
    struct Case {
        const char *legend;
        std::function<int(int)> call;
        int rc;
        std::vector<Bytes> wire;  // one entry per message seen, all writes
    };
    const Case cases[] = {
        {"command word goes least significant byte first",
         [](int fd) { return I2cWrite(fd, 0x45, 0x56005503u, 4); },
         0,
         {{0x03, 0x55, 0x00, 0x56}}},
        {"a one-byte protocol byte",
         [](int fd) { return I2cWrite(fd, 0x45, 0x18, 1); },
         0,
         {{0x18}}},
        {"length 0 is an empty write",
         [](int fd) { return I2cWrite(fd, 0x45, 0xABCD, 0); },
         0,
         {{}}},
        {"a value holds no more than 4 bytes: refused, nothing sent",
         [](int fd) { return I2cWrite(fd, 0x45, 1, 5); },
         -3,
         {}},
        {"a whole XMODEM block",
         [&block](int fd) {
             // 1029 bytes is 3 header bytes, 1024 data bytes and a 2-byte CRC, and they must
             // arrive as one message, byte for byte.
             return I2cWrite1K(fd, 0x45, block.data(), static_cast<unsigned>(block.size()));
         },
         0,
         {block}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        Recorder rec;
        bench_.bus().attach(0x45, &rec);
        EXPECT_EQ(c.rc, c.call(fd_));
        const auto msgs = rec.messages();
        // The message count is asserted before the loop, so the loop can never index past the
        // expected list.
        ASSERT_EQ(c.wire.size(), msgs.size());
        for (size_t i = 0; i < msgs.size(); ++i) {
            EXPECT_FALSE(msgs[i].read);
            EXPECT_EQ(c.wire[i], msgs[i].data);
        }
    }
}

TEST_F(BusTest, WroteLineOnlyForNonEmptyWrites) {
    RegPrintLogLevel(1, 7, 7, 7, 7, 128, nullptr);
    const std::string out = testsupport::capture_stdout([&] {
        I2cWrite(fd_, 0x45, 0x56005503u, 4);
        I2cWrite(fd_, 0x45, 0x56005503u, 0);
    });
    RegPrintLogLevel(1, 5, 5, 5, 5, 128, nullptr);
    EXPECT_NE(std::string::npos, out.find("Wrote 4 bytes to satellite at 0x45, commed 56005503\n"));
    // With the line from the 4-byte write already found, the first and last matches being equal
    // means the 0-byte write printed no "Wrote" line.
    EXPECT_EQ(out.find("Wrote"), out.rfind("Wrote"));
}

// Scripts the two answer bytes 0x02 0x18. The read must be one combined transaction: a write of
// the register byte 0xFD, then a read. transactions() must rise by exactly one.
TEST_F(BusTest, RegisterReadIsOneCombinedTransaction) {
    rec_.script({0x02, 0x18});
    uint8_t two[2] = {0, 0};
    const int before = bench_.bus().transactions();
    ASSERT_EQ(0, I2cTransfer(fd_, 0x45, 0xFD, two, 2));
    EXPECT_EQ(before + 1, bench_.bus().transactions());
    const auto msgs = rec_.messages();
    ASSERT_EQ(2u, msgs.size());
    EXPECT_FALSE(msgs[0].read);
    EXPECT_EQ(Bytes{0xFD}, msgs[0].data);
    EXPECT_TRUE(msgs[1].read);
    EXPECT_EQ(0x02, two[0]);
    EXPECT_EQ(0x18, two[1]);
}

// The buffer is pre-filled with 0x55 and the device offers six bytes. A 5-byte read must leave
// "KWS01" followed by a NUL at buf[5], so the caller's buffer needs one byte more than the length
// asked for.
TEST_F(BusTest, ReadTerminatesTheCallersBuffer) {
    rec_.script({'K', 'W', 'S', '0', '1', 'X'});
    char buf[6];
    memset(buf, 0x55, sizeof buf);
    ASSERT_EQ(0, I2cRead(fd_, 0x45, reinterpret_cast<uint8_t *>(buf), 5));
    EXPECT_STREQ("KWS01", buf);
}

TEST_F(BusTest, FailedTransfersReportOnStandardError) {
    // Legend: each operation on a descriptor that is not open, then at an address where
    // nothing answers; the text names the failure the way the operation does.
    struct Case {
        const char *legend;
        std::function<int(int fd, unsigned addr)> call;
        const char *text;
    };
    uint8_t buf[8];
    const Case cases[] = {
        {"plain write", [&](int fd, unsigned a) { return I2cWrite1K(fd, a, buf, 4); },
         "ioctl returned -1\n"},
        {"command word", [&](int fd, unsigned a) { return I2cWrite(fd, a, 0x18, 1); },
         "ioctl returned -1\n"},
        {"register read", [&](int fd, unsigned a) { return I2cTransfer(fd, a, 0xFD, buf, 2); },
         "qev ioctl returned -1\n"},
        {"plain read", [&](int fd, unsigned a) { return I2cRead(fd, a, buf, 5); },
         "ioctl returned -1\n"},
    };
    for (const Case &c : cases) {
        // Each operation runs twice: on descriptor -1, and on the open bus at 0x30, where nothing
        // is attached. Both must return -3 and print "ioctl(): " plus the operation's own text.
        // Only the register read's text starts with "qev".
        for (const auto &target : {std::pair<int, unsigned>{-1, 0x45}, {fd_, 0x30}}) {
            const int fd = target.first;  // plain copies: lambdas may not capture bindings
            const unsigned addr = target.second;
            SCOPED_TRACE(std::string(c.legend) + (fd < 0 ? " on a closed descriptor" : " at 0x30"));
            int rc = 0;
            const std::string err = testsupport::capture_stderr([&] { rc = c.call(fd, addr); });
            EXPECT_EQ(-3, rc);
            EXPECT_NE(std::string::npos, err.find("ioctl(): ")) << err;
            EXPECT_NE(std::string::npos, err.find(c.text)) << err;
        }
    }
    // The device test gives 1 only where a device answers; a closed descriptor or an empty address
    // gives a negative result.
    EXPECT_LT(I2CDeviceTest(-1, 0x45), 0);
    EXPECT_LT(I2CDeviceTest(fd_, 0x30), 0);
    EXPECT_EQ(1, I2CDeviceTest(fd_, 0x45));
    uint8_t byte = 0;
    EXPECT_EQ(0, I2cReadByte(-1, 0x45, &byte));  // the cleared byte stays 0
}

std::vector<unsigned> g_probed;  // addresses the scan handed to the probe (test thread only)
unsigned g_accept = 0;           // the address the probe accepts

// Checks that the scan passes the same address in both parameters and records it. Returns 0 only
// for g_accept; every other address gets -6.
int recording_probe(int addr, SatelliteModule_t *, unsigned addr2) {
    EXPECT_EQ(static_cast<unsigned>(addr), addr2);
    g_probed.push_back(addr2);
    return addr2 == g_accept ? 0 : -6;
}

// Devices sit at 0x20, 0x45 (the fixture's recorder) and 0x60. The scan probes answering addresses
// in ascending order and stops at the first one accepted. With 0x45 accepted, 0x60 is never
// probed. With nothing accepted, all three are probed and the result is -6. A closed descriptor or
// a null probe also gives -6, and nothing is probed.
TEST_F(BusTest, ScanProbesAnsweringAddressesUntilOneIsAccepted) {
    Recorder other, third;
    bench_.bus().attach(0x20, &other);
    bench_.bus().attach(0x60, &third);
    SatelliteModule_t m = bench_.module();

    g_probed.clear();
    g_accept = 0x45;
    EXPECT_EQ(0, I2CDeviceScan(fd_, &m, recording_probe));
    EXPECT_EQ((std::vector<unsigned>{0x20, 0x45}), g_probed);

    g_probed.clear();
    g_accept = 0x7F;  // nothing there
    EXPECT_EQ(-6, I2CDeviceScan(fd_, &m, recording_probe));
    EXPECT_EQ((std::vector<unsigned>{0x20, 0x45, 0x60}), g_probed);

    g_probed.clear();
    EXPECT_EQ(-6, I2CDeviceScan(-1, &m, recording_probe));
    EXPECT_TRUE(g_probed.empty());
    EXPECT_EQ(-6, I2CDeviceScan(fd_, &m, nullptr));
}

TEST_F(BusTest, OnlyTheSecondSingleByteReadWaitsTenSeconds) {
    testsupport::FastClock fast(20);
    // Clears the count of single-byte reads, so the second read in this test is the one that must
    // pause.
    ppp::lband::reset_single_byte_reads();
    rec_.script({0x43, 0x06, 0x15});
    const uint8_t expected[3] = {0x43, 0x06, 0x15};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i + 1);
        uint8_t byte = 0;
        const int64_t start = ppp::clock::monotonic_ns();
        EXPECT_EQ(expected[i], I2cReadByte(fd_, 0x45, &byte));
        const int64_t took_ms = (ppp::clock::monotonic_ns() - start) / 1000000;
        // The second read must take at least 10000 ms on ppp::clock, while the first and third
        // take under 5000 ms.
        if (i == 1) {
            EXPECT_GE(took_ms, 10000);
        } else {
            EXPECT_LT(took_ms, 5000);
        }
    }
}

}  // namespace
