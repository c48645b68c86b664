// Timed socket reads and writes: one wait for readiness, then exactly one data call, reported
// as a count or a communication code. Argument faults are checked in a fixed order (buffer,
// address, length, descriptor) before any waiting, so the first fault in that order is the one
// reported. None of these operations closes the descriptor.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "record/ppp_log.h"
#include "transport/fd_wait.h"
#include "transport/ppp_socket.h"
#include "transport/resolve.h"

namespace ppp::transport {
namespace {

// Selects which of two wordings check_args logs for a length below 1. ReadSocket passes kInput;
// the other three operations pass kInut.
enum class LenText { kInput, kInut };

// The argument checks shared by the four operations. Returns 0 or the code of the first fault.
int check_args(const char *op, const void *buf, int len, int fd, LenText len_text) {
    // The buffer is checked first, so a call with a null buffer, a length of 0 and a descriptor of
    // -1 reports only COMM_ERR_BUF_NULL.
    if (buf == nullptr) {
        LogMsg(3, "[%s]-[%d] input params is no valid, buf is NULL point!!\r\n", op, __LINE__);
        return COMM_ERR_BUF_NULL;
    }
    // A length of 1 passes; 0 and any negative length give COMM_ERR_BUF_LEN, even though the
    // message says the length must be bigger than 1.
    if (len < 1) {
        if (len_text == LenText::kInput) {
            LogMsg(3, "[%s]-[%d] input buf len it too min, it has to bigger than 1\r\n", op,
                   __LINE__);
        } else {
            LogMsg(3, "[%s]-[%d] inut buf len it too min, it has to bigger than 1\r\n", op,
                   __LINE__);
        }
        return COMM_ERR_BUF_LEN;
    }
    if (fd < 0) {
        LogMsg(3, "[%s]-[%d] input params is no valid, fd is %d!!\r\n", op, __LINE__, fd);
        return COMM_ERR_BAD_FD;
    }
    return 0;
}

// One wait, not resumed after a signal. Returns 0 when ready, else the code (a failed wait is
// logged, a time-out is not).
int wait_step(const char *op, int fd, Ready what, int timeout) {
    // OnSignal::kFail makes a signal during the wait end it as a failure, which comes back as
    // COMM_ERR_SELECT instead of a resumed wait. A positive result means ready and 0 means the
    // time ran out.
    const int rc = wait_fd(fd, what, timeout, OnSignal::kFail);
    if (rc > 0) return 0;
    if (rc == 0) return COMM_ERR_TIMEOUT;
    // errno is saved first because the logging and errno_text calls below may overwrite it.
    const int err = errno;
    char text[kErrnoTextSize];
    LogMsg(3, "exec select fail [%s]-[%d] because (errno=%d): %s \n", op, __LINE__, err,
           errno_text(err, text, sizeof text));
    return COMM_ERR_SELECT;
}

// Only ECONNRESET gets its own code; every other errno, such as EPIPE, maps to
// COMM_ERR_DISCONNECTED.
int lost_code(int err) {
    return err == ECONNRESET ? COMM_ERR_CONN_RESET : COMM_ERR_DISCONNECTED;
}

}  // namespace
}  // namespace ppp::transport

using namespace ppp::transport;

extern "C" {

int ReadSocket(int fd, void *buf, int len, int timeout) {
    int rc = check_args(__func__, buf, len, fd, LenText::kInput);
    // The wait runs only when every argument check passed, so a bad argument is reported without
    // any waiting.
    if (rc == 0) rc = wait_step(__func__, fd, Ready::kRead, timeout);
    if (rc != 0) return rc;
    // This is one read with no retry. It may return fewer than len bytes, and a 0 from it means
    // the peer closed the stream.
    const ssize_t n = read(fd, buf, static_cast<size_t>(len));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
        LogMsg(3, "[%s]-[%d] current socket fd (%d) has disconnect because return 0 !!!\r\n",
               __func__, __LINE__, fd);
        return COMM_ERR_DISCONNECTED;
    }
    const int err = errno;
    LogMsg(3, "[%s]-[%d] current socket fd (%d) has disconnect errno=%d !!!\r\n", __func__,
           __LINE__, fd, err);
    return lost_code(err);
}

int WriteSocket(int fd, const void *buf, int len, int timeout) {
    int rc = check_args(__func__, buf, len, fd, LenText::kInut);
    if (rc == 0) rc = wait_step(__func__, fd, Ready::kWrite, timeout);
    if (rc != 0) return rc;
    // Any non-negative count is returned as it is, so a short write or 0 counts as success here.
    // ReadSocket treats 0 as a disconnect.
    const ssize_t n = write_nosignal(fd, buf, static_cast<size_t>(len));
    if (n >= 0) return static_cast<int>(n);
    const int err = errno;
    LogMsg(3, "[%s]-[%d] current socket fd (%d) has disconnect!!!\r\n", __func__, __LINE__, fd);
    return lost_code(err);
}

