// Socket endpoints: listening, bound and connected sockets of the three kinds (local stream,
// TCP, UDP), each with its fixed options. Every failure after the socket exists closes it, so a
// failed call leaves no descriptor behind. Every socket is close-on-exec: a program the host
// starts must not hold the caster connection open after the library closed it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "record/ppp_log.h"
#include "transport/fd_wait.h"
#include "transport/ppp_socket.h"
#include "transport/resolve.h"

namespace ppp::transport {
namespace {

constexpr int kListenBacklog = 6;
constexpr int kConnectTimeoutMs = 3000;  // receive and send time-out of client TCP sockets [ms]

// Keep-alive of TCP servers: idle time [s], probe interval [s], probe count.
constexpr int kServerKeepIdle = 3;
constexpr int kServerKeepInterval = 6;
constexpr int kServerKeepCount = 3;

void ignore_sigpipe() {
    signal(SIGPIPE, SIG_IGN);
}

// Works out the IPv4 address of `ip_addr` by its kind. Returns 0, or COMM_ERR_ADDRESS after
// logging under `op`; the caller closes its socket.
int address_step(const char *op, int ip_type, const char *ip_addr, bool announce, in_addr *out) {
    if (ip_type == SOCKET_ADDR_DOTTED) {
        out->s_addr = inet_addr(ip_addr);
        return 0;
    }
    if (ip_type == SOCKET_ADDR_HOSTNAME) {
        if (resolve_ipv4(ip_addr, out) != 0) {
            LogMsg(3, "[%s]-[%d] gethostbyname [%s] FAIL !!\r\n", op, __LINE__, ip_addr);
            return COMM_ERR_ADDRESS;
        }
        if (announce) PrintMsg(7, "gethostbyname ip_addr:%s OK\r\n", ip_addr);
        return 0;
    }
    LogMsg(3, "[%s]-[%d] Current is not support ip_type %d \r\n", op, __LINE__, ip_type);
    return COMM_ERR_ADDRESS;
}

sockaddr_in inet_address(in_addr addr, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = addr;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    return sa;
}

// Fills a local socket address. A path that does not fit sun_path with its terminator is
// refused rather than cut, since a cut path would name another file.
bool local_address(const char *op, const char *path, sockaddr_un *sa) {
    if (path == nullptr) {
        LogMsg(3, "[%s]-[%d] input path is NULL!!\r\n", op, __LINE__);
        return false;
    }
    const size_t len = strnlen(path, sizeof sa->sun_path);
    if (len > SOCKET_LOCAL_PATH_MAX) {
        LogMsg(3, "[%s]-[%d] socket path [%.*s...] is longer than %d characters\r\n", op, __LINE__,
               40, path, SOCKET_LOCAL_PATH_MAX);
        return false;
    }
    memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    memcpy(sa->sun_path, path, len);
    return true;
}

// Switches a listening socket to non-blocking mode when `flag` asks for it. Returns 0, or
// COMM_ERR_NONBLOCK after logging; the caller closes the socket.
int nonblock_step(const char *op, int fd, int flag) {
    if (flag != SOCKET_SERVER_NONBLOCK) return 0;
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1) {
        LogMsg(3, "[%s]-[%d] fcntl F_GETFL FAIL\r\n", op, __LINE__);
        return COMM_ERR_NONBLOCK;
    }
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
        LogMsg(3, "[%s]-[%d] fcntl F_SETFL to O_NONBLOCK FAIL\r\n", op, __LINE__);
        return COMM_ERR_NONBLOCK;
    }
    return 0;
}

int set_int_option(int fd, int level, int name, int value) {
    return setsockopt(fd, level, name, &value, sizeof value);
}

// Closes `fd` and hands back `code`, for the failure paths.
int close_with(int fd, int code) {
    close(fd);
    return code;
}

// Shared by the IPv4 servers and clients: checks the address text, makes the socket and works
// out the address. `tcp_client`: the TCP client's wording, and a resolved name is logged.
// Returns the socket or a code.
int inet_socket(const char *op, int type, int ip_type, const char *ip_addr, bool tcp_client,
                in_addr *addr) {
    if (ip_addr == nullptr) {
        LogMsg(3, "[%s]-[%d] input ip_addr is NULL!!\r\n", op, __LINE__);
        return COMM_ERR_ADDRESS;
    }
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LogMsg(3,
               tcp_client ? "[%s]-[%d] create socket fd failed!\r\n"
                          : "[%s]-[%d] creat socket fd fail\r\n",
               op, __LINE__);
        return COMM_ERR_SOCKET;
    }
    const int rc = address_step(op, ip_type, ip_addr, tcp_client, addr);
    if (rc != 0) return close_with(fd, rc);
    return fd;
}

