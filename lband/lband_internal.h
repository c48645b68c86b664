// Internal parts of the L-band module code: the bus seam, byte-order helpers and the functions
// that are not exported.
#ifndef PPP_LBAND_INTERNAL_H
#define PPP_LBAND_INTERNAL_H

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cstddef>
#include <cstdint>

#include "lband/ppp_lband.h"

namespace ppp::lband {

// The bus seam. Every I2C transaction of the library is one call of `rdwr` (in production
// ioctl(fd, I2C_RDWR, data)); the two adapter settings made after opening the device go
// through `set_param` (ioctl(fd, I2C_TIMEOUT or I2C_RETRIES, value)), so that a simulated bus
// sees them too. Tests install simulated devices behind it.
class BusSeam {
  public:
    virtual ~BusSeam() = default;
    // Returns what ioctl would: the number of messages transferred, or -1 with errno.
    virtual int rdwr(int fd, i2c_rdwr_ioctl_data *data) = 0;
    virtual int set_param(int fd, unsigned long request, unsigned long value) = 0;
};

// Installs `seam` for every later transaction; null restores the kernel. The caller keeps the
// seam alive until it is replaced and no transaction is running.
void install_bus(BusSeam *seam);
BusSeam &bus();

// Sets the adapter's time-out (10 units of 10 ms) and retries (5) on a freshly opened device.
void configure_adapter(int fd);

// Opens m's bus device read-write into m->fd (a descriptor above 0) and configures the adapter;
// false (reported on standard output, m->fd negative) when the device cannot be opened.
bool open_module_bus(SatelliteModule_t *m);

// Test hook: the single-byte read count goes back to its value at load time (1).
void reset_single_byte_reads();

// Module ownership. The satellite worker claims the module for as long as it runs and the
// firmware update for its length; a second claim fails instead of sharing the bus.
bool claim_module();
void release_module();

// Byte order helpers; frames are never read by casting over a buffer.
inline uint16_t get_le16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint16_t get_be16(const uint8_t *p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// UBX frame layout.
constexpr size_t kUbxHeader = 6;       // sync, sync, class, id, length (LE16)
constexpr size_t kUbxOverhead = 8;     // header and two checksum bytes
constexpr size_t kPmpUserData = 30;    // frame byte where RXM-PMP user data starts
constexpr size_t kStreamLimit = 1024;  // bytes read from the module's stream at a time
constexpr unsigned kKwsAddr = 0x45;
constexpr unsigned kD9sAddr = 0x43;
constexpr unsigned kD9sAltAddr = 0x42;

// KWS command words (03 55 code xor), as written least significant byte first.
constexpr uint32_t kKwsModel = 0x56005503u;
constexpr uint32_t kKwsSoftware = 0x57015503u;
constexpr uint32_t kKwsHardware = 0x54025503u;
constexpr uint32_t kKwsData = 0xFCAA5503u;
constexpr uint32_t kKwsUpdate = 0xCF995503u;
constexpr unsigned kKwsMaxBytes = 24;  // MAX_BYTES: one KWS data read

// The 8-bit Fletcher checksum of UBX over `len` bytes.
void ubx_checksum(const uint8_t *p, size_t len, uint8_t *ck_a, uint8_t *ck_b);

// Unpacks a KWS data frame of `len` bytes into `out`: N data bytes, or 0.
int FindSatelliteDataEnd(const uint8_t *frame, uint8_t *out, unsigned len);

// The probe handed to the bus scan: identifies the module at `addr2`.
int probeSatelliteAddress(int addr, SatelliteModule_t *m, unsigned addr2);

// Firmware update steps.
long long getFileSize(const char *path);
int satellite_update(int fd, unsigned addr, const char *path);
int xmodemSendImage(int fd, unsigned addr, const uint8_t *image, int size);

// The UBX frames sent to the NEO-D9S besides D9S_I2C: the MON-VER poll, and the output-off
// UBX-CFG-VALSET (PMP and one other output off), sent after one lone sync byte.
inline constexpr uint8_t kD9sMonVerPoll[8] = {0xB5, 0x62, 0x0A, 0x04, 0x00, 0x00, 0x0E, 0x34};
inline constexpr uint8_t kD9sOutputOff[23] = {0xB5, 0xB5, 0x62, 0x06, 0x8A, 0x0E, 0x00, 0x00,
                                              0x07, 0x00, 0x00, 0x1D, 0x03, 0x91, 0x20, 0x00,
                                              0x1E, 0x03, 0x91, 0x20, 0x00, 0x48, 0x0B};

}  // namespace ppp::lband

#endif