int ReadSocketContainAddr(int fd, char *ip_addr_buf, size_t ip_addr_buf_len, int *port, void *buf,
                          int len, int timeout) {
    // Unlike ReadSocket, every read failure below maps to COMM_ERR_DISCONNECTED without going
    // through lost_code. An empty datagram, which also reads as 0, is reported the same way.
    int rc = check_args(__func__, buf, len, fd, LenText::kInut);
    if (rc == 0) rc = wait_step(__func__, fd, Ready::kRead, timeout);
    if (rc != 0) return rc;
    sockaddr_in sender{};
    socklen_t sender_len = sizeof sender;
    const ssize_t n = recvfrom(fd, buf, static_cast<size_t>(len), 0,
                               reinterpret_cast<sockaddr *>(&sender), &sender_len);
    if (n > 0) {
        // The address text is copied through snprintf, so it is cut to fit ip_addr_buf_len. If
        // inet_ntop fails, the copy is an empty string.
        if (ip_addr_buf != nullptr) {
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &sender.sin_addr, text, sizeof text);
            snprintf(ip_addr_buf, ip_addr_buf_len, "%s", text);
        }
        if (port != nullptr) *port = ntohs(sender.sin_port);
        return static_cast<int>(n);
    }
    if (n == 0) {
        LogMsg(3, "[%s]-[%d] current socket fd (%d) has disconnect because return 0 !!!\r\n",
               __func__, __LINE__, fd);
    } else {
        LogMsg(3, "[%s]-[%d] current socket fd (%d) has disconnect!!!\r\n", __func__, __LINE__, fd);
    }
    return COMM_ERR_DISCONNECTED;
}

int WriteSocketContainAddr(int fd, int ip_type, const char *ip_addr_buf, int port, const void *buf,
                           int len, int timeout) {
    // A null buffer is reported before a null address.
    if (buf != nullptr && ip_addr_buf == nullptr) {
        LogMsg(3, "[%s]-[%d] input ip_addr_buf is NULL!!\r\n", __func__, __LINE__);
        return COMM_ERR_ADDRESS;
    }
    // The null-address check above comes before this, so a null address with a length of 0 returns
    // COMM_ERR_ADDRESS rather than COMM_ERR_BUF_LEN.
    int rc = check_args(__func__, buf, len, fd, LenText::kInut);
    if (rc == 0) rc = wait_step(__func__, fd, Ready::kWrite, timeout);
    if (rc != 0) return rc;

    // The destination is worked out only once the descriptor is writable.
    in_addr addr{};
    // Resolving the name happens after the wait, so lookup time is not counted in timeout. A
    // failed lookup returns without sending anything.
    if (ip_type == SOCKET_ADDR_DOTTED) {
        addr.s_addr = inet_addr(ip_addr_buf);
    } else if (ip_type == SOCKET_ADDR_HOSTNAME) {
        if (resolve_ipv4(ip_addr_buf, &addr) != 0) {
            LogMsg(3, "[%s]-[%d] gethostbyname [%s] FAIL !!\r\n", __func__, __LINE__, ip_addr_buf);
            return COMM_ERR_ADDRESS;
        }
    } else {
        LogMsg(3, "[%s]-[%d] Current is not support ip_type %d \r\n", __func__, __LINE__, ip_type);
        return COMM_ERR_ADDRESS;
    }
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(static_cast<uint16_t>(port));
    dest.sin_addr = addr;
    if (addr.s_addr == INADDR_NONE) {
        LogMsg(3, "[%s]-[%d] the input addr \"%s\" is not valid\r\n", __func__, __LINE__,
               ip_addr_buf);
        return COMM_ERR_ADDR_INVALID;
    }
    // MSG_NOSIGNAL turns a send on a broken socket into an error return instead of SIGPIPE. Every
    // send failure maps to COMM_ERR_DISCONNECTED.
    const ssize_t n = sendto(fd, buf, static_cast<size_t>(len), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr *>(&dest), sizeof dest);
    if (n < 0) {
        LogMsg(3, "[%s]-[%d] current socket fd (%d) has disconnect!!!\r\n", __func__, __LINE__, fd);
        return COMM_ERR_DISCONNECTED;
    }
    return static_cast<int>(n);
}

// A negative descriptor is only logged. For any other descriptor, the result of close is not
// checked.
void CloseSocket(int fd) {
    if (fd < 0) {
        LogMsg(3, "[%s]-[%d] input params is no valid, fd is %d!!\r\n", __func__, __LINE__, fd);
        return;
    }
    close(fd);
}

}  // extern "C"
