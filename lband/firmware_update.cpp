// Firmware update of the KWS module: one command word puts it into its update mode, then the
// image goes over XMODEM-1K (1024-byte blocks, CRC-16 or additive checksum as the module asks),
// every protocol byte and block a plain I2C write or a one-byte I2C read at address 0x45.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lband/lband_internal.h"
#include "record/ppp_log.h"
#include "util/clock.h"

namespace ppp::lband {
namespace {

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEot = 0x04;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kNak = 0x15;
constexpr uint8_t kCan = 0x18;
constexpr uint8_t kCrcStart = 'C';
constexpr uint8_t kPad = 0x1A;

constexpr int kBlockData = 1024;
constexpr int kStartTries = 16;
constexpr int kBlockTries = 10;
constexpr int kEotTries = 10;

// The largest image whose block count still fits the int result.
constexpr long long kMaxImage = INT_MAX - kBlockData;

uint8_t read_byte(int fd, unsigned addr) {
    uint8_t byte = 0;
    I2cReadByte(fd, addr, &byte);
    return byte;
}

void send_byte(int fd, unsigned addr, uint8_t byte) {
    I2cWrite(fd, addr, byte, 1);
}

// Fills `block` for the image bytes from `sent` on; returns the block's length on the bus.
unsigned build_block(uint8_t *block, uint8_t number, bool crc_mode, const uint8_t *image, int size,
                     int sent) {
    block[0] = kStx;
    block[1] = number;
    block[2] = static_cast<uint8_t>(255 - number);
    uint8_t *data = block + 3;
    memset(data, 0, kBlockData);
    const int left = size - sent;
    if (left >= kBlockData) {
        memcpy(data, image + sent, kBlockData);
    } else {
        if (left > 0) memcpy(data, image + sent, static_cast<size_t>(left));
        data[left] = kPad;
    }
    if (crc_mode) {
        const uint16_t crc = crc16_ccitt(data, kBlockData);
        block[3 + kBlockData] = static_cast<uint8_t>(crc >> 8);
        block[4 + kBlockData] = static_cast<uint8_t>(crc);
        return 3 + kBlockData + 2;
    }
    unsigned sum = 0;
    for (int i = 0; i < kBlockData; ++i) sum += data[i];
    block[3 + kBlockData] = static_cast<uint8_t>(sum);
    return 3 + kBlockData + 1;
}

}  // namespace

long long getFileSize(const char *path) {
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0) return -1;
    return static_cast<long long>(st.st_size);
}

// The sender's side of XMODEM-1K. The module starts it with "C" (CRC-16) or NAK (checksum);
// each block is acknowledged with ACK, anything else makes the same block go again; two CAN in a
// row at any answer point end the transfer.
int xmodemSendImage(int fd, unsigned addr, const uint8_t *image, int size) {
    if (size < 0 || (image == nullptr && size > 0)) return -4;
    bool crc_mode = false;
    bool started = false;
    for (int i = 0; i < kStartTries && !started; ++i) {
        const uint8_t c = read_byte(fd, addr);
        if (c == kCrcStart || c == kNak) {
            crc_mode = c == kCrcStart;
            started = true;
        } else if (c == kCan && read_byte(fd, addr) == kCan) {
            send_byte(fd, addr, kAck);
            return -1;
        }
    }
    if (!started) {
        for (int i = 0; i < 3; ++i) send_byte(fd, addr, kCan);
        return -2;
    }

    uint8_t block[3 + kBlockData + 2];
    uint8_t number = 1;
    int sent = 0;
    while (size - sent >= 0) {
        const unsigned len = build_block(block, number, crc_mode, image, size, sent);
        bool acked = false;
        for (int i = 0; i < kBlockTries && !acked; ++i) {
            I2cWrite1K(fd, addr, block, len);
            const uint8_t answer = read_byte(fd, addr);
            if (answer == kAck) {
                acked = true;
            } else if (answer == kCan && read_byte(fd, addr) == kCan) {
                send_byte(fd, addr, kAck);
                return -1;
            }
        }
        if (!acked) return -4;
        ++number;  // wraps after 255
        sent += kBlockData;
    }

    for (int i = 0; i < kEotTries; ++i) {
        send_byte(fd, addr, kEot);
        if (read_byte(fd, addr) == kAck) return sent;
    }
    return -5;
}

