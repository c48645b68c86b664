// Firmware update of the KWS module over XMODEM-1K, checked block by block by the simulated
// module's receiver.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "lband/lband_internal.h"
#include "tests/lband/sim_bus.h"

namespace {

using lbandsim::Bytes;
using lbandsim::Kws;

constexpr uint8_t kEot = 0x04, kAck = 0x06, kNak = 0x15, kCan = 0x18;

// The recording is read from disk once and kept for the whole run, so every test and every image()
// call slices the same bytes.
const Bytes &real_bytes() {
    static const Bytes bytes =
        testsupport::read_file(testsupport::data_dir() + "/lband/pyspartn_d9s_rxmpmp_data.ubx");
    return bytes;
}

class UpdateTest : public ::testing::Test {
  protected:
    // The library's single-byte read state is reset before each test, as the table test also does
    // before each case, so nothing from an earlier run carries over; the simulated KWS module
    // answers at bus address 0x45.
    void SetUp() override {
        ppp::lband::reset_single_byte_reads();
        bench_.bus().attach(0x45, &kws_);
    }

    // Writes the first `size` real bytes as an image file and returns its path.
    std::string image(size_t size) {
        // Every call writes the same image.bin, so a later call replaces the earlier image; `size`
        // must not exceed the recording's length.
        const std::string path = dir_.file("image.bin");
        const Bytes &all = real_bytes();
        testsupport::write_file(path, std::string(all.begin(), all.begin() + size));
        return path;
    }