// Shared by the IPv4 servers: checks the address text, makes the socket and binds it.
// Returns the bound socket or a code.
int inet_server_socket(const char *op, int type, int ip_type, const char *ip_addr, int port,
                       sockaddr_in *bound) {
    in_addr addr{};
    const int fd = inet_socket(op, type, ip_type, ip_addr, false, &addr);
    if (fd < 0) return fd;
    if (addr.s_addr == INADDR_NONE) {
        LogMsg(3, "[%s]-[%d] the input addr \"%s\" is not valid\r\n", op, __LINE__, ip_addr);
        return close_with(fd, COMM_ERR_ADDR_INVALID);
    }
    *bound = inet_address(addr, port);
    if (set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1) != 0) {
        LogMsg(3, "[%s]-[%d] set SO_REUSEADDR error\r\n", op, __LINE__);
        return close_with(fd, COMM_ERR_SOCKOPT);
    }
    return fd;
}

// Shared by the IPv4 clients: checks the address text, makes the socket and works out the
// destination (no validity test: an address that is not one makes the connect fail). The TCP
// client announces a resolved name. Returns the socket or a code.
int inet_client_socket(const char *op, int type, int ip_type, const char *ip_addr, int port,
                       sockaddr_in *peer) {
    in_addr addr{};
    const int fd = inet_socket(op, type, ip_type, ip_addr, type == SOCK_STREAM, &addr);
    if (fd < 0) return fd;
    *peer = inet_address(addr, port);
    ignore_sigpipe();
    return fd;
}

// connect(2) bounded by kConnectTimeoutMs: the connection is made without blocking and waited
// for, so that a signal does not end it (the wait resumes) and a stop of the calling worker
// gives it up at once. 0, or -1 with errno.
int bounded_connect(int fd, const sockaddr_in &sa) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1) return -1;
    if ((flags & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) return -1;
    int rc = connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa);
    if (rc != 0 && errno == EINPROGRESS) {
        const int ready = wait_fd(fd, Ready::kWrite, kConnectTimeoutMs, OnSignal::kResume);
        int err = ETIMEDOUT;
        socklen_t len = sizeof err;
        if (ready > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (ready < 0) err = errno;
        rc = err == 0 ? 0 : -1;
        errno = err;
    }
    const int err = errno;
    if ((flags & O_NONBLOCK) == 0) fcntl(fd, F_SETFL, flags);
    errno = err;
    return rc;
}

// Connects a client socket made by inet_client_socket. Returns it, or closes it and hands back
// COMM_ERR_CONNECT.
int connect_inet(const char *op, int fd, const sockaddr_in &sa, const char *ip_addr, int port) {
    if (bounded_connect(fd, sa) == 0) {
        PrintMsg(7, "[%s]- connect server socket  %s port %d  sucefully\n", op, ip_addr, port);
        return fd;
    }
    LogMsg(3, "[%s]-[%d]  connect server socket  %s port %d  FAIL\r\n", op, __LINE__, ip_addr,
           port);
    return close_with(fd, COMM_ERR_CONNECT);
}

// Sets the receive or send time-out `name` of a client TCP socket.
void set_client_timeout(const char *op, int fd, int name, const char *name_text,
                        const timeval &tv) {
    if (setsockopt(fd, SOL_SOCKET, name, &tv, sizeof tv) == 0) {
        PrintMsg(7, "[%s]-[%d] setsockopt %s (%d) OK\r\n", op, __LINE__, name_text,
                 kConnectTimeoutMs);
    } else {
        LogMsg(3, "[%s]-[%d] setsockopt %s FAIL\r\n", op, __LINE__, name_text);
    }
}

// Logs one TCP option of `fd` as SetKeepAlive reports it; `len` is shared by the reads.
void show_tcp_option(int fd, int name, const char *name_text, const char *arg_text,
                     socklen_t *len) {
    int val = 0;
    if (getsockopt(fd, IPPROTO_TCP, name, &val, len) == 0) {
        PrintMsg(7, "%s OK %s=%d bytes val =%d \r\n", name_text, arg_text, static_cast<int>(*len),
                 val);
    } else {
        LogMsg(3, "[%s]-[%d] get %s(%d) fail \r\n", "SetKeepAlive", __LINE__, name_text, name);
    }
}

