// Messaging with the module: UBX frames to and from the NEO-D9S through its I2C register
// interface (0xFD/0xFE waiting count, 0xFF stream), the KWS module's command words and CRC-16
// data frames, and GetSatelliteData, the one call that reads correction data.
#include <array>
#include <cstdio>
#include <cstring>

#include "lband/lband_internal.h"
#include "record/ppp_log.h"
#include "util/clock.h"

namespace ppp::lband {
namespace {

// Build-time settings of the PMP configuration: the centre frequency is a 4-byte value in Hz
// and the service identifier a 2-byte value.
constexpr unsigned long long kCenterFrequency = PPP_D9S_CENTER_FREQUENCY;
constexpr unsigned long long kServiceId = PPP_D9S_SERVICE_ID;
static_assert(kCenterFrequency <= 0xFFFFFFFFull, "the PMP centre frequency must fit 32 bits");
static_assert(kServiceId <= 0xFFFFull, "the PMP service identifier must fit 16 bits");

constexpr uint8_t kRegCountHigh = 0xFD;
constexpr uint8_t kRegStream = 0xFF;
constexpr int kAckBuffer = 10;
constexpr int64_t kPollPauseMs = 200;

constexpr size_t kValsetBodyLength = 88;  // D9S_I2C without its checksum

}  // namespace
}  // namespace ppp::lband

#define PPP_LE8(v) static_cast<uint8_t>((v)&0xFFu)
#define PPP_LE16(v) PPP_LE8(v), PPP_LE8((v) >> 8)
#define PPP_LE32(v) PPP_LE16(v), PPP_LE16((v) >> 16)
#define PPP_LE64(v) PPP_LE32(v), PPP_LE32((v) >> 32)
// UBX-CFG-VALSET to RAM, battery-backed RAM and flash: the PMP reception parameters, the other
// output rates off, and UBX-RXM-PMP output on the I2C port on.
#define PPP_D9S_VALSET_BODY                                                                       \
    0xB5, 0x62, 0x06, 0x8A, 0x52, 0x00, /* header, payload length 82 */                           \
        0x00, 0x07, 0x00, 0x00,         /* version 0, layers RAM|BBR|flash, reserved */           \
        0x11, 0x00, 0xB1, 0x40, PPP_LE32(ppp::lband::kCenterFrequency), /* CENTER_FREQUENCY */    \
        0x16, 0x00, 0xB1, 0x10, 0x01,                                   /* USE_SERVICE_ID */      \
        0x17, 0x00, 0xB1, 0x30, PPP_LE16(ppp::lband::kServiceId),       /* SERVICE_ID */          \
        0x13, 0x00, 0xB1, 0x30, PPP_LE16(600u),                         /* DATA_RATE [bps] */     \
        0x14, 0x00, 0xB1, 0x10, 0x01,                                   /* USE_DESCRAMBLER */     \
        0x15, 0x00, 0xB1, 0x30, PPP_LE16(0x6A2Fu),                      /* DESCRAMBLER_INIT */    \
        0x1A, 0x00, 0xB1, 0x50, PPP_LE64(0x4C7D2B9E0A36F158ull),        /* UNIQUE_WORD */         \
        0x31, 0x03, 0x91, 0x20, 0x00, 0x32, 0x03, 0x91, 0x20, 0x00, 0x1E, 0x03, 0x91, 0x20, 0x00, \
        0x22, 0x03, 0x91, 0x20, 0x00, 0x23, 0x03, 0x91, 0x20, 0x00, /* outputs off */             \
        0x1D, 0x03, 0x91, 0x20, 0x01                                /* UBX-RXM-PMP on I2C */

