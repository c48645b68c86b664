#include "transport/fd_wait.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "record/ppp_log.h"
#include "util/clock.h"

namespace ppp::transport {
namespace {

// Real milliseconds since `start_ns` of the time seam's clock. poll waits in real time, while
// the seam's clock runs `speedup()` times faster under test, so the elapsed time is scaled back.
int64_t real_ms_since(int64_t start_ns) {
    const int64_t factor = std::max<uint32_t>(1u, ppp::clock::speedup());
    return (ppp::clock::monotonic_ns() - start_ns) / (1000000 * factor);
}

// Longest single wait [ms] (about 31 years), so that the nanoseconds never overflow.
constexpr int64_t kMaxWaitMs = 1000000000000LL;

}  // namespace

int wait_fd(int fd, Ready what, int64_t timeout_ms, OnSignal on_signal) {
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (timeout_ms < 0) {
        errno = EINVAL;
        return -1;
    }
    pollfd p{};
    p.fd = fd;
    p.events = what == Ready::kRead ? POLLIN : POLLOUT;
    const int64_t start = ppp::clock::monotonic_ns();
    int64_t left = timeout_ms;
    for (;;) {
        p.revents = 0;
        const int rc =
            ppp::clock::poll_or_stop(&p, 1, std::min<int64_t>(left, kMaxWaitMs) * 1000000);
        if (rc == ppp::clock::kStopped) return 0;  // the worker is told to stop: no more waiting
        if (rc > 0) {
            if ((p.revents & POLLNVAL) != 0) {
                errno = EBADF;
                return -1;
            }
            return 1;
        }
        if (rc == 0) return 0;
        if (errno != EINTR || on_signal == OnSignal::kFail) return -1;
        // Interrupted: go on for what is left.
        left = std::max<int64_t>(0, timeout_ms - real_ms_since(start));
    }
}

void activateNonblock(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1) {
        LogMsg(3, "[%s]-[%d]: Fcntl function F_GETFL error!. errno = %d.", "activateNonblock",
               __LINE__, errno);
        return;
    }
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
        LogMsg(3, "[%s]-[%d]: Fcntl function F_SETFL error!. errno = %d.", "activateNonblock",
               __LINE__, errno);
    }
}

void deactivateNonblock(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1) {
        LogMsg(3, "[%s]-[%d]: Fcntl function F_GETFL error!. errno = %d.", "deactivateNonblock",
               __LINE__, errno);
        return;
    }
    if (fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        LogMsg(3, "[%s]-[%d]: Fcntl function F_SETFL error!. errno = %d.", "deactivateNonblock",
               __LINE__, errno);
    }
}

ssize_t write_nosignal(int fd, const void *buf, size_t len) {
    const ssize_t n = send(fd, buf, len, MSG_NOSIGNAL);
    if (n >= 0 || errno != ENOTSOCK) return n;
    return write(fd, buf, len);
}

const char *errno_text(int err, char *buf, size_t len) {
    // GNU strerror_r: returns either a static text or `buf`.
    return strerror_r(err, buf, len);
}

}  // namespace ppp::transport