    testsupport::FastClock fast_{100};
    testsupport::TempDir dir_;
    lbandsim::Bench bench_;
    Kws kws_;
};

TEST_F(UpdateTest, WholeImageArrivesBlockByBlock) {
    const Bytes &file = real_bytes();
    // The XMODEM block number is one byte, so more than 256 blocks of 1024 bytes are needed for it
    // to wrap past 255 to 0.
    ASSERT_GT(file.size(), 256u * 1024u) << "the block number must wrap";
    SatelliteModule_t m = bench_.module();
    const auto fds = testsupport::open_fds();
    // One block more than the full blocks is always counted, because the library pads even an
    // image that ends on a block boundary: 1500 bytes gives 1 + 1 = 2 blocks (2048), and 2048
    // bytes gives 2 + 1 = 3 blocks (3072), as in the table test below.
    const int blocks = static_cast<int>(file.size() / 1024 + 1);
    EXPECT_EQ(blocks * 1024, SatelliteUpdate(&m, image(file.size()).c_str()));

    // Exactly one word reaches the module before the transfer; RefusedUpdates uses the count of
    // these words to tell whether the module was told to update.
    EXPECT_EQ(std::vector<uint32_t>{0xCF995503u}, kws_.words());
    EXPECT_EQ(0, kws_.bad_blocks());
    EXPECT_TRUE(kws_.finished());
    // EOT is the only single byte the library sends in update mode on a clean transfer; there is
    // no CAN and no retry.
    EXPECT_EQ(Bytes{kEot}, kws_.control_bytes());
    const Bytes got = kws_.image();
    ASSERT_EQ(static_cast<size_t>(blocks) * 1024, got.size());
    EXPECT_TRUE(std::equal(file.begin(), file.end(), got.begin()));
    // The padding is one 0x1A byte straight after the image, followed by zeros up to the end of
    // the last block.
    EXPECT_EQ(0x1A, got[file.size()]);
    EXPECT_TRUE(std::all_of(got.begin() + static_cast<long>(file.size()) + 1, got.end(),
                            [](uint8_t b) { return b == 0; }));
    // Block i + 1 is expected to carry (i + 1) mod 256 through the uint8_t cast, so index 255,
    // which is block 256, carries 0.
    const std::vector<uint8_t> numbers = kws_.accepted_numbers();
    ASSERT_EQ(static_cast<size_t>(blocks), numbers.size());
    for (size_t i = 0; i < numbers.size(); ++i) {
        ASSERT_EQ(static_cast<uint8_t>(i + 1), numbers[i]) << "block " << i + 1;
    }
    EXPECT_EQ(0, numbers[255]) << "after block 255 comes 0";

    // The update closes the bus descriptor it opened and leaves no other descriptor open.
    EXPECT_EQ(-1, m.fd);
    EXPECT_EQ('1', bench_.power_state()) << "the update leaves the module on";
    EXPECT_EQ(fds, testsupport::open_fds());
}

TEST_F(UpdateTest, TransferAnswersTable) {
    // Legend: image size; the receiver's behaviour; the result; block writes seen and their
    // length; single bytes the library sent in update mode.
    struct Case {
        const char *legend;
        size_t size;
        Kws::Script script;
        int rc;
        size_t writes;
        size_t length;
        Bytes control;
    };
    // The script sets only the bytes the receiver sends to start; every other behaviour keeps its
    // default.
    auto script = [](Bytes start) {
        Kws::Script s;
        s.start = std::move(start);
        return s;
    };
    Kws::Script nak_block2 = script({'C'});
    nak_block2.nak_once_at_block = 2;
    Kws::Script cancel_block2 = script({'C'});
    cancel_block2.cancel_at_block = 2;
    Kws::Script deaf = script({'C'});
    deaf.never_ack_blocks = true;
    Kws::Script no_eot_ack = script({'C'});
    no_eot_ack.never_ack_eot = true;
    // A CRC block is 3 header bytes + 1024 data + 2 CRC = 1029; after a NAK start it carries a
    // 1-byte additive checksum, giving 1028. A refused block 2 makes 4 writes for 3 blocks. A
    // cancel is answered with one ACK. Without a start byte the library sends three CANs and
    // returns -2. An unacknowledged block is written 10 times before -4, and an unacknowledged end
    // sends 10 EOTs before -5.
    const Case cases[] = {
        {"1500 bytes: two blocks with CRC", 1500, script({'C'}), 2048, 2, 1029, {kEot}},
        {"2048 bytes: a third block of padding", 2048, script({'C'}), 3072, 3, 1029, {kEot}},
        {"empty image: refused, nothing sent", 0, script({'C'}), -4, 0, 0, {}},
        {"NAK start: additive checksum", 1500, script({kNak}), 2048, 2, 1028, {kEot}},
        {"start byte after noise", 1500, script({0x00, 0x31, 'C'}), 2048, 2, 1029, {kEot}},
        {"block 2 refused once: sent again", 2048, nak_block2, 3072, 4, 1029, {kEot}},
        {"cancel at block 2", 2048, cancel_block2, -1, 2, 1029, {kAck}},
        {"cancel before the start", 1500, script({kCan, kCan}), -1, 0, 0, {kAck}},
        {"one CAN alone does not cancel", 1500, script({kCan, 0x00, 'C'}), 2048, 2, 1029, {kEot}},
        {"no start byte", 1500, script({}), -2, 0, 0, {kCan, kCan, kCan}},
        {"block never acknowledged", 1500, deaf, -4, 10, 1029, {}},
        {"end never acknowledged", 1500, no_eot_ack, -5, 2, 1029, Bytes(10, kEot)},
    };
    // Each case attaches a fresh receiver at 0x45 in place of the fixture's, so block and control
    // counts start from zero.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        ppp::lband::reset_single_byte_reads();
        Kws kws;
        kws.set_script(c.script);
        bench_.bus().attach(0x45, &kws);
        SatelliteModule_t m = bench_.module();
        EXPECT_EQ(c.rc, SatelliteUpdate(&m, image(c.size).c_str()));
        const auto lengths = kws.block_lengths();
        EXPECT_EQ(c.writes, lengths.size());
        for (size_t len : lengths) EXPECT_EQ(c.length, len);
        EXPECT_EQ(c.control, kws.control_bytes());
        // A positive result is the number of bytes sent, padding included, so it must equal the
        // size of the image the receiver assembled.
        if (c.rc > 0) {
            const Bytes got = kws.image();
            ASSERT_EQ(static_cast<size_t>(c.rc), got.size());
            const Bytes &file = real_bytes();
            EXPECT_TRUE(
                std::equal(file.begin(), file.begin() + static_cast<long>(c.size), got.begin()));
            EXPECT_EQ(0x1A, got[c.size]);
            EXPECT_TRUE(std::all_of(got.begin() + static_cast<long>(c.size) + 1, got.end(),
                                    [](uint8_t b) { return b == 0; }));
        }
        const auto blocks = kws.blocks();
        // blocks[1] is the first send of block 2 and blocks[2] is its resend.
        if (c.script.nak_once_at_block == 2) {
            EXPECT_EQ(blocks[1], blocks[2]) << "the refused block goes again unchanged";
        }
        // A receiver that never acknowledges sees block 1 in all ten writes.
        if (c.script.never_ack_blocks) {
            for (const Bytes &b : blocks) EXPECT_EQ(blocks[0], b);
        }
    }
}

