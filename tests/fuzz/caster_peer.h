// A caster on 127.0.0.1 for the fuzz targets of the caster client: it answers one connection
// with bytes the target chooses.
#ifndef PPP_TESTS_FUZZ_CASTER_PEER_H
#define PPP_TESTS_FUZZ_CASTER_PEER_H

#include <string>
#include <thread>
#include <vector>

namespace fuzzsupport {

class CasterPeer {
  public:
    // Listens on a free loopback port for the life of the process.
    static CasterPeer &instance();
    int port() const { return port_; }

    // Serves the next connection on a thread of its own: sends the pieces in order (a short
    // pause between two pieces, so that they may arrive as separate reads), reads the request
    // up to its blank line, then closes the connection normally.
    void serve(std::vector<std::string> pieces);
    // Waits for that thread; returns the request received.
    std::string finish();

  private:
    CasterPeer();
    void run(std::vector<std::string> pieces);

    int listen_fd_ = -1;
    int port_ = 0;
    std::thread server_;
    std::string request_;  // written by the server thread, read after the join
};

// Reads what is left on `fd` until the peer closes it (or 2 s pass without data).
std::string drain(int fd);

}  // namespace fuzzsupport

#endif
