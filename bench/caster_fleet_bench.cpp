// Caster fleet benchmark: 200 receivers, each running the library's caster logic (login, reads,
// the reconnect back-off of the caster worker) on its own thread, against one caster on
// loopback that restarts: it drops every connection and refuses logins for 30 s. Prints the
// logins per second the caster sees after it is back, with the back-off's jitter and without.
// Runs on the library's accelerated clock (default 10 times faster); the figures are in the
// receivers' seconds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "caster/ppp_ntrip.h"
#include "record/ppp_log.h"
#include "service/reconnect_backoff.h"
#include "util/clock.h"

namespace {

double now_s() {
    return static_cast<double>(ppp::clock::monotonic_ns()) / 1e9;
}

// The caster: one thread polling its listening socket and every connection. Each login gets
// "ICY 200 OK", a blank line and a block of correction data; the connection then stays open
// until the caster goes down.
class FleetCaster {
  public:
    explicit FleetCaster(int port) : port_(port) {}
    ~FleetCaster() { stop(); }

    void start() {
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    void set_up(bool up) { up_ = up; }
    // Times [s, library clock] of the logins answered.
    std::vector<double> logins() {
        std::lock_guard<std::mutex> hold(lock_);
        return logins_;
    }

  private:
    int listen_on() {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 512) != 0) {
            perror("fleet caster");
            close(fd);
            return -1;
        }
        return fd;
    }

    void run() {
        int listen_fd = -1;
        std::map<int, std::string> requests;  // connection -> request so far ("" once answered)
        std::vector<int> answered;
        const std::string answer =
            std::string("ICY 200 OK\r\n\r\n") + "\xd3\x00\x04SSR!\x01\x02\x03";
        while (!stop_) {
            if (up_ && listen_fd < 0) listen_fd = listen_on();
            if (!up_ && listen_fd >= 0) {
                close(listen_fd);
                listen_fd = -1;
                for (auto &r : requests) close(r.first);
                for (int fd : answered) close(fd);
                requests.clear();
                answered.clear();
            }
            std::vector<pollfd> fds;
            if (listen_fd >= 0) fds.push_back({listen_fd, POLLIN, 0});
            for (auto &r : requests) fds.push_back({r.first, POLLIN, 0});
            poll(fds.data(), fds.size(), 5);
            for (const pollfd &p : fds) {
                if (p.revents == 0) continue;
                if (p.fd == listen_fd) {
                    int c;
                    while ((c = accept4(listen_fd, nullptr, nullptr,
                                        SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) {
                        requests[c] = "";
                    }
                    continue;
                }
                char buf[2048];
                const ssize_t n = recv(p.fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    close(p.fd);
                    requests.erase(p.fd);
                    continue;
                }
                std::string &req = requests[p.fd];
                req.append(buf, static_cast<size_t>(n));
                if (req.find("\r\n\r\n") == std::string::npos) continue;
                send(p.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
                {
                    std::lock_guard<std::mutex> hold(lock_);
                    logins_.push_back(now_s());
                }
                answered.push_back(p.fd);
                requests.erase(p.fd);
            }
        }
        if (listen_fd >= 0) close(listen_fd);
        for (auto &r : requests) close(r.first);
        for (int fd : answered) close(fd);
    }

    int port_;
    std::atomic<bool> up_{true};     // atomic: set by the bench, read by the caster thread
    std::atomic<bool> stop_{false};  // atomic: set by the bench, read by the caster thread
    std::thread thread_;
    std::mutex lock_;
    std::vector<double> logins_;  // guarded by lock_
};

// One receiver: the caster worker's cycle of login, reads and back-off, until `stop`.
void receiver(const PPPServerAttri_t &server, const ppp::service::BackoffSettings &settings,
              uint32_t seed, const std::atomic<bool> &stop) {
    ppp::service::ReconnectBackoff backoff(settings, seed);
    unsigned char buf[1024];
    while (!stop) {
        int64_t wait;
        int fd = LoginVRSServer(&server);
        if (fd < 0) {
            wait = backoff.after_failure(2);
        } else {
            double first_data = -1;
            int n;
            while (!stop && ((n = RecvVRSServerBytes(fd, buf, sizeof buf, 100)) > 0 ||
                             n == NTRIP_ERR_TIMEOUT)) {
                if (n <= 0) continue;
                if (first_data < 0) first_data = now_s();
                backoff.carried_data(static_cast<int64_t>((now_s() - first_data) * 1000));
            }
            CloseVRSServer(&fd);
            wait = first_data >= 0 ? backoff.after_loss() : backoff.after_failure(1);
        }
        for (int64_t left = wait; left > 0 && !stop; left -= 500) {
            ppp::clock::sleep_ms(std::min<int64_t>(left, 500));
        }
    }
}

struct Figures {
    int peak;           // most logins within one second after the caster came back
    double all_back_s;  // seconds until every receiver was logged in again
};

Figures run_fleet(int receivers, int jitter_percent, int port) {
    FleetCaster caster(port);
    caster.start();
    ppp::service::BackoffSettings settings = ppp::service::caster_backoff_settings();
    settings.jitter_percent = jitter_percent;
    PPPServerAttri_t server{};
    strcpy(server.IP, "127.0.0.1");
    server.port = static_cast<uint16_t>(port);
    strcpy(server.user_name, "fleet");
    strcpy(server.pass_word, "pw");
    strcpy(server.src_point, "SSR");
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < receivers; ++i) {
        threads.emplace_back(receiver, std::cref(server), settings,
                             1000u + static_cast<uint32_t>(i) * 7919u, std::cref(stop));
    }
    auto wait_s = [](double s) {
        const double end = now_s() + s;
        while (now_s() < end) usleep(10000);
    };
    wait_s(20);  // everyone logged in and streaming
    caster.set_up(false);
    wait_s(30);  // the caster is down
    const double back = now_s();
    caster.set_up(true);
    wait_s(150);
    stop = true;
    for (std::thread &t : threads) t.join();
    caster.stop();

    std::map<int, int> per_second;
    int after = 0;
    double last = back;
    for (double t : caster.logins()) {
        if (t < back) continue;
        ++per_second[static_cast<int>(t - back)];
        if (++after <= receivers) last = t;
    }
    Figures f{0, last - back};
    for (auto &s : per_second) f.peak = std::max(f.peak, s.second);
    return f;
}

}  // namespace

int main(int argc, char **argv) {
    int receivers = 200;
    unsigned speed = 10;
    int opt;
    while ((opt = getopt(argc, argv, "n:s:")) != -1) {
        if (opt == 'n') receivers = atoi(optarg);
        if (opt == 's') speed = static_cast<unsigned>(atoi(optarg));
    }
    // The login prints each connection record on standard output: keep it out of the figures.
    const int out = dup(1);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, 1);
    close(null);
    RegPrintLogLevel(0, 0, 0, 0, 0, 0, nullptr);
    ppp::clock::set_speedup(speed);
    const int port = 20000 + getpid() % 20000;
    const Figures with = run_fleet(receivers, 25, port);
    const Figures without = run_fleet(receivers, 0, port + 1);
    ppp::clock::set_speedup(1);
    dprintf(out, "caster fleet: %d receivers, caster down 30 s, clock %ux\n", receivers, speed);
    dprintf(out, "  jitter 25 %%: peak %d logins/s, all back after %.1f s\n", with.peak,
            with.all_back_s);
    dprintf(out, "  no jitter : peak %d logins/s, all back after %.1f s\n", without.peak,
            without.all_back_s);
    return 0;
}