TEST_F(UpdateTest, RefusedUpdates) {
    struct Case {
        const char *legend;
        std::function<void(SatelliteModule_t &, std::string &)> setup;
        int rc;
        const char *text;  // on standard output
        char power;        // power rail afterwards
    };
    // This path does not exist, so opening the bus fails while the image itself is valid.
    const std::string missing_dev = bench_.dev() + "-missing";
    // The image cases expect power '0', so the image is checked before the rail is switched on;
    // the bus cases expect '1', so the rail is already on when the bus fails. A null bus path
    // returns -6, like a null module record.
    const Case cases[] = {
        // A wrong image is refused before the module is switched on or told to wait for one.
        {"image file missing",
         [&](SatelliteModule_t &, std::string &path) { path = dir_.file("none.bin"); }, -4,
         "open error", '0'},
        {"empty image file",
         [&](SatelliteModule_t &, std::string &path) {
             path = dir_.file("empty.bin");
             testsupport::write_file(path, "");
         },
         -4, "is empty, update refused", '0'},
        {"/dev/null: no regular file",
         [&](SatelliteModule_t &, std::string &path) { path = "/dev/null"; }, -4,
         "[/dev/null] is not a regular file, update refused", '0'},
        {"a directory", [&](SatelliteModule_t &, std::string &path) { path = dir_.path(); }, -4,
         "is not a regular file, update refused", '0'},
        {"bus device cannot be opened",
         [&](SatelliteModule_t &m, std::string &) { m.i2c_path = missing_dev.c_str(); }, -4,
         "Error on opening the ", '1'},
        {"no module at 0x45",
         [&](SatelliteModule_t &, std::string &) { bench_.bus().detach(0x45); }, -3,
         "KWS-write is file!", '1'},
        {"record without a bus path",
         [&](SatelliteModule_t &m, std::string &) { m.i2c_path = nullptr; }, -6, "", '1'},
        {"module owned by another user: power untouched",
         [&](SatelliteModule_t &, std::string &) { ASSERT_TRUE(ppp::lband::claim_module()); }, -4,
         "", '0'},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        // The rail is reset to off before each case, so the state read afterwards shows whether
        // this update switched it on.
        testsupport::write_file(bench_.power(), "0");
        bench_.bus().attach(0x45, &kws_);
        SatelliteModule_t m = bench_.module();
        // setup may replace the path or change the record, so it runs on copies local to this
        // case.
        std::string path = image(1500);
        c.setup(m, path);
        const auto fds = testsupport::open_fds();
        const size_t words_before = kws_.words().size();
        int rc = 99;
        const std::string out =
            testsupport::capture_stdout([&] { rc = SatelliteUpdate(&m, path.c_str()); });
        // This frees the claim that the last case takes in setup, so it does not outlive its case.
        ppp::lband::release_module();
        EXPECT_EQ(c.rc, rc);
        EXPECT_NE(std::string::npos, out.find(c.text)) << out;
        EXPECT_EQ(c.power, bench_.power_state());
        // When the rail stays off, the module must have received no word and no block.
        if (c.power == '0') {
            EXPECT_EQ(words_before, kws_.words().size()) << "the module was told to update";
            EXPECT_TRUE(kws_.block_lengths().empty());
        }
        EXPECT_EQ(fds, testsupport::open_fds());
    }
    EXPECT_EQ(-6, SatelliteUpdate(nullptr, "x"));
}

TEST_F(UpdateTest, ShortReadOfTheImage) {
    // A sysfs attribute reports a size of a page but reads back a few bytes.
    const char *attr = "/sys/devices/system/cpu/online";
    struct stat st;
    // The test needs an attribute whose reported size (at least 64) is larger than what a read
    // returns; without one it is skipped.
    if (stat(attr, &st) != 0 || st.st_size < 64) GTEST_SKIP() << "no sysfs attribute to read";
    SatelliteModule_t m = bench_.module();
    // A read shorter than the reported size is refused with -4 and no block is sent.
    EXPECT_EQ(-4, SatelliteUpdate(&m, attr));
    EXPECT_TRUE(kws_.block_lengths().empty());
}

}  // namespace
