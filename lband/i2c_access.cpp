// Bus transactions on the i2c-dev device: plain writes and reads, the register read, the
// single-byte read, the address probe and the bus scan. None of them opens or closes the device.
#include <sys/ioctl.h>

#include <atomic>
#include <cstdio>

#include "lband/lband_internal.h"
#include "record/ppp_log.h"
#include "util/clock.h"

namespace ppp::lband {
namespace {

class KernelBus final : public BusSeam {
  public:
    int rdwr(int fd, i2c_rdwr_ioctl_data *data) override { return ioctl(fd, I2C_RDWR, data); }
    int set_param(int fd, unsigned long request, unsigned long value) override {
        return ioctl(fd, request, value);
    }
};

KernelBus g_kernel_bus;
// atomic: replaced by tests while no transaction runs, read by every transaction.
std::atomic<BusSeam *> g_seam{nullptr};

// Single-byte reads since load, starting at 1; only the second one waits. It stops counting at
// 3 so that it can never come round to 2 again. atomic: any thread may update.
std::atomic<int> g_single_byte_reads{1};

// The kernel's message length field is 16 bits.
constexpr unsigned kMaxMessage = 0xFFFF;

int transfer(int fd, i2c_msg *msgs, unsigned count) {
    i2c_rdwr_ioctl_data data{msgs, count};
    return bus().rdwr(fd, &data);
}

int report_failure(const char *format, int rc) {
    perror("ioctl()");
    fprintf(stderr, format, rc);
    return -3;
}

bool length_ok(const char *func, unsigned len) {
    if (len <= kMaxMessage) return true;
    LogMsg(3, "[%s]-[%d]: transfer of %u bytes is too long.\r\n", func, __LINE__, len);
    return false;
}

}  // namespace

void install_bus(BusSeam *seam) {
    g_seam.store(seam, std::memory_order_release);
}

BusSeam &bus() {
    BusSeam *seam = g_seam.load(std::memory_order_acquire);
    return seam != nullptr ? *seam : g_kernel_bus;
}

void configure_adapter(int fd) {
    // 10 units of 10 ms, then 5 retries; the results do not matter.
    bus().set_param(fd, I2C_TIMEOUT, 10);
    bus().set_param(fd, I2C_RETRIES, 5);
}

void reset_single_byte_reads() {
    g_single_byte_reads.store(1);
}

}  // namespace ppp::lband

using namespace ppp::lband;

extern "C" {

int I2cWrite1K(int fd, unsigned addr, uint8_t *buf, unsigned len) {
    LogMsg(7, "func = %s,line=%d,len = %d\n", __func__, __LINE__, static_cast<int>(len));
    if (!length_ok(__func__, len) || (buf == nullptr && len > 0)) return -3;
    i2c_msg msg{static_cast<__u16>(addr), 0, static_cast<__u16>(len), buf};
    const int rc = transfer(fd, &msg, 1);
    if (rc < 0) return report_failure("ioctl returned %d\n", rc);
    LogMsg(7, "Write %d bytes to satellite at 0x%02x\n", static_cast<int>(len), addr);
    return 0;
}

int I2cWrite(int fd, unsigned addr, uint32_t value, uint8_t len) {
    LogMsg(7, "func = %s,line=%d\n", __func__, __LINE__);
    if (len > 4) {
        LogMsg(3, "[%s]-[%d]: a command word has at most 4 bytes, not %d.\r\n", __func__, __LINE__,
               len);
        return -3;
    }
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    i2c_msg msg{static_cast<__u16>(addr), 0, len, bytes};
    const int rc = transfer(fd, &msg, 1);
    if (rc < 0) return report_failure("ioctl returned %d\n", rc);
    if (len != 0) {
        LogMsg(7, "Wrote %d bytes to satellite at 0x%02x, commed %08x\n", len, addr, value);
    }
    return 0;
}

int I2cTransfer(int fd, unsigned addr, uint8_t reg, uint8_t *buf, unsigned len) {
    if (!length_ok(__func__, len) || (buf == nullptr && len > 0)) return -3;
    uint8_t reg_byte = reg;
    i2c_msg msgs[2] = {{static_cast<__u16>(addr), 0, 1, &reg_byte},
                       {static_cast<__u16>(addr), I2C_M_RD, static_cast<__u16>(len), buf}};
    const int rc = transfer(fd, msgs, 2);
    if (rc < 0) return report_failure("qev ioctl returned %d\n", rc);
    return 0;
}

int I2cReadByte(int fd, unsigned addr, uint8_t *byte) {
    LogMsg(7, "func = %s,line=%d\n", __func__, __LINE__);
    if (byte == nullptr) return 0;
    i2c_msg msg{static_cast<__u16>(addr), I2C_M_RD, 1, byte};
    int seen = g_single_byte_reads.load();
    while (seen < 3 && !g_single_byte_reads.compare_exchange_weak(seen, seen + 1)) {
    }
    if (seen == 2) ppp::clock::sleep_ms(10000);
    transfer(fd, &msg, 1);  // a failed read leaves the caller's cleared byte
    LogMsg(7, "Read bytes is 0x%02x\n", *byte);
    return *byte;
}

int I2cRead(int fd, unsigned addr, uint8_t *buf, unsigned len) {
    LogMsg(7, "func = %s,line=%d\n", __func__, __LINE__);
    if (!length_ok(__func__, len) || buf == nullptr) return -3;
    i2c_msg msg{static_cast<__u16>(addr), I2C_M_RD, static_cast<__u16>(len), buf};
    const int rc = transfer(fd, &msg, 1);
    if (rc < 0) return report_failure("ioctl returned %d\n", rc);
    buf[len] = 0;
    for (unsigned i = 0; i < len; ++i) {
        LogMsg(7, "%d:0x%02x\t", static_cast<int>(i + 1), buf[i]);
        if ((i + 1) % 6 == 0) LogMsg(7, "\n");
    }
    return 0;
}

int I2CDeviceTest(int fd, unsigned addr) {
    uint8_t none = 0;
    i2c_msg msg{static_cast<__u16>(addr), 0, 0, &none};
    return transfer(fd, &msg, 1);
}

int I2CDeviceScan(int fd, SatelliteModule_t *module,
                  int (*probe)(int addr, SatelliteModule_t *module, unsigned addr2)) {
    if (probe == nullptr) return -6;
    for (unsigned addr = 0x00; addr <= 0x7F; ++addr) {
        if (I2CDeviceTest(fd, addr) == 1 && probe(static_cast<int>(addr), module, addr) == 0) {
            return 0;
        }
    }
    return -6;
}

}  // extern "C"
