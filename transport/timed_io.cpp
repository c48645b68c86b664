// Timed descriptor primitives. Waits resume after a signal with the time that was left.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "record/ppp_log.h"
#include "transport/fd_wait.h"
#include "transport/ppp_timed_io.h"

namespace ppp::transport {
namespace {

// Both accept4 and connect use this length, so each addr passed in must point to a whole
// sockaddr_in.
constexpr socklen_t kInetAddrLen = sizeof(sockaddr_in);

// 0 ready, -1 with errno (ETIMEDOUT on a time-out).
int timed_wait(int fd, Ready what, int64_t timeout_ms) {
    // Turns wait_fd's three-way result into 0 or -1. It sets ETIMEDOUT on a time-out so callers
    // can tell a time-out from a failed wait.
    const int rc = wait_fd(fd, what, timeout_ms, OnSignal::kResume);
    if (rc > 0) return 0;
    if (rc == 0) errno = ETIMEDOUT;
    return -1;
}

// The value is widened before the multiply: 5,000,000 s becomes 5,000,000,000 ms, which would
// overflow 32 bits.
int64_t seconds_to_ms(unsigned int seconds) {
    return static_cast<int64_t>(seconds) * 1000;
}

}  // namespace
}  // namespace ppp::transport

using namespace ppp::transport;

extern "C" {

// The timeout is used directly in milliseconds, and 0 is passed to wait_fd unchanged.
// writeTimeout, by contrast, returns at once for 0.
int readTimeout(int fd, unsigned int timeout) {
    return timed_wait(fd, Ready::kRead, timeout);
}

int writeTimeout(int fd, unsigned int timeout) {
    if (timeout == 0) return 0;
    return timed_wait(fd, Ready::kWrite, timeout);
}

// With wait_seconds 0, no wait happens and accept4 behaves as the descriptor's mode dictates. A
// failed wait returns -1 without logging.
int acceptTimeout(int fd, struct sockaddr_in *addr, unsigned int wait_seconds) {
    if (wait_seconds != 0 && timed_wait(fd, Ready::kRead, seconds_to_ms(wait_seconds)) != 0) {
        return -1;
    }
    // Close-on-exec like every socket of the library: programs the host starts never inherit it.
    socklen_t len = kInetAddrLen;
    const int conn = addr != nullptr
                         ? accept4(fd, reinterpret_cast<sockaddr *>(addr), &len, SOCK_CLOEXEC)
                         : accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn == -1) {
        LogMsg(3, "[%s]-[%d]: Accept error!. errno = %d.", __func__, __LINE__, errno);
    }
    return conn;
}

int connectTimeout(int fd, struct sockaddr_in *addr, unsigned int wait_seconds) {
    // Non-blocking mode is set only when there is a wait. With 0, connect runs in whatever mode
    // the descriptor already has.
    if (wait_seconds != 0) activateNonblock(fd);
    int result = connect(fd, reinterpret_cast<const sockaddr *>(addr), kInetAddrLen);
    if (result < 0 && errno == EINPROGRESS) {
        // Writability only means the attempt finished; SO_ERROR then tells whether it succeeded.
        result = timed_wait(fd, Ready::kWrite, seconds_to_ms(wait_seconds));
        if (result == 0) {
            int err = 0;
            socklen_t len = sizeof err;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
                result = -1;
            } else if (err != 0) {
                errno = err;
                result = -1;
            }
        }
    }
    // Every way out gives the descriptor back in blocking mode, with the connect's errno.
    if (wait_seconds != 0) {
        const int err = errno;
        deactivateNonblock(fd);
        errno = err;
    }
    return result;
}

// EINTR is retried. Reaching end of input returns the short count: with n=10 and the peer closing
// after 6 bytes, the result is 6. Any other failure returns -1, even after some bytes were read.
int readn(int fd, void *buf, size_t n) {
    char *pos = static_cast<char *>(buf);
    size_t left = n;
    while (left > 0) {
        const ssize_t r = read(fd, pos, left);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) return static_cast<int>(n - left);
        pos += r;
        left -= static_cast<size_t>(r);
    }
    return static_cast<int>(n);
}

// Mirrors readn: a write of 0 ends early with the count written so far, and any failure other than
// EINTR returns -1.
int writen(int fd, const void *buf, size_t n) {
    const char *pos = static_cast<const char *>(buf);
    size_t left = n;
    while (left > 0) {
        const ssize_t w = write_nosignal(fd, pos, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (w == 0) return static_cast<int>(n - left);
        pos += w;
        left -= static_cast<size_t>(w);
    }
    return static_cast<int>(n);
}

// Returns -1 on a time-out, -2 on a failed wait, -3 on a failed read, or else the count from a
// single read, where 0 means end of input.
int timeoutRead(int fd, void *buf, size_t len, unsigned int timeout) {
    if (readTimeout(fd, timeout) != 0) {
        if (errno == ETIMEDOUT) return -1;
        LogMsg(3, "[%s]-[%d]: Read timeout from serial. errno = %d.", __func__, __LINE__, errno);
        return -2;
    }
    const ssize_t n = read(fd, buf, len);
    return n == -1 ? -3 : static_cast<int>(n);
}

}  // extern "C"