// Sets one TCP option of `fd` as SetKeepAlive reports it.
void set_tcp_option(int fd, int name, const char *name_text, int value) {
    if (set_int_option(fd, IPPROTO_TCP, name, value) == 0) {
        PrintMsg(7, "set %s to %d OK\r\n", name_text, value);
    } else {
        LogMsg(3, "[%s]-[%d] set %s(%d) fail \r\n", "SetKeepAlive", __LINE__, name_text, name);
    }
}

}  // namespace
}  // namespace ppp::transport

using namespace ppp::transport;

extern "C" {

int SetKeepAlive(int fd, int keepAlive, int keepIdle, int keepInterval, int keepCount) {
    if (fd < 0) {
        LogMsg(3, "[%s]-[%d] input params is no valid, fd is %d!!\r\n", __func__, __LINE__, fd);
        return COMM_ERR_BAD_FD;
    }
    socklen_t len = sizeof(int);  // one length for every read, as the kernel reports it
    int val = 0;
    int ret = getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &val, &len);
    if (ret == 0) {
        PrintMsg(7, "SO_KEEPALIVE OK ret=%d keepAlive=%d bytes val =%d \r\n", ret,
                 static_cast<int>(len), val);
    } else {
        LogMsg(3, "[%s]-[%d] get SO_KEEPALIVE(%d) fail \r\n", __func__, __LINE__, SO_KEEPALIVE);
    }
    show_tcp_option(fd, TCP_KEEPIDLE, "TCP_KEEPIDLE", "keepIdle", &len);
    show_tcp_option(fd, TCP_KEEPINTVL, "TCP_KEEPINTVL", "keepInterval", &len);
    show_tcp_option(fd, TCP_KEEPCNT, "TCP_KEEPCNT", "keepCount", &len);
    show_tcp_option(fd, TCP_NODELAY, "TCP_NODELAY", "noDelay", &len);

    PrintMsg(7, "\r\n now will set new params for tcp ...\r\n");
    if (set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, keepAlive) == 0) {
        PrintMsg(7, "set SO_KEEPALIVE to %d OK\r\n", keepAlive);
    } else {
        LogMsg(3, "[%s]-[%d] set SO_KEEPALIVE fail\r\n ", __func__, __LINE__);
    }
    set_tcp_option(fd, TCP_KEEPIDLE, "TCP_KEEPIDLE", keepIdle);
    set_tcp_option(fd, TCP_KEEPINTVL, "TCP_KEEPINTVL", keepInterval);
    set_tcp_option(fd, TCP_KEEPCNT, "TCP_KEEPCNT", keepCount);
    return 0;
}

int CreatLocalSocketServer(const char *path, int flag) {
    sockaddr_un sa{};
    if (!local_address(__func__, path, &sa)) return COMM_ERR_ADDRESS;
    ignore_sigpipe();
    // A socket file left by an earlier listener would make bind fail. Only a socket is removed:
    // any other file at the path stays, and bind reports the clash.
    struct stat st {};
    if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path);

    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LogMsg(3, "[%s]-[%d] creat socket [%s] fail \r\n", __func__, __LINE__, path);
        return COMM_ERR_SOCKET;
    }
    if (set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1) != 0) {
        LogMsg(3, "[%s]-[%d] set SO_KEEPALIVE fail\r\n ", __func__, __LINE__);
        return close_with(fd, COMM_ERR_SOCKOPT);
    }
    if (bind(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0) {
        LogMsg(3, "[%s]-[%d] bind socket fail\r\n", __func__, __LINE__);
        return close_with(fd, COMM_ERR_BIND);
    }
    if (listen(fd, kListenBacklog) != 0) {
        LogMsg(3, "[%s]-[%d] ", __func__, __LINE__);
        return close_with(fd, COMM_ERR_LISTEN);
    }
    const int rc = nonblock_step(__func__, fd, flag);
    if (rc != 0) return close_with(fd, rc);
    PrintMsg(7, "[%s]-creat LocalSocket [%s] listem num %d sucefully\n", __func__, path,
             kListenBacklog);
    return fd;
}