namespace {

// An image read whole into memory.
struct Image {
    uint8_t *bytes = nullptr;
    int size = 0;
    Image() = default;
    Image(const Image &) = delete;
    Image &operator=(const Image &) = delete;
    ~Image() { free(bytes); }
};

// Reads the image file whole: 0, -4 it cannot be opened or read, is no regular file (a device
// such as /dev/null, a directory) or is empty, -5 it is too large or there is no memory for it.
int read_image(const char *path, Image *image) {
    const int file = path != nullptr ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    struct stat st;
    if (file < 0 || fstat(file, &st) != 0) {
        puts("open error");
        if (file >= 0) close(file);
        return -4;
    }
    int rc = 0;
    if (!S_ISREG(st.st_mode)) {
        LogMsg(3, "[%s]-[%d]: firmware image [%s] is not a regular file, update refused.\r\n",
               "satellite_update", __LINE__, path);
        rc = -4;
    } else if (st.st_size == 0) {
        LogMsg(3, "[%s]-[%d]: firmware image [%s] is empty, update refused.\r\n",
               "satellite_update", __LINE__, path);
        rc = -4;
    } else if (st.st_size > kMaxImage) {
        LogMsg(3, "[%s]-[%d]: image of %lld bytes is too large.\r\n", "satellite_update", __LINE__,
               static_cast<long long>(st.st_size));
        rc = -5;
    }
    if (rc != 0) {
        close(file);
        return rc;
    }
    const auto size = static_cast<int>(st.st_size);
    LogMsg(7, "%s size is %d\n", path, size);
    image->bytes = static_cast<uint8_t *>(malloc(static_cast<size_t>(size)));
    if (image->bytes == nullptr) {
        puts("malloc error!");
        close(file);
        return -5;
    }
    LogMsg(7, "malloc ok!\n");
    const ssize_t got = read(file, image->bytes, static_cast<size_t>(size));
    close(file);
    if (got < size) {
        LogMsg(3, "read update file error!\n");
        return -4;  // the image could not be read whole
    }
    LogMsg(7, "read update file ok!\n");
    image->size = size;
    return 0;
}

int send_image(int fd, unsigned addr, const Image &image) {
    const int rc = xmodemSendImage(fd, addr, image.bytes, image.size);
    if (rc >= 0) {
        LogMsg(6, "Xmodem successfully transmitted %d bytes\n", rc);
    } else {
        LogMsg(3, "Xmodem transmit error: status: %d\n", rc);
    }
    return rc;
}

}  // namespace

int satellite_update(int fd, unsigned addr, const char *path) {
    LogMsg(7, "func = %s,line=%d\n", "satellite_update", __LINE__);
    Image image;
    const int rc = read_image(path, &image);
    return rc < 0 ? rc : send_image(fd, addr, image);
}

}  // namespace ppp::lband

using namespace ppp::lband;

extern "C" int SatelliteUpdate(SatelliteModule_t *m, const char *path) {
    LogMsg(7, "func = %s,line=%d\n", __func__, __LINE__);
    if (m == nullptr) return -6;
    // The image is read and checked before the module is switched on or told to wait for it, so
    // a wrong file leaves the module's firmware alone.
    Image image;
    const int read_rc = read_image(path, &image);
    if (read_rc < 0) return read_rc;
    if (!claim_module()) {
        LogMsg(3, "[%s]-[%d]: the L-band module is in use, update refused.\r\n", __func__,
               __LINE__);
        return -4;
    }
    KwsPowerControl(m, 1);
    ppp::clock::sleep_ms(5000);  // power-on settling
    if (m->i2c_path == nullptr) {
        release_module();
        return -6;
    }
    LogMsg(7, "i2c_path is %s\n", m->i2c_path);
    if (m->fd > 0) close(m->fd);
    if (!open_module_bus(m)) {
        release_module();
        return -4;
    }
    int rc;
    if (I2cWrite(m->fd, kKwsAddr, kKwsUpdate, 4) != 0) {
        printf("KWS-write is file!");
        rc = -3;
    } else {
        LogMsg(7, "file name  is %s\n", path);
        rc = send_image(m->fd, kKwsAddr, image);
    }
    close(m->fd);
    m->fd = -1;
    release_module();
    return rc;
}
