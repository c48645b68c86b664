/* Communication error codes of the socket layer, shared by the named-pipe layer. Every success
 * value is 0 or more, so a negative result is always one of these. Codes are never renumbered. */
#ifndef PPP_COMM_ERRORS_H
#define PPP_COMM_ERRORS_H

enum {
    COMM_ERR_ADDRESS = -1,         /* address text missing, kind not 0/1, or name not resolved */
    COMM_ERR_NONBLOCK = -1525,     /* switching a listening socket to non-blocking failed */
    COMM_ERR_ADDR_INVALID = -1526, /* not a valid dotted-decimal IPv4 address */
    COMM_ERR_BUF_LEN = -1527,      /* buffer length below 1 */
    COMM_ERR_BUF_NULL = -1528,     /* buffer pointer null */
    COMM_ERR_CONNECT = -1529,      /* connect failed */
    COMM_ERR_SOCKET = -1530,       /* socket creation failed */
    COMM_ERR_LISTEN = -1531,       /* listen failed */
    COMM_ERR_BIND = -1532,         /* bind failed */
    COMM_ERR_SOCKOPT = -1533,      /* setting a required socket option failed */
    COMM_ERR_WRITE = -1538,        /* a write failed after the descriptor was writable (pipes) */
    COMM_ERR_TIMEOUT = -1539,      /* nothing ready within the time-out */
    COMM_ERR_SELECT = -1540,       /* the wait itself failed */
    COMM_ERR_CONN_RESET = -1689,   /* ECONNRESET */
    COMM_ERR_BAD_FD = -1690,       /* negative descriptor */
    COMM_ERR_DISCONNECTED = -1692  /* peer closed, or any other read/write failure */
};

#endif /* PPP_COMM_ERRORS_H */
