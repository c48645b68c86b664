/*
 * A loopback caster for the client fuzz targets. The constructor, run once per process through
 * instance(), binds a listening socket to a port the kernel picks. serve() starts a thread that
 * accepts one connection, sends the pieces, reads the request and closes. finish() joins that
 * thread before handing back request_, so the two threads never touch it at once. Each serve()
 * must be followed by finish() before the next serve(), since assigning to a still joinable
 * std::thread terminates the process.
 */
#include "tests/fuzz/caster_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "tests/fuzz/fuzz_support.h"

namespace fuzzsupport {
namespace {

constexpr int kAcceptWaitMs = 5000;
constexpr int kRequestWaitMs = 2000;
constexpr int kPiecePauseUs = 200;

// Waits up to `ms` for `fd` to become readable; a signal does not end the wait.
bool readable(int fd, int ms) {
    // The deadline is fixed once, so a retry after EINTR waits only for the time still left rather
    // than a fresh `ms`.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        const int rc = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        // A time-out (rc 0) gives false; any error other than EINTR also ends the wait as not
        // readable.
        if (rc >= 0 || errno != EINTR) return rc == 1;
    }
}

}  // namespace

CasterPeer &CasterPeer::instance() {
    // A function-local static is built on the first call only, and its construction is
    // thread-safe.
    static CasterPeer peer;
    return peer;
}

CasterPeer::CasterPeer() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(listen_fd_ >= 0);
    const int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The port stays 0 from the zeroed `sa`, so bind takes a free port; getsockname below reads
    // back which one.
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(bind(listen_fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0);
    FUZZ_CHECK(listen(listen_fd_, 8) == 0);
    socklen_t len = sizeof sa;
    FUZZ_CHECK(getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&sa), &len) == 0);
    port_ = ntohs(sa.sin_port);
}

void CasterPeer::serve(std::vector<std::string> pieces) {
    request_.clear();
    server_ = std::thread([this, p = std::move(pieces)]() mutable { run(std::move(p)); });
}

std::string CasterPeer::finish() {
    if (server_.joinable()) server_.join();
    return request_;
}

void CasterPeer::run(std::vector<std::string> pieces) {
    // If no client connects within 5 s, the thread ends without accepting and request_ stays
    // empty.
    if (!readable(listen_fd_, kAcceptWaitMs)) return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    const int one = 1;
    // Nagle's algorithm is off so that pieces sent after a pause are not merged into one segment.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool open = true;
    for (size_t i = 0; i < pieces.size() && open; ++i) {
        if (i > 0) usleep(kPiecePauseUs);
        const std::string &s = pieces[i];
        for (size_t done = 0; done < s.size();) {
            const ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            // A failed or zero send stops all remaining pieces, but the request is still read
            // before the close.
            if (n <= 0) {
                open = false;
                break;
            }
            done += static_cast<size_t>(n);
        }
    }
    // The whole request is read before the close, so that the close is a normal one (a close
    // with unread data would reset the connection and discard the answer on the client's side).
    char buf[1024];
    // Reading stops at the request's blank line, after 2 s without data, or on close or error.
    while (request_.find("\r\n\r\n") == std::string::npos && readable(fd, kRequestWaitMs)) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request_.append(buf, static_cast<size_t>(n));
    }
    close(fd);
}

std::string drain(int fd) {
    std::string rest;
    char buf[4096];
    // Ends on 2 s of silence, on the peer's close (recv 0) or on an error.
    while (readable(fd, kRequestWaitMs)) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        rest.append(buf, static_cast<size_t>(n));
    }
    return rest;
}

}  // namespace fuzzsupport
