// The caster's answer to a login, as the client examines it: a real connection to a loopback
// caster that answers with the input.
//
// Input: one option byte (bit 0 the NTRIP 2.0 way, bit 1 as base station instead of rover,
// bit 2 a rover mount point holding "#007"), then the answer.
//
// Holds for every answer: the login returns a descriptor, "no answer" (-4) or "no ICY 200 OK"
// (-6) and nothing else; a refused login held an answer without "ICY 200 OK" (nor, for a base
// station's NTRIP 2.0 way, a leading "HTTP/1.x 200 OK"); an accepted one took from the socket
// only a leading part of the answer (holding the accepting text unless the mount point allowed
// the login without it), and the rest stays for the caller's first read; no descriptor is left
// open.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "caster/ntrip_internal.h"
#include "caster/ppp_ntrip.h"
#include "tests/fuzz/caster_peer.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// Larger answers may reach the client in several parts; the checks below assume one.
constexpr size_t kMaxAnswer = 8192;

QEVNetDev_t record(uint8_t options, int port) {
    QEVNetDev_t dev;
    memset(&dev, 0, sizeof dev);
    dev.server_type = 0;
    dev.work_mode = (options & 2) != 0 ? WORKMODE_BASE : WORKMODE_ROVER;
    dev.ip_type = 0;
    strcpy(dev.ip_addr_buf, "127.0.0.1");
    dev.port_int = port;
    strcpy(dev.mount_point, "BASE1");
    strcpy(dev.usr, "dXNlcjpwYXNz");  // user:pass
    strcpy(dev.code, (options & 4) != 0 ? "MOUNT#007" : "MOUNT");
    strcpy(dev.ntrip_str, "BASE1;RTCM 3.2;;;;;;48.00;11.00;;;;;;;;;");
    return dev;
}

// One login against the peer answering `answer`; `request` gets what the peer received.
int login(const QEVNetDev_t &dev, int way, const std::string &answer, std::string *request) {
    fuzzsupport::CasterPeer &peer = fuzzsupport::CasterPeer::instance();
    peer.serve({answer});
    const int fd = ppp::caster::VRSLoginProcess(&dev, way);
    *request = peer.finish();
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzsupport::setup_messages();
    fuzzsupport::CasterPeer &peer = fuzzsupport::CasterPeer::instance();
    if (size == 0) return 0;
    const uint8_t options = data[0];
    const std::string answer(reinterpret_cast<const char *>(data + 1),
                             size - 1 < kMaxAnswer ? size - 1 : kMaxAnswer);
    const QEVNetDev_t dev = record(options, peer.port());
    const bool without_icy = (options & 4) != 0;
    const bool has_icy = answer.find("ICY 200 OK") != std::string::npos;
    const bool http_ok = (options & 3) == 3 && (answer.rfind("HTTP/1.1 200 OK", 0) == 0 ||
                                                answer.rfind("HTTP/1.0 200 OK", 0) == 0);

    const int fds_before = fuzzsupport::count_fds();
    std::string request;
    int fd = login(dev, options & 1, answer, &request);
    // A signal during the wait for the answer (libFuzzer's time-out alarm) ends the wait by
    // design, as "no answer": a second try tells that apart from a fault.
    if (fd == -4 && !answer.empty()) fd = login(dev, options & 1, answer, &request);

    FUZZ_CHECK(fd > 0 || fd == -4 || fd == -6);
    if (fd == -6) FUZZ_CHECK(!has_icy && !without_icy && !http_ok);
    if (fd == -4) FUZZ_CHECK(answer.empty());
    if (fd > 0) {
        // (After a refused login the client's reset may overtake its request on the way.)
        FUZZ_CHECK(request.find("\r\n\r\n") != std::string::npos);
        FUZZ_CHECK(has_icy || without_icy || http_ok);
        const std::string rest = fuzzsupport::drain(fd);
        FUZZ_CHECK(rest.size() <= answer.size());
        const size_t taken = answer.size() - rest.size();
        FUZZ_CHECK(answer.compare(taken, std::string::npos, rest) == 0);
        if (has_icy) FUZZ_CHECK(answer.find("ICY 200 OK") + 10 <= taken);
        if (!has_icy && http_ok) FUZZ_CHECK(taken >= 15);
        CloseVRSServer(&fd);
        FUZZ_CHECK(fd == -1);
    }
    FUZZ_CHECK(fuzzsupport::count_fds() == fds_before);
    return 0;
}
