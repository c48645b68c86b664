/* The L-band correction module on the I2C bus: bus transactions, UBX messaging with the u-blox
 * NEO-D9S (address 0x43 or 0x42), the KWS module's command words and frames (address 0x45),
 * module power and lifecycle, and the KWS module's firmware update over XMODEM-1K.
 *
 * Result codes of this layer: 0 or a count is success; -1 write or checksum failure (or a
 * cancel by the module during a firmware update), -2 no XMODEM start byte, -3 bus transfer
 * failure, -4 device or file cannot be opened or read (or a block not acknowledged), -5 no
 * memory (or the end of a transfer not acknowledged), -6 missing record or path, or a module
 * that is not known.
 *
 * A module record is used by one thread at a time. The library's satellite worker owns the
 * module while it runs; SatelliteUpdate refuses to run then (-4). */
#ifndef PPP_LBAND_H
#define PPP_LBAND_H

#include <stddef.h>
#include <stdint.h>

#include "util/ppp_export.h"

PPP_EXTERN_C_BEGIN

/* The module record. Users set `fd` to -1 and point the two paths at their texts before the
 * first SatellitInit; SatellitInit fills the rest. */
typedef struct {
    int32_t fd;             /* open i2c-dev descriptor, -1 when closed */
    uint32_t addr;          /* 7-bit bus address: 0x45 KWS module, 0x43/0x42 NEO-D9S */
    uint32_t cmd;           /* KWS command word last sent */
    char model[16];         /* "D9S", or the KWS module's model answer */
    const char *i2c_path;   /* i2c-dev device path */
    const char *power_path; /* power control file ("1" on, "0" off) */
    char sw_version[24];    /* software version text */
    char hw_version[24];    /* hardware version text */
    int32_t pmp_output_on;  /* 1 once the NEO-D9S's PMP output was configured */
} SatelliteModule_t;

/* ---- Bus transactions. Each is one I2C_RDWR transfer on an open descriptor. ---- */

/* One write of `len` bytes. 0, or -3. */
PPP_EXPORT int I2cWrite1K(int fd, unsigned addr, uint8_t *buf, unsigned len);
/* One write of the first `len` (0..4) bytes of `value`, least significant first. 0, or -3. */
PPP_EXPORT int I2cWrite(int fd, unsigned addr, uint32_t value, uint8_t len);
/* Writes the register number, then reads `len` bytes, in one combined transfer. 0, or -3. */
PPP_EXPORT int I2cTransfer(int fd, unsigned addr, uint8_t reg, uint8_t *buf, unsigned len);
/* Reads one byte into `*byte` and returns its value; a failed transfer leaves `*byte` as it
 * was. The second call in the life of the process waits 10 s first. */
PPP_EXPORT int I2cReadByte(int fd, unsigned addr, uint8_t *byte);
/* Reads `len` bytes and stores a zero at buf[len]: `buf` must hold len + 1 bytes. 0, or -3. */
PPP_EXPORT int I2cRead(int fd, unsigned addr, uint8_t *buf, unsigned len);
/* An empty write: 1 when a device answers at `addr`, negative otherwise. */
PPP_EXPORT int I2CDeviceTest(int fd, unsigned addr);
/* Tests addresses 0x00-0x7F; 0 at the first answering address `probe` accepts (returns 0
 * for), else -6. */
PPP_EXPORT int I2CDeviceScan(int fd, SatelliteModule_t *module,
                             int (*probe)(int addr, SatelliteModule_t *module, unsigned addr2));

/* ---- Messaging. ---- */

/* CRC-16/XMODEM: polynomial 0x1021, initial 0, no reflection, no final xor. */
PPP_EXPORT uint16_t crc16_ccitt(const uint8_t *buf, int len);
/* The UBX-CFG-VALSET frame that configures the NEO-D9S's PMP reception and output. */
PPP_EXPORT extern uint8_t D9S_I2C[90];

/* Drains the module's output, then writes 0xFF and the `len` (at most 1023) message bytes.
 * 0, -1 write failed, -3 count read failed. */
PPP_EXPORT int SendD9sCmd(SatelliteModule_t *m, const uint8_t *msg, unsigned len);
/* Reads the waiting bytes as one UBX frame: the user data of an RXM-PMP frame or the payload of
 * a MON-VER frame into `out`. Count, 0 nothing waiting, -1 checksum error, short or failed
 * count read, -3 stream read failed, -6 another frame. */
PPP_EXPORT int GetD9sData(SatelliteModule_t *m, uint8_t *out, unsigned outLen);
/* 0 for ACK-ACK or ACK-NAK, -1 nothing or something else, -3 bus failure. */
PPP_EXPORT int GetD9sAck(SatelliteModule_t *m);
/* Switches the NEO-D9S's PMP output off. 0, or -1. */
PPP_EXPORT int CloseD9sUbxData(SatelliteModule_t *m);
/* Correction bytes from the module into `out`: a count, 0 when nothing is ready, or negative
 * on a read error. Configures the NEO-D9S's PMP output once per initialisation first. */
PPP_EXPORT int GetSatelliteData(SatelliteModule_t *m, uint8_t *out, unsigned outLen);

/* ---- Lifecycle and power. ---- */

/* Powers the module, opens the bus, finds and identifies the module. 0, -6 record or path
 * missing, -4 the bus device cannot be opened, else the last identification result. */
PPP_EXPORT int SatellitInit(SatelliteModule_t *m);
/* Closes the bus and switches the power off. 0, or -6. */
PPP_EXPORT int SatellitClose(SatelliteModule_t *m);
/* Identifies the module at `addr`. 0, -6, -3 or the version read's result. */
PPP_EXPORT int GetSatellitInfo(SatelliteModule_t *m);
/* Mode 1 on, 0 off, 2 off, 1 s pause, on. The last write's result (1 written), 0 when the file
 * cannot be opened or the mode is unknown, -6 record or path missing. */
PPP_EXPORT int KwsPowerControl(SatelliteModule_t *m, int mode);

/* ---- Firmware update of the KWS module. ---- */

/* Sends the image file at `path` over XMODEM-1K. The bytes sent in blocks, or -6, -4 (bus
 * device or image cannot be opened or read, module busy, block not acknowledged), -3 command
 * word not written, -5 no memory or end not acknowledged, -1 cancelled, -2 no start byte. */
PPP_EXPORT int SatelliteUpdate(SatelliteModule_t *m, const char *path);

PPP_EXTERN_C_END

#if UINTPTR_MAX == 0xFFFFFFFFu
#ifdef __cplusplus
static_assert(sizeof(SatelliteModule_t) == 88, "module record on 32-bit");
static_assert(offsetof(SatelliteModule_t, i2c_path) == 28, "module record on 32-bit");
#else
_Static_assert(sizeof(SatelliteModule_t) == 88, "module record on 32-bit");
_Static_assert(offsetof(SatelliteModule_t, i2c_path) == 28, "module record on 32-bit");
#endif
#endif

#endif /* PPP_LBAND_H */
