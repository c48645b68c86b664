// Peers of the caster client tests: casters scripted in the test (one per behaviour) and the
// real RTKLIB caster (str2str) run as a child process on loopback.
#ifndef PPP_TESTS_CASTER_PEERS_H
#define PPP_TESTS_CASTER_PEERS_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/qev_ppp_types.h"

namespace casterpeers {

// One step of what a scripted caster does on a connection.
struct Step {
    enum Kind {
        kReadRequest,  // read until the blank line ending the request (or 3 s, or EOF)
        kSend,         // send `bytes`
        kPause,        // wait `ms` real milliseconds
        kHold,         // keep the connection open, collecting what arrives, until the peer
                       // closes it or the caster is destroyed
        kReset,        // close with a reset (linger 0)
        kDrip,         // send `bytes` every `ms` until the peer closes it
        kEcho,         // send `bytes`, then the request read on this connection
    } kind;
    std::string bytes;
    int ms;
};
using Script = std::vector<Step>;

Step read_request();
Step send(const std::string &bytes);
Step pause_ms(int ms);
Step hold();
Step reset();
Step drip(const std::string &bytes, int ms);
Step echo(const std::string &bytes);

// Request, answer, then keep the connection open.
Script answer(const std::string &text);

// A TCP caster on 127.0.0.1 that runs script i on its i-th connection (the last script for
// every later one). Ends the script by closing the connection normally.
class ScriptedCaster {
  public:
    explicit ScriptedCaster(std::vector<Script> scripts);
    ~ScriptedCaster();
    ScriptedCaster(const ScriptedCaster &) = delete;
    ScriptedCaster &operator=(const ScriptedCaster &) = delete;

    int port() const { return port_; }
    int connections() const;
    // What arrived on connection i: the request, then what came after it.
    std::string request(int i) const;
    std::string received(int i) const;
    // Scaled monotonic time [s] at which connection i was accepted.
    double accepted_at(int i) const;

  private:
    void accept_loop();
    void serve(int index, int fd);

    std::vector<Script> scripts_;  // read only after construction
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};  // atomic: set by the destructor, polled by the threads
    std::thread acceptor_;
    mutable std::mutex lock_;
    std::vector<std::thread> handlers_;  // guarded by lock_
    std::vector<std::string> requests_;  // guarded by lock_
    std::vector<std::string> received_;  // guarded by lock_
    std::vector<double> accepted_at_;    // guarded by lock_
};

// A server record for LoginVRSServer.
PPPServerAttri_t server_record(const std::string &host, int port, const std::string &user,
                               const std::string &password, const std::string &mount,
                               int ip_type = 0);

// RTKLIB's str2str as an NTRIP caster for mount point `mount` with user `user` and password
// `password` on a free loopback port. Its input is a TCP server the test feeds through
// `feed()`; what rovers send to the caster is relayed back to that input and can be read with
// `relayed()`.
class RealCaster {
  public:
    RealCaster(const std::string &user, const std::string &password, const std::string &mount);
    ~RealCaster();
    RealCaster(const RealCaster &) = delete;
    RealCaster &operator=(const RealCaster &) = delete;

    static bool available();
    bool running() const { return pid_ > 0 && feed_fd_ >= 0; }
    int port() const { return caster_port_; }
    // Writes bytes into the caster's input (they go to every logged-in rover).
    bool feed(const std::vector<unsigned char> &bytes);
    // Collects what reached the caster's input from rovers until `want` bytes came or
    // `timeout_ms` passed.
    std::string relayed(size_t want, int timeout_ms);
    // Ends the caster process (also done by the destructor).
    void stop();

  private:
    pid_t pid_ = -1;
    int caster_port_ = 0;
    int input_port_ = 0;
    int feed_fd_ = -1;
};

// A free TCP port on loopback (bound once and released).
int free_port();
// Waits until something accepts TCP connections on 127.0.0.1:port.
bool wait_listening(int port, int timeout_ms);

}  // namespace casterpeers

#endif