int ConnectLocalSocket(const char *path) {
    sockaddr_un sa{};
    if (!local_address(__func__, path, &sa)) return COMM_ERR_ADDRESS;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LogMsg(3, "[%s]-[%d] creat socket [%s] fail \r\n", __func__, __LINE__, path);
        return COMM_ERR_SOCKET;
    }
    ignore_sigpipe();
    if (connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0) {
        PrintMsg(7, "[%s]-[%d] connect [%s] sucefully\n", __func__, __LINE__, path);
        return fd;
    }
    close(fd);
    LogMsg(3, "[%s]-[%d] connect LocalSocket[%s]  FAIL\r\n", __func__, __LINE__, path);
    return COMM_ERR_CONNECT;
}

int CreatTCPSocketServer(int ip_type, const char *ip_addr, int port, int flag) {
    sockaddr_in sa{};
    const int fd = inet_server_socket(__func__, SOCK_STREAM, ip_type, ip_addr, port, &sa);
    if (fd < 0) return fd;
    SetKeepAlive(fd, 1, kServerKeepIdle, kServerKeepInterval, kServerKeepCount);
    ignore_sigpipe();
    if (bind(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0) {
        LogMsg(3, "[%s]-[%d] bind %s port %d error\r\n", __func__, __LINE__, ip_addr, port);
        return close_with(fd, COMM_ERR_BIND);
    }
    if (listen(fd, kListenBacklog) != 0) {
        LogMsg(3, "[%s]-[%d] listen %s port %d error\r\n", __func__, __LINE__, ip_addr, port);
        return close_with(fd, COMM_ERR_LISTEN);
    }
    const int rc = nonblock_step(__func__, fd, flag);
    if (rc != 0) return close_with(fd, rc);
    PrintMsg(7, "[%s]-creat server socket  %s port %d  listen num %d sucefully\n", __func__,
             ip_addr, port, kListenBacklog);
    return fd;
}

int ConnectTCPSocketServer(int ip_type, const char *ip_addr, int port) {
    sockaddr_in sa{};
    const int fd = inet_client_socket(__func__, SOCK_STREAM, ip_type, ip_addr, port, &sa);
    if (fd < 0) return fd;

    // Set before the connect: the send time-out also bounds how long the connect may block.
    timeval tv{};
    tv.tv_sec = kConnectTimeoutMs / 1000;
    tv.tv_usec = (kConnectTimeoutMs % 1000) * 1000;
    set_client_timeout(__func__, fd, SO_RCVTIMEO, "SO_RCVTIMEO", tv);
    set_client_timeout(__func__, fd, SO_SNDTIMEO, "SO_SNDTIMEO", tv);
    // Linger 0: a close discards unsent data and resets the connection at once.
    linger lg{};
    lg.l_onoff = 1;
    lg.l_linger = 0;
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) == 0) {
        PrintMsg(7, "[%s]-[%d] setsockopt SO_LINGER (%d) OK\r\n", __func__, __LINE__,
                 kConnectTimeoutMs);
    } else {
        LogMsg(3, "[%s]-[%d] setsockopt SO_LINGER FAIL\r\n", __func__, __LINE__);
    }

    return connect_inet(__func__, fd, sa, ip_addr, port);
}

int CreatUDPSocketServer(int ip_type, const char *ip_addr, int port, int flag) {
    (void)flag;  // accepted for symmetry with the stream servers; the socket stays blocking
    sockaddr_in sa{};
    const int fd = inet_server_socket(__func__, SOCK_DGRAM, ip_type, ip_addr, port, &sa);
    if (fd < 0) return fd;
    ignore_sigpipe();
    if (bind(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0) {
        LogMsg(3, "[%s]-[%d] bind %s port %d error\r\n", __func__, __LINE__, ip_addr, port);
        return close_with(fd, COMM_ERR_BIND);
    }
    PrintMsg(7, "[%s]-creat server socket  %s port %d  sucefully\n", __func__, ip_addr, port);
    return fd;
}

int ConnectUDPSocketServer(int ip_type, const char *ip_addr, int port) {
    sockaddr_in sa{};
    const int fd = inet_client_socket(__func__, SOCK_DGRAM, ip_type, ip_addr, port, &sa);
    if (fd < 0) return fd;
    return connect_inet(__func__, fd, sa, ip_addr, port);
}

}  // extern "C"
