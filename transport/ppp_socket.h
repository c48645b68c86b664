/* Socket endpoints and timed socket reads and writes.
 *
 * Every operation returns a descriptor or count (0 or more) or a negative code of
 * transport/comm_errors.h. IPv4 only. No state is kept: any thread may call any operation on its
 * own descriptors. The endpoint operations set SIGPIPE to be ignored for the whole process, and
 * the socket writes never raise it, so writing to a peer that has gone fails with a code instead
 * of ending the process. Time-outs are milliseconds and bound only the wait for readiness; the
 * one read or write that follows is an ordinary call on the (normally blocking) descriptor.
 * Every socket handed out is close-on-exec (clear FD_CLOEXEC to pass one to another program). */
#ifndef PPP_SOCKET_H
#define PPP_SOCKET_H

#include <stddef.h>

#include "transport/comm_errors.h"
#include "util/ppp_export.h"

PPP_EXTERN_C_BEGIN

/* How `ip_type` reads the address text. */
enum {
    SOCKET_ADDR_DOTTED = 0,  /* dotted-decimal IPv4 text */
    SOCKET_ADDR_HOSTNAME = 1 /* host name, resolved; its first IPv4 address is used */
};

/* `flag` value that makes a listening socket non-blocking; every other value leaves it
 * blocking. */
#define SOCKET_SERVER_NONBLOCK 2048

/* Local (Unix-domain) socket paths hold at most this many characters; longer ones are refused
 * with COMM_ERR_ADDRESS. */
#define SOCKET_LOCAL_PATH_MAX 107

/* Reports the socket's keep-alive settings, then sets SO_KEEPALIVE, TCP_KEEPIDLE [s],
 * TCP_KEEPINTVL [s] and TCP_KEEPCNT. Failed settings are logged. 0, or COMM_ERR_BAD_FD. */
PPP_EXPORT int SetKeepAlive(int fd, int keepAlive, int keepIdle, int keepInterval, int keepCount);

/* Listening local stream socket at `path` (a socket file already there is replaced), backlog
 * 6, SO_KEEPALIVE on. */
PPP_EXPORT int CreatLocalSocketServer(const char *path, int flag);
/* Local stream socket connected to the listener at `path`. */
PPP_EXPORT int ConnectLocalSocket(const char *path);
/* Listening TCP socket bound to ip_addr:port, SO_REUSEADDR, keep-alive 3 s idle, 6 s interval,
 * 3 probes, backlog 6. */
PPP_EXPORT int CreatTCPSocketServer(int ip_type, const char *ip_addr, int port, int flag);
/* Blocking TCP socket connected to ip_addr:port. Receive and send time-outs of 3 s (which also
 * bound the connect), and linger 0: closing it resets the connection at once. */
PPP_EXPORT int ConnectTCPSocketServer(int ip_type, const char *ip_addr, int port);
/* UDP socket bound to ip_addr:port, SO_REUSEADDR; `flag` is not used (blocking). */
PPP_EXPORT int CreatUDPSocketServer(int ip_type, const char *ip_addr, int port, int flag);
/* UDP socket whose default destination is ip_addr:port. */
PPP_EXPORT int ConnectUDPSocketServer(int ip_type, const char *ip_addr, int port);

/* Waits up to `timeout` ms for `fd` to be readable, then reads at most `len` bytes: the count
 * (1 or more), COMM_ERR_DISCONNECTED when the peer closed, COMM_ERR_CONN_RESET when it reset,
 * COMM_ERR_TIMEOUT when nothing came (no message), or an argument or wait code. */
PPP_EXPORT int ReadSocket(int fd, void *buf, int len, int timeout);
/* Waits up to `timeout` ms for `fd` to be writable, then writes `len` bytes with one call: the
 * count written (possibly below `len`; the rest is not sent) or a code as ReadSocket. */
PPP_EXPORT int WriteSocket(int fd, const void *buf, int len, int timeout);
/* Receives one datagram, as ReadSocket. When not null, `ip_addr_buf` receives the sender's
 * dotted address, cut to `ip_addr_buf_len` bytes with its terminator, and `port` its port. A
 * zero-length datagram gives COMM_ERR_DISCONNECTED. */
PPP_EXPORT int ReadSocketContainAddr(int fd, char *ip_addr_buf, size_t ip_addr_buf_len, int *port,
                                     void *buf, int len, int timeout);
/* Sends one datagram to the address given by ip_type, ip_addr_buf and port, worked out once the
 * descriptor is writable. */
PPP_EXPORT int WriteSocketContainAddr(int fd, int ip_type, const char *ip_addr_buf, int port,
                                      const void *buf, int len, int timeout);
/* Closes `fd`; a negative one is only logged. */
PPP_EXPORT void CloseSocket(int fd);

PPP_EXTERN_C_END

#endif /* PPP_SOCKET_H */
