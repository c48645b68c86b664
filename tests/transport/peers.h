// Real loopback peers for the transport tests, built on plain system calls so that they do not
// share code with what they test.
#ifndef PPP_TESTS_TRANSPORT_PEERS_H
#define PPP_TESTS_TRANSPORT_PEERS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "record/ppp_log.h"
#include "tests/support/test_support.h"

namespace peers {

// Closes a descriptor when it goes.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&o) noexcept : fd_(o.release()) {}
    Fd &operator=(Fd &&o) noexcept {
        reset(o.release());
        return *this;
    }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

inline sockaddr_in loopback(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    return sa;
}

inline int local_port(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    return ntohs(sa.sin_port);
}

// A TCP listener on 127.0.0.1 at a free port.
class TcpListener {
  public:
    explicit TcpListener(int backlog = 8) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        const sockaddr_in sa = loopback(0);
        bind(fd_.get(), reinterpret_cast<const sockaddr *>(&sa), sizeof sa);
        listen(fd_.get(), backlog);
        port_ = local_port(fd_.get());
    }
    int port() const { return port_; }
    int fd() const { return fd_.get(); }
    // The next connection, or an empty Fd when none arrives within 5 s.
    Fd accept_one() const {
        pollfd p{fd_.get(), POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return Fd();
        return Fd(accept(fd_.get(), nullptr, nullptr));
    }

  private:
    Fd fd_;
    int port_ = 0;
};

// A port on 127.0.0.1 where nothing listens (a connect is refused).
inline int closed_port() {
    TcpListener gone;
    return gone.port();
}

// Closes a connected socket so that the other side gets a reset instead of an end of data.
inline void reset_close(Fd &fd) {
    linger lg{1, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    fd.reset();
}

// A listener that never accepts: its queue is full, so further connection requests get no
// answer at all. Keeps the queued clients open.
class SilentListener {
  public:
    SilentListener() : listener_(0) {
        for (int i = 0; i < 16; ++i) {
            Fd c(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
            const sockaddr_in sa = loopback(listener_.port());
            connect(c.get(), reinterpret_cast<const sockaddr *>(&sa), sizeof sa);
            pollfd p{c.get(), POLLOUT, 0};
            const bool answered = poll(&p, 1, 300) == 1;
            queued_.push_back(std::move(c));
            if (!answered) {
                full_ = true;
                break;
            }
        }
    }
    int port() const { return listener_.port(); }
    bool full() const { return full_; }

  private:
    TcpListener listener_;
    std::vector<Fd> queued_;
    bool full_ = false;
};

// Waits up to 5 s until `fd` reports an error or hang-up, without consuming anything.
inline bool wait_error(int fd) {
    return testsupport::wait_until(
        [fd] {
            pollfd p{fd, POLLIN, 0};
            return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
        },
        5000);
}

// The scheduler state letter of a thread of this process ('S' while it sleeps in a wait).
inline char thread_state(pid_t tid) {
    const std::vector<unsigned char> raw =
        testsupport::read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::string stat(raw.begin(), raw.end());
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && stat.size() > paren + 2 ? stat[paren + 2] : '?';
}

// Checks that a test leaves exactly the descriptors it found.
class FdLeakCheck {
  public:
    FdLeakCheck() : before_(testsupport::open_fds()) {}
    std::set<int> leaked() const {
        std::set<int> now = testsupport::open_fds();
        for (int fd : before_) now.erase(fd);
        return now;
    }

  private:
    std::set<int> before_;
};

}  // namespace peers

#endif
