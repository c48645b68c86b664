/*
 * Provides the peers that the caster client tests connect to. ScriptedCaster listens on a
 * kernel-chosen loopback port. Its acceptor thread opens a request slot, a received slot and an
 * accept time for each connection under lock_, then starts a handler thread that runs that
 * connection's script step by step. Every loop polls stop_ at most about 50 ms apart, so the
 * destructor ends all threads promptly. RealCaster spawns str2str with its standard streams on
 * /dev/null and feeds its input over TCP. The helper functions build server records and find or
 * wait for ports.
 */
#include "tests/caster/caster_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/clock.h"

extern char **environ;

namespace casterpeers {
namespace {

using Clock = std::chrono::steady_clock;

int ms_since(Clock::time_point t) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

bool send_all(int fd, const void *data, size_t len) {
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE
        // in the test process. A return of 0 or less stops the loop with false.
        const ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Returns -1 when the socket or the connect fails; callers retry in a loop.
int connect_loopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

Step read_request() {
    return {Step::kReadRequest, "", 0};
}
Step send(const std::string &bytes) {
    return {Step::kSend, bytes, 0};
}
Step pause_ms(int ms) {
    return {Step::kPause, "", ms};
}
Step hold() {
    return {Step::kHold, "", 0};
}
Step reset() {
    return {Step::kReset, "", 0};
}
Step drip(const std::string &bytes, int ms) {
    return {Step::kDrip, bytes, ms};
}
Step echo(const std::string &bytes) {
    return {Step::kEcho, bytes, 0};
}
Script answer(const std::string &text) {
    return {read_request(), send(text), hold()};
}

// Binding port 0 lets the kernel choose a free port, which getsockname reads back. On any failure
// perror reports it and the constructor returns with port_ 0 and no acceptor thread, so
// connections() stays 0.
ScriptedCaster::ScriptedCaster(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(listen_fd_, 16) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        perror("scripted caster");
        return;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedCaster::~ScriptedCaster() {
    // Setting stop_ first ends every loop within one 50 ms poll. The acceptor is joined before
    // handlers_ is swapped out, so no handler is added afterwards. The handlers are joined outside
    // lock_ because they take lock_ to append.
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> handlers;
    {
        std::lock_guard<std::mutex> hold(lock_);
        handlers.swap(handlers_);
    }
    for (std::thread &t : handlers) t.join();
    if (listen_fd_ >= 0) close(listen_fd_);
}

int ScriptedCaster::connections() const {
    std::lock_guard<std::mutex> hold(lock_);
    return static_cast<int>(requests_.size());
}

std::string ScriptedCaster::request(int i) const {
    std::lock_guard<std::mutex> hold(lock_);
    // An index at or past the connection count gives an empty string.
    return i < static_cast<int>(requests_.size()) ? requests_[i] : std::string();
}

std::string ScriptedCaster::received(int i) const {
    std::lock_guard<std::mutex> hold(lock_);
    return i < static_cast<int>(received_.size()) ? received_[i] : std::string();
}

double ScriptedCaster::accepted_at(int i) const {
    std::lock_guard<std::mutex> hold(lock_);
    // An index at or past the count gives -1.0; the tests' check accepted_at(0) > 0 relies on
    // this.
    return i < static_cast<int>(accepted_at_.size()) ? accepted_at_[i] : -1.0;
}

void ScriptedCaster::accept_loop() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 50 ms poll timeout lets the loop see stop_ even when no client connects.
        if (poll(&p, 1, 50) <= 0) continue;
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> hold(lock_);
        // The three slots are appended before the handler starts, so index always names existing
        // entries.
        const int index = static_cast<int>(requests_.size());
        requests_.emplace_back();
        received_.emplace_back();
        // The time comes from ppp::clock, so under a test FastClock it is in the worker's scaled
        // seconds.
        accepted_at_.push_back(static_cast<double>(ppp::clock::monotonic_ns()) / 1e9);
        handlers_.emplace_back([this, index, fd] { serve(index, fd); });
    }
}

void ScriptedCaster::serve(int index, int fd) {
    // A connection numbered past the last script runs the last script.
    const Script &script =
        scripts_[static_cast<size_t>(index) < scripts_.size() ? index : scripts_.size() - 1];
    char buf[8192];
    // Appends go through lock_ because test threads read these vectors while handlers write them.
    auto append = [&](std::vector<std::string> &to, const char *data, size_t n) {
        std::lock_guard<std::mutex> hold(lock_);
        to[static_cast<size_t>(index)].append(data, n);
    };
    for (const Step &step : script) {
        if (stop_) break;
        switch (step.kind) {
            case Step::kReadRequest: {
                std::string got;
                const auto start = Clock::now();
                // Reads until the blank line, 3 s or EOF. Up to and including the CRLFCRLF goes to
                // requests_, and any later bytes from the same reads go to received_. With no
                // blank line, all the bytes count as the request.
                while (!stop_ && ms_since(start) < 3000 &&
                       got.find("\r\n\r\n") == std::string::npos) {
                    pollfd p{fd, POLLIN, 0};
                    if (poll(&p, 1, 50) <= 0) continue;
                    const ssize_t n = recv(fd, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    got.append(buf, static_cast<size_t>(n));
                }
                const size_t end = got.find("\r\n\r\n");
                const size_t cut = end == std::string::npos ? got.size() : end + 4;
                append(requests_, got.data(), cut);
                append(received_, got.data() + cut, got.size() - cut);
                break;
            }
            case Step::kSend:
                send_all(fd, step.bytes.data(), step.bytes.size());
                break;
            case Step::kEcho: {
                // request() takes lock_ itself; no lock is held at this point, so the call cannot
                // deadlock.
                const std::string back = step.bytes + request(index);
                send_all(fd, back.data(), back.size());
                break;
            }
            case Step::kPause: {
                const auto start = Clock::now();
                while (!stop_ && ms_since(start) < step.ms) usleep(5000);
                break;
            }
            case Step::kHold:
                while (!stop_) {
                    pollfd p{fd, POLLIN, 0};
                    if (poll(&p, 1, 50) <= 0) continue;
                    const ssize_t n = recv(fd, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    append(received_, buf, static_cast<size_t>(n));
                }
                break;
            // SO_LINGER with a zero timeout makes close() send a reset instead of a normal FIN.
            // The early return skips the second close at the end.
            case Step::kReset: {
                linger l{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                close(fd);
                return;
            }
            case Step::kDrip:
                while (!stop_) {
                    if (!send_all(fd, step.bytes.data(), step.bytes.size())) break;
                    // A non-blocking recv of 0 means the peer closed, which ends the drip;
                    // incoming data or EAGAIN just continues. A failed send also ends it.
                    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                    if (n == 0) break;
                    const auto start = Clock::now();
                    while (!stop_ && ms_since(start) < step.ms) usleep(2000);
                }
                break;
        }
    }
    // Reached when the script runs out or stop_ is set: a normal close.
    close(fd);
}

PPPServerAttri_t server_record(const std::string &host, int port, const std::string &user,
                               const std::string &password, const std::string &mount, int ip_type) {
    PPPServerAttri_t s;
    // Zeroing first means a shorter text is terminated by the remaining zeros.
    memset(&s, 0, sizeof s);
    // A text may fill its whole field without a terminator, as a host's record can.
    auto put = [](char *field, size_t size, const std::string &text) {
        // Copies at most `size` bytes and adds no terminator when the text fills the field.
        memcpy(field, text.data(), std::min(size, text.size()));
    };
    put(s.IP, sizeof s.IP, host);
    put(s.user_name, sizeof s.user_name, user);
    put(s.pass_word, sizeof s.pass_word, password);
    put(s.src_point, sizeof s.src_point, mount);
    s.port = static_cast<uint16_t>(port);
    s.ip_type = ip_type;
    return s;
}

int free_port() {
    // Binds port 0, reads the chosen port and releases it. Another process may take the port
    // before the caller binds it. A failed bind or lookup returns 0.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
}

bool wait_listening(int port, int timeout_ms) {
    const auto start = Clock::now();
    // Probes with a fresh connection every 20 ms and closes each successful probe at once.
    while (ms_since(start) < timeout_ms) {
        const int fd = connect_loopback(port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        usleep(20000);
    }
    return false;
}

bool RealCaster::available() {
    const char *path = getenv("PATH");
    // Without PATH the search uses "/usr/bin:/bin".
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    // The `<=` bound lets an empty entry after a trailing ':' be tried too.
    while (start <= dirs.size()) {
        const size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? end : end - start);
        if (access((dir + "/str2str").c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

RealCaster::RealCaster(const std::string &user, const std::string &password,
                       const std::string &mount) {
    // The caster port is where rovers log in; the input port is a TCP server inside str2str that
    // this object connects to and feeds.
    caster_port_ = free_port();
    input_port_ = free_port();
    const std::string in = "tcpsvr://:" + std::to_string(input_port_);
    const std::string out =
        "ntripc://" + user + ":" + password + "@:" + std::to_string(caster_port_) + "/" + mount;
    const char *argv[] = {"str2str", "-in", in.c_str(), "-out", out.c_str(), "-b", "1", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With standard streams on /dev/null and descriptors from 3 up closed, the child prints
    // nothing into the test's output and holds no copy of the test's sockets.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    const int rc =
        posix_spawnp(&pid, "str2str", &actions, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // When the spawn fails, pid_ stays -1 and running() is false.
    if (rc != 0) return;
    pid_ = pid;
    // Waits up to 10 s for the caster port, then up to 10 s more for the input connection. If
    // either times out, feed_fd_ stays -1 and running() is false, but stop() still kills the
    // process.
    if (!wait_listening(caster_port_, 10000)) return;
    const auto start = Clock::now();
    while (feed_fd_ < 0 && ms_since(start) < 10000) {
        feed_fd_ = connect_loopback(input_port_);
        if (feed_fd_ < 0) usleep(20000);
    }
}

RealCaster::~RealCaster() {
    stop();
}

bool RealCaster::feed(const std::vector<unsigned char> &bytes) {
    return feed_fd_ >= 0 && send_all(feed_fd_, bytes.data(), bytes.size());
}

// Returns what arrived even when it is shorter than `want`. EOF or an error on the input
// connection ends the collection.
std::string RealCaster::relayed(size_t want, int timeout_ms) {
    std::string got;
    const auto start = Clock::now();
    char buf[4096];
    while (feed_fd_ >= 0 && got.size() < want && ms_since(start) < timeout_ms) {
        pollfd p{feed_fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = recv(feed_fd_, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

void RealCaster::stop() {
    // Resets feed_fd_ and pid_, so a second call (from the destructor after an explicit stop) does
    // nothing.
    if (feed_fd_ >= 0) {
        close(feed_fd_);
        feed_fd_ = -1;
    }
    if (pid_ <= 0) return;
    // A test has no use for a graceful end (str2str may take seconds to finish its threads).
    kill(pid_, SIGKILL);
    int status = 0;
    // waitpid reaps the killed child, so no zombie outlives the test.
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

}  // namespace casterpeers
