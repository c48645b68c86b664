/* Serial ports and the GNSS receiver port.
 *
 * The serial operations work on any terminal descriptor and keep no state; callers serialise
 * their use of one descriptor. The GNSS receiver port is one process-wide port whose device
 * path and rate come from the service configuration. Time-outs are milliseconds. */
#ifndef PPP_SERIAL_H
#define PPP_SERIAL_H

#include <pthread.h>
#include <stddef.h>
#include <termios.h>

#include "util/ppp_export.h"

PPP_EXTERN_C_BEGIN

/* The GNSS receiver port record. */
typedef struct {
    int fd;               /* 0 before InitGNSSDev, > 0 while open, the negative open_tty code
                             after a failed open, -1 after CloseGNSSDev */
    int baudrate;         /* configured rate [bit/s] */
    char dev_name[16];    /* device path, NUL-terminated */
    pthread_mutex_t lock; /* guards reads and flushes of the port */
} GNSSPort_t;

/* Opens `dev` and sets it to raw mode: `baudrate` [bit/s] (576000, 460800, 230400, 115200,
 * 57600, 38400, 19200, 9600, 4800, 2400, 1200 or 300), `databits` 7 or 8, `stopbits` 1 or 2,
 * `parity` N, E, O or S (either case), no flow control, reads return what arrived or 0 after
 * 15 s without input. `open_mode` above 1 opens it non-blocking. The descriptor (3 or more), or
 * -1 open failed, -2 setting the speed failed (also: not a terminal), -3 rate not supported,
 * -4 data size not supported, -5 parity or stop bits not supported, -6 applying the settings
 * failed. No descriptor is left open on failure; the descriptor is close-on-exec. */
PPP_EXPORT int open_tty(const char *dev, int baudrate, int databits, int stopbits, char parity,
                        int open_mode);
/* Changes the speed of an open port: 0, -2 failed, -3 rate not supported. */
PPP_EXPORT int SetBaudrate(int fd, int baudrate);
/* Changes the speed to 9600, 19200, 38400, 57600, 115200, 230400 or 460800 bit/s, or 115200
 * when `baudrate` is 0 or negative. `options` is overwritten with the port's settings before
 * use. 0; the negative tcgetattr or non-zero tcsetattr result; `baudrate` when not supported. */
PPP_EXPORT int update_uart_baudrate(int fd, int baudrate, struct termios options);
/* Waits up to `timeout` ms for input, then reads until `len` bytes are in `buf` or a read
 * returns no more. 0 done, 1 failure, 3 time-out before any input. */
PPP_EXPORT int SerialTimeoutRead(int fd, unsigned char *buf, size_t len, unsigned int timeout);
/* Waits up to `timeout` ms (0: no wait) for room, then writes once. 0 written (possibly in
 * part), 1 failure, 3 time-out. */
PPP_EXPORT int SerialTimeoutWrite(int fd, const void *buf, size_t len, unsigned int timeout);

/* Opens the GNSS receiver port (8N1, blocking) with the configured path and rate; an open port
 * is closed and opened again. 0 when open, -1 otherwise. */
PPP_EXPORT int InitGNSSDev(void);
/* Waits up to `timeout` ms, then reads once: the count, 0 when the port is not open or at end of
 * input, -1 on time-out or failure. */
PPP_EXPORT int ReadGNSSData(int reserved, void *buf, size_t len, unsigned int timeout);
/* Discards the port's pending input and output; never in the middle of a read. */
PPP_EXPORT void FlushGNSSProt(int reserved);
/* Closes the port. Reads and flushes afterwards are safe and do nothing. */
PPP_EXPORT void CloseGNSSDev(void);

PPP_EXTERN_C_END

#endif /* PPP_SERIAL_H */
