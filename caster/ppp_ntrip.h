/* NTRIP caster client: login as rover or base station, correction reads and writes, caster
 * source table and solution upload.
 *
 * Text fields are NUL-terminated inside their width. A text that does not fit its field is
 * refused before any connection is made: it is never cut. */
#ifndef PPP_NTRIP_H
#define PPP_NTRIP_H

#include <stdint.h>

#include "service/qev_ppp_types.h"
#include "util/ppp_export.h"

PPP_EXTERN_C_BEGIN

/* Result codes of the caster client (negative, disjoint from the communication codes). */
enum {
    NTRIP_ERR_BAD_BUFFER = -201,    /* receive buffer null or length below 1 */
    NTRIP_ERR_SOCKOPT = -202,       /* login: reading or raising the receive buffer failed */
    NTRIP_ERR_SELECT = -230,        /* receive: waiting for data failed */
    NTRIP_ERR_NO_CONNECTION = -251, /* login: TCP connect failed; receive: invalid descriptor */
    NTRIP_ERR_DISCONNECTED = -252,  /* receive: the caster reset or closed the connection */
    NTRIP_ERR_TIMEOUT = -253,       /* receive: no data within the wait */
    NTRIP_ERR_LOGIN_FAILED = -254,  /* login: no answer, request not built, input refused, ... */
    NTRIP_ERR_WRITE = -282,         /* login: the request was not written in full */
    NTRIP_ERR_REJECTED = -283       /* login: the caster answered without "ICY 200 OK" */
};

/* server_type of QEVNetDev_t: a plain TCP correction stream (no request); any other value is
 * an NTRIP caster. */
enum { TCP_NTRIP_PROTOCOL_SERVER = 1 };

/* work_mode of QEVNetDev_t. */
enum { WORKMODE_BASE = 0, WORKMODE_ROVER = 1 };

/* NTRIP version of the last successful VRSServerLogin. */
enum { NTRIP_COMM_PRO_V10 = 0, NTRIP_COMM_PRO_V20 = 1 };

/* The caster connection record (492 bytes); zero it before filling it. */
typedef struct {
    int32_t server_type;  /* TCP_NTRIP_PROTOCOL_SERVER or an NTRIP caster */
    int32_t work_mode;    /* WORKMODE_ROVER or WORKMODE_BASE */
    char mount_point[12]; /* base mount point, at most 11 characters */
    int32_t ip_type;      /* 0 dotted-decimal IPv4 text, 1 host name */
    char ip_addr_buf[32]; /* caster host, at most 31 characters */
    int32_t ip_int;       /* printed only */
    int32_t port_int;     /* caster TCP port */
    char ip_name[32];     /* printed only */
    char usr[62];         /* Base64 of "user:password", at most 60 characters */
    char code[32];        /* rover mount point, at most 31 characters */
    char ntrip_str[302];  /* "Ntrip-STR:" header text of the base requests */
} QEVNetDev_t;

/* Argument of PacketNtripStr (passed by value). */
typedef struct {
    char str_field1[16];
    char str_field2[16];
    double lat_rad; /* latitude [rad] */
    double lon_rad; /* longitude [rad] */
} NtripStrParam;

/* Rover login to the server of a host record: the socket descriptor (> 0) or a caster client
 * code. A host text of 32 characters or more, or a "user:password" text of more than 45
 * characters, is refused with NTRIP_ERR_LOGIN_FAILED before connecting. */
PPP_EXPORT int LoginVRSServer(const PPPServerAttri_t *server);
/* One read of at most `len` bytes, waiting up to `timeout` ms: the count, or
 * NTRIP_ERR_TIMEOUT, NTRIP_ERR_DISCONNECTED, NTRIP_ERR_SELECT, NTRIP_ERR_BAD_BUFFER,
 * NTRIP_ERR_NO_CONNECTION. Never closes the descriptor. */
PPP_EXPORT int RecvVRSServerBytes(int fd, void *buf, int len, int timeout);
/* Closes a descriptor above 0 and sets it to -1; anything else is left alone. */
PPP_EXPORT void CloseVRSServer(int *fd);

/* Login with a connection record: NTRIP 2.0 way first, 2 s later the NTRIP 1.0 way. The
 * descriptor (> 0) or a login-attempt code: -1 connect failed, -2 request not built (also a
 * field that is not terminated inside its width, or a request that would not fit), -3 request
 * not written in full, -4 no answer, -5 receive buffer not raised, -6 no "ICY 200 OK",
 * -9 unknown work mode. */
PPP_EXPORT int VRSServerLogin(const QEVNetDev_t *dev);
/* Same as CloseVRSServer. */
PPP_EXPORT void VRSServerLogout(int *fd);
/* Writes `len` bytes: `mode` 0 after an NTRIP 2.0 login as HTTP chunks (several when `len`
 * is above 2041), `mode` 0 after an NTRIP 1.0 login or `mode` 1 unframed; other modes send
 * nothing and return 0. Returns the payload bytes written or a communication code. */
PPP_EXPORT int VRSServerSend(int fd, const void *buf, int len, int mode, int timeout);
/* ReadSocket's result unchanged. */
PPP_EXPORT int VRSServerRecv(int fd, void *buf, int len, int timeout);
/* Formats the "Ntrip-STR:" text "f1;f2;;;;;;lat;lon;;;;;;;;;" (degrees, 2 decimals) into
 * `ntrip_buf` (at most `buf_size` bytes, cut to fit and terminated). 0, or -1 when formatting
 * failed or there is no room for a text (`ntrip_buf` null or `buf_size` below 1), so that 0
 * always means a terminated text. */
PPP_EXPORT int PacketNtripStr(NtripStrParam param, char *ntrip_buf, int buf_size);
/* Prints the record on standard output; the credential is masked. */
PPP_EXPORT void PrintQEVNetDevInfo(const QEVNetDev_t *dev);

/* Fetches a caster's source table into `buf` (NUL-terminated, the caster's answer as
 * received): its length, or -1 connect failed, -2 request not built, -3 request not written,
 * -4 read failed, -7 no "ENDSOURCETABLE" after 5 reads, -8 `buf` too small. */
PPP_EXPORT int GetVRSSource(const QEVNetDev_t *dev, char *buf, int32_t buf_len);

/* Sets the solution server (a copy is kept). A connection already open stays in use. */
PPP_EXPORT void InitPPPSOLServerCFG(const PPPServerAttri_t *server);
/* Writes solution data to the solution server, logging in on first use: the count written,
 * 0 when no server is set, -1 login failed, -2 this call logged in (nothing written) or the
 * write failed, -1539 write time-out. Safe to call from several threads. */
PPP_EXPORT int UploadPPPSOL2Server(const void *buf, int len, int timeout);

PPP_EXTERN_C_END

PPP_STATIC_ASSERT(sizeof(QEVNetDev_t) == 492, "QEVNetDev_t layout");
PPP_STATIC_ASSERT(offsetof(QEVNetDev_t, ip_addr_buf) == 24, "QEVNetDev_t layout");
PPP_STATIC_ASSERT(offsetof(QEVNetDev_t, usr) == 96, "QEVNetDev_t layout");
PPP_STATIC_ASSERT(offsetof(QEVNetDev_t, code) == 158, "QEVNetDev_t layout");
PPP_STATIC_ASSERT(offsetof(QEVNetDev_t, ntrip_str) == 190, "QEVNetDev_t layout");

#endif /* PPP_NTRIP_H */
