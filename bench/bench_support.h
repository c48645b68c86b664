// What the benchmarks share: the clock, a private /tmp, a host configuration for the service,
// the host's end of the observation pipe and file helpers.
#ifndef PPP_BENCH_SUPPORT_H
#define PPP_BENCH_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/ppp_engine.h"

// The benchmarks' tiny engine: this library gives it every engine function but
// LoadPPPSolServiceData, which each benchmark defines to take its measure.

namespace bench {

// The service's result callback, as the engine was given it at Init (null before).
PPPSolResultCb result_callback();

// CLOCK_MONOTONIC [ns].
int64_t now_ns();

// Moves this process into a mount namespace of its own with an empty tmpfs on /tmp, so the
// pipes of a developer or of a running test are not touched. Needs root; false when it failed.
bool private_tmp();

// Makes `dir` (under the private /tmp) and mounts an empty tmpfs of `size` (as tmpfs takes it,
// such as "700m") on it: a storage of a known size. False when it failed.
bool mount_storage(const std::string &dir, const std::string &size);

// The service's configuration for a benchmark.
struct ServiceSetup {
    int ssr_source = 3;  // the engine's own: only the observation and result workers
    int b2b_mode = 0;
    int pppd_state = 1;
    int caster_port = 2101;
    std::string caster_user = "bench";
    std::string caster_password = "bench";
    std::string mount = "BENCH";
    std::string record_root = "/tmp";
    PPPPrintLevel_t levels{0, 3, 3, 3, 3};  // debug_mode 0: a quiet console, nothing recorded
};

// InitQEVPPPService with a complete configuration (no L-band module, so the start-up probe is
// quick). Returns Init's result.
int init_service(const ServiceSetup &s);

// The host's end of the observation pipe, blocking, once the service has opened it; -1 when it
// did not within 10 s.
int open_observation_writer();

// Writes all of `n` bytes; false on a failed write.
bool write_all(int fd, const char *p, size_t n);

// Whole content of a file (empty when it cannot be read).
std::vector<char> load_file(const std::string &path);

}  // namespace bench

#endif
