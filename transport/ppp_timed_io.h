/* Timed and exact-count operations on any descriptor (serial port, socket, pipe).
 *
 * Failures are reported the POSIX way: -1 with errno; a time-out sets errno to ETIMEDOUT.
 * A signal does not cut a wait short: the wait goes on for the time that was left. Any
 * descriptor number is accepted. No state, no locks: any thread may call them on descriptors it
 * owns. Writes to a socket never raise SIGPIPE. */
#ifndef PPP_TIMED_IO_H
#define PPP_TIMED_IO_H

#include <netinet/in.h>
#include <stddef.h>

#include "util/ppp_export.h"

PPP_EXTERN_C_BEGIN

/* 0 when `fd` is readable within `timeout` ms, else -1 (errno ETIMEDOUT, or the wait's error).
 * A time-out of 0 looks once without waiting. */
PPP_EXPORT int readTimeout(int fd, unsigned int timeout);
/* The same for writability; a time-out of 0 returns 0 at once without looking. */
PPP_EXPORT int writeTimeout(int fd, unsigned int timeout);
/* Accepts a connection on the listening `fd`, waiting at most `wait_seconds` (0: blocks in
 * accept). `addr` (may be null) receives the peer. The new descriptor (close-on-exec), or -1. */
PPP_EXPORT int acceptTimeout(int fd, struct sockaddr_in *addr, unsigned int wait_seconds);
/* Connects `fd` to `addr`, waiting at most `wait_seconds` (0: a plain blocking connect). 0, or
 * -1 with errno (ETIMEDOUT, ECONNREFUSED, ...). After a wait the descriptor is blocking, also
 * when it was non-blocking before and when the connect failed. */
PPP_EXPORT int connectTimeout(int fd, struct sockaddr_in *addr, unsigned int wait_seconds);
/* Reads exactly `n` bytes: `n`, fewer when the input ended first, or -1. */
PPP_EXPORT int readn(int fd, void *buf, size_t n);
/* Writes exactly `n` bytes: `n`, fewer when a write wrote nothing, or -1. */
PPP_EXPORT int writen(int fd, const void *buf, size_t n);
/* Waits up to `timeout` ms, then reads once: the count (0 at end of input), -1 time-out, -2 the
 * wait failed, -3 the read failed. */
PPP_EXPORT int timeoutRead(int fd, void *buf, size_t len, unsigned int timeout);

PPP_EXTERN_C_END

#endif /* PPP_TIMED_IO_H */
