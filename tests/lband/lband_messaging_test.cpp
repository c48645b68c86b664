// Messaging with the module: the CRC, the PMP configuration frame, the NEO-D9S's frames,
// acknowledgements and drained output, and GetSatelliteData on both kinds of module.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lband/lband_internal.h"
#include "tests/lband/sim_bus.h"

namespace {

using lbandsim::Bytes;
using lbandsim::D9s;
using lbandsim::Kws;

// Loads the recorded UBX frames once, in a function-local static, and every test shares them.
const std::vector<Bytes> &recording() {
    static const std::vector<Bytes> frames =
        lbandsim::load_ubx_frames(testsupport::data_dir() + "/lband/pyspartn_d9s_rxmpmp_data.ubx");
    return frames;
}

Bytes concat(const Bytes &a, const Bytes &b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Re-seals a frame whose bytes were changed.
Bytes reseal(Bytes f) {
    // The payload is everything between the 6-byte header and the 2-byte checksum.
    const Bytes payload(f.begin() + 6, f.end() - 2);
    Bytes sealed = lbandsim::ubx_frame(f[2], f[3], payload);
    sealed[4] = f[4];  // keep a patched length field
    sealed[5] = f[5];
    // Recomputes the two-byte running-sum checksum over class, id, length and payload (indices 2
    // up to size-3). The frame is valid even though its length field disagrees with its payload.
    uint8_t a = 0, b = 0;
    for (size_t i = 2; i + 2 < sealed.size(); ++i) {
        a = static_cast<uint8_t>(a + sealed[i]);
        b = static_cast<uint8_t>(b + a);
    }
    sealed[sealed.size() - 2] = a;
    sealed[sealed.size() - 1] = b;
    return sealed;
}

TEST(Crc16, MatchesCrc16Xmodem) {
    // Legend: text, expected CRC.
    const std::pair<std::string, uint16_t> cases[] = {
        {"123456789", 0x31C3}, {"", 0x0000}, {"A", 0x58E5}};
    // Expected values: "123456789" gives 0x31C3, the empty text gives 0 and "A" gives 0x58E5.
    for (const auto &[text, crc] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(crc, crc16_ccitt(reinterpret_cast<const uint8_t *>(text.data()),
                                   static_cast<int>(text.size())));
    }
}

TEST(PmpConfiguration, FrameCarriesTheReceptionSettingsInOrder) {
    // Legend: key, value size in bytes, value.
    struct Item {
        uint32_t key;
        int size;
        uint64_t value;
    };
    const Item items[] = {
        {0x40B10011, 4, PPP_D9S_CENTER_FREQUENCY},  // centre frequency [Hz]
        {0x10B10016, 1, 1},                         // use the service identifier
        {0x30B10017, 2, PPP_D9S_SERVICE_ID},        // service identifier
        {0x30B10013, 2, 600},                       // data rate [bps]
        {0x10B10014, 1, 1},                         // use the descrambler
        {0x30B10015, 2, 0x6A2F},                    // descrambler init
        {0x50B1001A, 8, 0x4C7D2B9E0A36F158ull},     // unique word
        {0x20910331, 1, 0},
        {0x20910332, 1, 0},
        {0x2091031E, 1, 0},
        {0x20910322, 1, 0},
        {0x20910323, 1, 0},  // other outputs off
        {0x2091031D, 1, 1},  // UBX-RXM-PMP on I2C
    };
    Bytes payload{0x00, 0x07, 0x00, 0x00};  // version 0; RAM, battery-backed RAM and flash
    for (const Item &it : items) {
        // Each key goes in as 4 bytes, least significant first, followed by its value in its own
        // size, also least significant first.
        for (int i = 0; i < 4; ++i) payload.push_back(static_cast<uint8_t>(it.key >> (8 * i)));
        for (int i = 0; i < it.size; ++i) {
            payload.push_back(static_cast<uint8_t>(it.value >> (8 * i)));
        }
    }
    const Bytes expected = lbandsim::ubx_frame(0x06, 0x8A, payload);
    // 6 header + 4 + 13 keys × 4 + value bytes (4+1+2+2+1+2+8+6×1 = 26) + 2 checksum = 90.
    ASSERT_EQ(90u, expected.size());
    EXPECT_EQ(expected, Bytes(D9S_I2C, D9S_I2C + sizeof D9S_I2C));
    // These two checks pin the frame to the default build values of the centre frequency and the
    // service identifier.
    EXPECT_EQ(1539812500u, static_cast<uint32_t>(items[0].value)) << "default build setting";
    EXPECT_EQ(0x5555u, static_cast<uint32_t>(items[2].value)) << "default build setting";
}

// Powers the bench, opens its device for `m` and puts `device` on the bus at `addr`.
void open_module(lbandsim::Bench &bench, uint32_t addr, lbandsim::Device *device,
                 SatelliteModule_t *m) {
    // Powers the bench before opening. A failed ASSERT returns from this function only, so SetUp
    // wraps the call in ASSERT_NO_FATAL_FAILURE to stop the test.
    testsupport::write_file(bench.power(), "1");
    *m = bench.module();
    m->fd = open(bench.dev().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GT(m->fd, 0);
    m->addr = addr;
    bench.bus().attach(addr, device);
}

class D9sTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(open_module(bench_, 0x43, &d9s_, &m_)); }
    void TearDown() override { close(m_.fd); }

    testsupport::FastClock fast_{100};
    lbandsim::Bench bench_;
    // The fixture's D9S is built from the recording; each case in ReadTakesExactlyOneFrame
    // attaches its own D9S instead.
    D9s d9s_{recording()};
    SatelliteModule_t m_{};
};

TEST_F(D9sTest, ReadTakesExactlyOneFrame) {
    ASSERT_GE(recording().size(), 3u);
    const Bytes &pmp = recording()[0];
    const Bytes user = lbandsim::pmp_user_data(pmp);
    ASSERT_EQ(504u, user.size());
    Bytes version_payload(160, 0);
    memcpy(version_payload.data(), "EXT CORE 1.00 (cd6322)", 22);
    Bytes long_user = pmp;
    long_user[8] = 0x58;  // numBytesUserData 600: more than the frame holds
    long_user[9] = 0x02;
    Bytes long_payload = lbandsim::ubx_frame(0x0A, 0x04, Bytes(10, 'x'));
    long_payload[4] = 0x2C;  // payload length 300 claimed, 10 present
    long_payload[5] = 0x01;
    Bytes bad_checksum = pmp;
    bad_checksum.back() ^= 0x01;
    // Two recorded frames total 1072 bytes, so a 1024-byte read leaves 48 waiting and is not a
    // frame.
    const Bytes two = concat(recording()[0], recording()[1]);
    const Bytes ack = lbandsim::ubx_frame(0x05, 0x01, {0x06, 0x8A});

    struct Case {
        const char *legend;
        Bytes waiting;
        unsigned out_len;
        int rc;
        Bytes out;    // expected data (when rc > 0)
        size_t left;  // bytes still waiting afterwards
    };
    // Only RXM-PMP user data and a MON-VER payload count as data. A 100-byte buffer gets the first
    // 100 user bytes, yet the whole frame is consumed. An ACK-ACK gives -6, and nothing waiting
    // gives 0.
    const Case cases[] = {
        {"one RXM-PMP frame", pmp, 1024, 504, user, 0},
        {"RXM-PMP into a 100-byte buffer", pmp, 100, 100, Bytes(user.begin(), user.begin() + 100),
         0},
        {"MON-VER answer", lbandsim::ubx_frame(0x0A, 0x04, version_payload), 1024, 160,
         version_payload, 0},
        {"two frames waiting are one bad read", concat(ack, ack), 1024, -1, {}, 0},
        {"two recorded frames: 1024 of 1072 read, the rest stays",
         two,
         1024,
         -1,
         {},
         two.size() - 1024},
        {"checksum changed", bad_checksum, 1024, -1, {}, 0},
        {"an ACK-ACK is another frame", ack, 1024, -6, {}, 0},
        {"user data length beyond the bytes read", reseal(long_user), 1024, -1, {}, 0},
        {"payload length beyond the bytes read", reseal(long_payload), 1024, -1, {}, 0},
        {"three stray bytes are no frame", {0xB5, 0x62, 0x02}, 1024, -1, {}, 0},
        {"nothing waiting", {}, 1024, 0, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        D9s d9s;
        bench_.bus().attach(0x43, &d9s);
        d9s.queue_output(c.waiting);
        // Filled with 0xEE, so bytes the call did not write stay recognisable.
        Bytes out(1024, 0xEE);
        const int rc = GetD9sData(&m_, out.data(), c.out_len);
        EXPECT_EQ(c.rc, rc);
        if (rc > 0) {
            EXPECT_EQ(c.out, Bytes(out.begin(), out.begin() + rc));
        }
        // waiting() is what remains queued in the device after the call.
        EXPECT_EQ(c.left, d9s.waiting());
    }
}

// A failed stream read gives -3 for both data and ack. Once the module is detached, data and close
// give -1 and send and ack give -3; a null record gives -6.
TEST_F(D9sTest, BusFailuresAreReported) {
    d9s_.queue_output(recording()[0]);
    d9s_.set_stream_fails(true);
    uint8_t out[1024];
    EXPECT_EQ(-3, GetD9sData(&m_, out, sizeof out)) << "stream read failed";
    EXPECT_EQ(-3, GetD9sAck(&m_)) << "ack read failed";

    bench_.bus().detach(0x43);  // the module is gone
    EXPECT_EQ(-1, GetD9sData(&m_, out, sizeof out));
    EXPECT_EQ(-3, GetD9sAck(&m_));
    EXPECT_EQ(-3, SendD9sCmd(&m_, ppp::lband::kD9sMonVerPoll, 8));
    EXPECT_EQ(-1, CloseD9sUbxData(&m_));
    EXPECT_EQ(-6, GetD9sData(nullptr, out, sizeof out));
}

TEST_F(D9sTest, AcknowledgementLooksAtTheIdByte) {
    const Bytes ack = lbandsim::ubx_frame(0x05, 0x01, {0x06, 0x8A});
    const Bytes nak = lbandsim::ubx_frame(0x05, 0x00, {0x06, 0x8A});
    struct Case {
        const char *legend;
        Bytes waiting;
        int rc;
        const char *text;
        size_t left;
    };
    // Both ACK-ACK and ACK-NAK return 0; only byte 3, the id, tells them apart. Of twelve waiting
    // bytes, ten are read and 2 stay queued.
    const Case cases[] = {
        {"ACK-ACK", ack, 0, "received ack", 0},
        {"ACK-NAK counts as an answer", nak, 0, "received nak", 0},
        {"nothing within 6 s", {}, -1, "no ack return\r", 0},
        {"three bytes hold no id", {0xB5, 0x62, 0x05}, -1, "res_ack[2]=0x5", 0},
        {"another id byte", lbandsim::ubx_frame(0x05, 0x02, {0x06, 0x8A}), -1, "res_ack[3]=0x2", 0},
        {"twelve bytes waiting: ten read", concat(ack, {0x11, 0x22}), 0,
         "length of kws_ack_nak is [12], length of ubx_res is [10], over size of buff!!!\n", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        D9s d9s;
        bench_.bus().attach(0x43, &d9s);
        d9s.queue_output(c.waiting);
        int rc = 99;
        const std::string out = testsupport::capture_stdout([&] { rc = GetD9sAck(&m_); });
        EXPECT_EQ(c.rc, rc);
        EXPECT_NE(std::string::npos, out.find(c.text)) << out;
        EXPECT_EQ(c.left, d9s.waiting());
    }
}

// 50 waiting bytes are drained and reported before the 8-byte poll is written as one frame. The
// MON-VER answer then waits: 160 payload bytes + 8 = 168.
TEST_F(D9sTest, SendDrainsTheOutputThenWritesTheMessage) {
    d9s_.queue_output(Bytes(50, 0x42));
    const std::string out = testsupport::capture_stdout(
        [&] { EXPECT_EQ(0, SendD9sCmd(&m_, ppp::lband::kD9sMonVerPoll, 8)); });
    EXPECT_NE(std::string::npos, out.find("the useless data number :streamlen=50\n"));
    ASSERT_EQ(1u, d9s_.frames_received().size());
    EXPECT_EQ(Bytes(ppp::lband::kD9sMonVerPoll, ppp::lband::kD9sMonVerPoll + 8),
              d9s_.frames_received()[0]);
    EXPECT_EQ(168u, d9s_.waiting()) << "only the MON-VER answer waits";

    const Bytes too_long(1024, 0);
    // A 1024-byte message is refused with -1 and never reaches the module.
    EXPECT_EQ(-1, SendD9sCmd(&m_, too_long.data(), 1024));
    EXPECT_EQ(1u, d9s_.frames_received().size());

    // The output-off message: a lone sync byte, then a valid frame.
    EXPECT_EQ(0, CloseD9sUbxData(&m_));
    EXPECT_EQ(0, d9s_.bad_frames());
    // The output-off message switches both keys 0x2091031D and 0x2091031E to 0.
    std::map<uint32_t, uint64_t> off = d9s_.last_valset();
    EXPECT_EQ((std::map<uint32_t, uint64_t>{{0x2091031D, 0}, {0x2091031E, 0}}), off);
}

TEST_F(D9sTest, ConfiguresPmpOnceThenStreamsUserData) {
    // Legend: how the module answers the configuration; first result; flag afterwards.
    struct Case {
        const char *legend;
        D9s::ValsetAnswer answer;
        bool streams;
    };
    // An ACK-ACK or ACK-NAK answer means one configuration frame, then four reads of 504 user
    // bytes each, with pmp_output_on set to 1. No answer means -3 on every call, a fresh
    // configuration frame each time (4 in all), and the flag stays 0.
    const Case cases[] = {
        {"acknowledged", D9s::ValsetAnswer::kAck, true},
        {"refused with ACK-NAK: taken as answered", D9s::ValsetAnswer::kNak, true},
        {"not answered: -3 and sent again next time", D9s::ValsetAnswer::kNone, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        D9s d9s(recording());
        bench_.bus().attach(0x43, &d9s);
        d9s.set_valset_answer(c.answer);
        // A copy of the fixture's record, so each case starts with the PMP flag as the fixture
        // left it.
        SatelliteModule_t m = m_;
        Bytes got;
        uint8_t out[1024];
        for (int i = 0; i < 4; ++i) {
            const int n = GetSatelliteData(&m, out, sizeof out);
            if (!c.streams) {
                EXPECT_EQ(-3, n);
                continue;
            }
            ASSERT_GT(n, 0);
            got.insert(got.end(), out, out + n);
        }
        EXPECT_EQ(c.streams ? 1 : 4, d9s.valsets());
        EXPECT_EQ(c.streams ? 1 : 0, m.pmp_output_on);
        if (c.streams) {
            EXPECT_EQ(d9s.user_data_sent(), got);
            EXPECT_EQ(4u * 504u, got.size());
        }
    }
}

TEST_F(D9sTest, RecordAndAddressAreChecked) {
    uint8_t out[16];
    EXPECT_EQ(-6, GetSatelliteData(nullptr, out, sizeof out));
    SatelliteModule_t m = m_;
    m.i2c_path = nullptr;
    EXPECT_EQ(-6, GetSatelliteData(&m, out, sizeof out));
    m = m_;
    m.addr = 0x50;
    // 0x50 is neither module's address, so the call fails with -3 rather than the -6 given for a
    // null record or path.
    EXPECT_EQ(-3, GetSatelliteData(&m, out, sizeof out));
}

TEST(KwsFrame, UnpacksOnlyWholeFramesWithTheirCrc) {
    // Frame: marker 0x55, two length bytes (high first), the data, then the CRC-16 of all of
    // these, high byte first. flip toggles bit 8 of the CRC. A frame is 5 bytes longer than its
    // data: 19 data bytes fill a 24-byte read exactly, while 20 need 25 and are rejected.
    auto frame = [](Bytes data, bool flip = false) {
        Bytes f{0x55, static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
        for (uint8_t b : data) f.push_back(b);  // (insert of an empty range trips -Warray-bounds)
        uint16_t crc = lbandsim::crc_xmodem(f.data(), f.size());
        if (flip) crc ^= 0x0100;
        f.push_back(static_cast<uint8_t>(crc >> 8));
        f.push_back(static_cast<uint8_t>(crc));
        return f;
    };
    Bytes nineteen(19);
    for (size_t i = 0; i < nineteen.size(); ++i) nineteen[i] = static_cast<uint8_t>(0xC0 + i);
    Bytes wrong_marker = frame({0xA1, 0xB2});
    wrong_marker[0] = 0x54;
    struct Case {
        const char *legend;
        Bytes read;    // the bytes read from the module
        unsigned len;  // how many were read
        Bytes data;    // expected data (empty: 0)
    };
    const Case cases[] = {
        {"two data bytes", frame({0xA1, 0xB2}), 7, {0xA1, 0xB2}},
        {"one CRC bit changed", frame({0xA1, 0xB2}, true), 7, {}},
        {"wrong marker", wrong_marker, 7, {}},
        {"empty frame", frame({}), 5, {}},
        {"nineteen bytes fill a 24-byte read", frame(nineteen), 24, nineteen},
        {"frame longer than the read", frame(Bytes(20, 1)), 24, {}},
        {"fewer than five bytes read", frame({0xA1, 0xB2}), 4, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        Bytes buf = c.read;
        // Padded to 25 bytes with out at 24: every read stays inside the vectors, even when len
        // says 24.
        buf.resize(25, 0);
        Bytes out(24, 0xEE);
        const int n = ppp::lband::FindSatelliteDataEnd(buf.data(), out.data(), c.len);
        ASSERT_EQ(static_cast<int>(c.data.size()), n);
        EXPECT_EQ(c.data, Bytes(out.begin(), out.begin() + n));
    }
}

class KwsTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(open_module(bench_, 0x45, &kws_, &m_)); }
    void TearDown() override { close(m_.fd); }

    lbandsim::Bench bench_;
    Kws kws_;
    SatelliteModule_t m_{};
};

// Feeds the user data of recorded frame 5. Each call returns at most 19 bytes, and the loop stops
// at the first result of 0.
TEST_F(KwsTest, StreamsFedBytesNineteenAtATime) {
    const Bytes fed = lbandsim::pmp_user_data(recording()[5]);
    kws_.feed(fed);
    Bytes got;
    int calls = 0;
    uint8_t out[1024];
    int n;
    const std::string err = testsupport::capture_stderr([&] {
        while ((n = GetSatelliteData(&m_, out, sizeof out)) > 0) {
            ++calls;
            EXPECT_LE(n, 19);
            got.insert(got.end(), out, out + n);
        }
    });
    EXPECT_EQ(0, n);
    EXPECT_EQ(fed, got);
    size_t warnings = 0;
    for (size_t at = 0;
         (at = err.find("I can only write MAX_BYTES bytes at a time!\n", at)) != std::string::npos;
         ++at) {
        ++warnings;
    }
    // The final call that returns 0 warns too, hence one more warning than calls with data.
    EXPECT_EQ(static_cast<size_t>(calls + 1), warnings) << "one warning per call";
    // Every command word the module received must be 0xFCAA5503.
    for (uint32_t w : kws_.words()) EXPECT_EQ(0xFCAA5503u, w);
    EXPECT_EQ(0, kws_.bad_words());
}

TEST_F(KwsTest, CorruptFrameGivesNoDataAndAbsentModuleAnError) {
    kws_.feed({1, 2, 3, 4});
    kws_.corrupt_next_crc();
    uint8_t out[24];
    // A frame failing its CRC gives 0, no data and no error. Only a module that is gone gives -3.
    EXPECT_EQ(0, GetSatelliteData(&m_, out, sizeof out));
    bench_.bus().detach(0x45);
    EXPECT_EQ(-3, GetSatelliteData(&m_, out, sizeof out));
}

}  // namespace