namespace ppp::lband {
namespace {

constexpr std::array<uint8_t, kValsetBodyLength> kValsetBody = {PPP_D9S_VALSET_BODY};

// Fletcher checksum over frame bytes 2 .. end (class to the end of the payload).
constexpr uint16_t fletcher(const uint8_t *p, size_t len) {
    uint8_t a = 0, b = 0;
    for (size_t i = 0; i < len; ++i) {
        a = static_cast<uint8_t>(a + p[i]);
        b = static_cast<uint8_t>(b + a);
    }
    return static_cast<uint16_t>((a << 8) | b);
}
constexpr uint16_t kValsetCk = fletcher(kValsetBody.data() + 2, kValsetBodyLength - 2);

static_assert(fletcher(kD9sOutputOff + 3, 18) == 0x480B, "output-off frame checksum");
static_assert(fletcher(kD9sMonVerPoll + 2, 4) == 0x0E34, "MON-VER poll checksum");

// Reads the module's waiting count. 0, or -1 when the register read failed.
int read_count(SatelliteModule_t *m, int *count) {
    uint8_t two[2] = {0, 0};
    if (I2cTransfer(m->fd, m->addr, kRegCountHigh, two, 2) != 0) return -1;
    *count = two[0] * 256 + two[1];
    return 0;
}

// Polls the waiting count up to `tries` times, 200 ms apart, until it is not 0.
int poll_count(SatelliteModule_t *m, int tries, int *count) {
    *count = 0;
    for (int i = 0; i < tries; ++i) {
        if (read_count(m, count) != 0) return -1;
        if (*count != 0) return 0;
        clock::sleep_ms(kPollPauseMs);
    }
    return 0;
}

int cap_stream(int count) {
    if (count <= static_cast<int>(kStreamLimit)) return count;
    printf("length of satellite data is [%d], length of buff is [%d], over size of buff!!!\n",
           count, static_cast<int>(kStreamLimit));
    return static_cast<int>(kStreamLimit);
}

// Copies the field of `len` bytes at frame byte `start` of a frame read whole (`got` bytes, the
// last two the checksum) to `out`, at most `outLen` of them. The length comes from the module: a
// field that would reach past the bytes read is refused (-1).
int copy_field(const uint8_t *frame, size_t got, size_t start, size_t len, const char *name,
               uint8_t *out, unsigned outLen) {
    if (start + len > got - 2) {
        printf("%s %d claims more than the %d bytes read\n", name, static_cast<int>(len),
               static_cast<int>(got));
        return -1;
    }
    if (len > outLen) {
        printf("%s greater than buf_len\r\n", name);
        len = outLen;
    }
    if (len > 0) memcpy(out, frame + start, len);
    return static_cast<int>(len);
}

}  // namespace

void ubx_checksum(const uint8_t *p, size_t len, uint8_t *ck_a, uint8_t *ck_b) {
    const uint16_t ck = fletcher(p, len);
    *ck_a = static_cast<uint8_t>(ck >> 8);
    *ck_b = static_cast<uint8_t>(ck);
}

// A KWS data frame: 0x55, length N (big-endian), N data bytes, CRC-16 of the marker, length and
// data (big-endian). A frame with a wrong marker, an empty or oversized length or a wrong CRC
// yields no data; nothing outside the `len` bytes read is looked at.
int FindSatelliteDataEnd(const uint8_t *frame, uint8_t *out, unsigned len) {
    LogMsg(7, "func = %s,line=%d\n", __func__, __LINE__);
    if (frame == nullptr || out == nullptr || len < 5) {
        LogMsg(7, "I get the error date\n");
        return 0;
    }
    const unsigned n = get_be16(frame + 1);
    if (frame[0] != 0x55 || n == 0 || n + 5 > len) {
        LogMsg(7, "I get the error date\n");
        return 0;
    }
    const uint16_t received = get_be16(frame + n + 3);
    LogMsg(7, "date_crc = 0x%x date_len = %d \n", received, static_cast<int>(n));
    if (received != crc16_ccitt(frame, static_cast<int>(n + 3))) {
        LogMsg(3, "CRC error!!!\n");
        return 0;
    }
    LogMsg(7, "I get the date,now copy!\n");
    memcpy(out, frame + 3, n);
    return static_cast<int>(n);
}

}  // namespace ppp::lband

using namespace ppp::lband;

extern "C" {

uint8_t D9S_I2C[90] = {PPP_D9S_VALSET_BODY, static_cast<uint8_t>(kValsetCk >> 8),
                       static_cast<uint8_t>(kValsetCk & 0xFF)};

uint16_t crc16_ccitt(const uint8_t *buf, int len) {
    uint16_t crc = 0;
    if (buf == nullptr) return crc;
    for (int i = 0; i < len; ++i) {
        crc = static_cast<uint16_t>(crc ^ (buf[i] << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                      : static_cast<uint16_t>(crc << 1);
        }
    }
    return crc;
}

int SendD9sCmd(SatelliteModule_t *m, const uint8_t *msg, unsigned len) {
    if (m == nullptr) return -6;
    if ((msg == nullptr && len > 0) || len > kStreamLimit - 1) {
        LogMsg(3, "[%s]-[%d]: message of %u bytes refused.\r\n", __func__, __LINE__, len);
        return -1;
    }
    uint8_t buf[kStreamLimit];
    int count = 0;
    if (poll_count(m, 10, &count) != 0) {
        puts("can not write 0xFD");
        return -3;
    }
    printf("the useless data number :streamlen=%d\n", count);
    count = cap_stream(count);
    if (count != 0) {
        I2cTransfer(m->fd, m->addr, kRegStream, buf, static_cast<unsigned>(count));  // discarded
    }
    ppp::clock::sleep_ms(100);
    buf[0] = kRegStream;
    if (len > 0) memcpy(buf + 1, msg, len);
    if (I2cWrite1K(m->fd, m->addr, buf, len + 1) != 0) {
        puts("can not write the d9s cmd");
        return -1;
    }
    return 0;
}

// One read of the module's output is taken as exactly one UBX frame: its last two bytes are the
// checksum over everything from the class byte on. A read that is not one whole valid frame
// (several frames, a cut frame, a frame whose lengths claim more than was read) is dropped
// whole and reported; the next call starts afresh with whatever the module holds then.
int GetD9sData(SatelliteModule_t *m, uint8_t *out, unsigned outLen) {
    if (m == nullptr) return -6;
    if (out == nullptr) outLen = 0;
    int count = 0;
    if (poll_count(m, 10, &count) != 0) {
        puts("can not write 0xFD");
        return -1;
    }
    printf("D9S_read Data :streamlen=%d\n", count);
    if (count == 0) {
        puts("read no data");
        return 0;
    }
    count = cap_stream(count);
    uint8_t frame[kStreamLimit];
    memset(frame, 0, sizeof frame);
    if (I2cTransfer(m->fd, m->addr, kRegStream, frame, static_cast<unsigned>(count)) != 0) {
        puts("can not read the data");
        return -3;
    }
    const size_t got = static_cast<size_t>(count);
    if (got < kUbxOverhead) {
        printf("only %d bytes read, no UBX frame\n", count);
        return -1;
    }
    const uint8_t msg_class = frame[2];
    const uint8_t msg_id = frame[3];
    const size_t payload_len = get_le16(frame + 4);
    LogMsg(7, "data_len = %d\n", static_cast<int>(payload_len));

    uint8_t ck_a = 0, ck_b = 0;
    ubx_checksum(frame + 2, got - 4, &ck_a, &ck_b);
    if (ck_a != frame[got - 2] || ck_b != frame[got - 1]) {
        printf("CK_A=0x%x, CK_B=0x%x\n", frame[got - 2], frame[got - 1]);
        printf("CK_C = 0x%x, CK_D = 0x%x\n", ck_a, ck_b);
        puts("CRC ERR !!!!");
        return -1;
    }

    if (msg_class == 0x02 && msg_id == 0x72) {  // UBX-RXM-PMP
        const size_t user_len = got >= 10 ? get_le16(frame + 8) : 0;
        return copy_field(frame, got, kPmpUserData, user_len, "user_data_len", out, outLen);
    }
    if (msg_class == 0x0A && msg_id == 0x04) {  // UBX-MON-VER
        return copy_field(frame, got, kUbxHeader, payload_len, "data_len", out, outLen);
    }
    return -6;
}

int GetD9sAck(SatelliteModule_t *m) {
    if (m == nullptr) return -6;
    int count = 0;
    if (poll_count(m, 30, &count) != 0) {
        puts("can not write 0xFD");
        return -3;
    }
    printf("kws_ack_nak streamlen=%d\n", count);
    if (count > kAckBuffer) {
        printf("length of kws_ack_nak is [%d], length of ubx_res is [%d], over size of buff!!!\n",
               count, kAckBuffer);
        count = kAckBuffer;
    }
    if (count == 0) {
        puts("no ack return\r");
        return -1;
    }
    uint8_t res[kAckBuffer] = {0};
    if (I2cTransfer(m->fd, m->addr, kRegStream, res, static_cast<unsigned>(count)) != 0) {
        puts("can not recevice the D9S ack");
        return -3;
    }
    for (int i = 0; i < count; ++i) printf("res_ack[%d]=0x%x\n", i, res[i]);
    if (count < 4) return -1;  // too short to hold the id byte
    if (res[3] == 0x01) {
        puts("received ack");
        return 0;
    }
    if (res[3] == 0x00) {
        puts("received nak");
        return 0;
    }
    return -1;
}

int CloseD9sUbxData(SatelliteModule_t *m) {
    if (SendD9sCmd(m, kD9sOutputOff, sizeof kD9sOutputOff) != 0) {
        puts("close d9s ubx data fail ");
        return -1;
    }
    if (GetD9sAck(m) < 0) {
        puts("can not get the D9S Ack");
        return -1;
    }
    puts("have receive the D9s Ack");
    return 0;
}

int GetSatelliteData(SatelliteModule_t *m, uint8_t *out, unsigned outLen) {
    LogMsg(7, "func = %s,line=%d\n", __func__, __LINE__);
    if (m == nullptr || m->i2c_path == nullptr) return -6;
    LogMsg(7, "i2c_path is %s\n", m->i2c_path);
    if (out == nullptr) outLen = 0;

    if (m->addr == kKwsAddr) {
        if (outLen > kKwsMaxBytes) {
            fputs("I can only write MAX_BYTES bytes at a time!\n", stderr);
            outLen = kKwsMaxBytes;
        }
        uint8_t frame[kKwsMaxBytes + 1];
        memset(frame, 0, sizeof frame);
        m->cmd = kKwsData;
        if (I2cWrite(m->fd, m->addr, m->cmd, 4) != 0) {
            puts("KWS-write is fial!");
            return -3;
        }
        if (I2cRead(m->fd, m->addr, frame, outLen) != 0) {
            puts("KWS-read is fial!");
            return -3;
        }
        return FindSatelliteDataEnd(frame, out, outLen);
    }
    if (m->addr != kD9sAddr && m->addr != kD9sAltAddr) {
        puts("i2c address error\r");
        return -3;
    }
    if (m->pmp_output_on == 0) {
        if (SendD9sCmd(m, D9S_I2C, sizeof D9S_I2C) != 0) {
            puts(" write the D9S_I2C cmd error");
            return -3;
        }
        if (GetD9sAck(m) < 0) {
            puts("can not get the D9S Ack");
            return -3;
        }
        puts("have receive the D9s Ack");
        m->pmp_output_on = 1;
    }
    return GetD9sData(m, out, outLen);
}

}  // extern "C"

#undef PPP_D9S_VALSET_BODY
#undef PPP_LE64
#undef PPP_LE32
#undef PPP_LE16
#undef PPP_LE8
