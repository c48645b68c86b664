// Observation path benchmark: the delay from a host's write into the observation pipe to the
// engine's LoadPPPSolServiceData(1, ...) call, and the sustained observation throughput, on the
// real path (service started, real FIFO, the observation worker's own reads). The engine is a
// tiny one of this program that timestamps every observation block it is given.
//
// Run as root it works in a private mount namespace with its own /tmp, so the pipes of a
// developer or of a running test are not touched (--shared-tmp uses the real /tmp).
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/obs_counting_engine.h"
#include "engine/ppp_engine.h"
#include "fifo/ppp_fifo.h"
#include "record/ppp_record.h"
#include "service/qev_ppp_service.h"

using namespace bench;

namespace {

// Settings from the command line. All counts must be at least 1, as checked in main.
struct Options {
    int blocks = 1000;
    // Latency blocks per second.
    int rate = 10;
    int block_bytes = 1024;
    // Throughput volume in units of 1,000,000 bytes.
    int mbytes = 64;
    bool shared_tmp = false;
    // Its bytes fill every block. When it gives none, 65,536 'o' bytes are used instead.
    std::string recording;
};

double ms(int64_t ns) {
    return static_cast<double>(ns) / 1e6;
}

// Runs the latency phase, then the throughput phase. Each measures against the engine's running
// byte total through wait_total, and both share one writer descriptor until the service stops.
int run(const Options &o) {
    std::vector<char> data = load_file(o.recording);
    if (data.empty()) data.assign(65536, 'o');
    if (init_service(ServiceSetup{}) != 0 || StartQEVPPPService() != 0) {
        fprintf(stderr, "the service did not start\n");
        return 1;
    }
    const int w = open_observation_writer();
    if (w < 0) {
        fprintf(stderr, "the observation pipe was not opened by the service\n");
        StopQEVPPPService();
        return 1;
    }

    // Latency: one block at a time at a steady rate.
    std::vector<int64_t> delays;
    delays.reserve(static_cast<size_t>(o.blocks));
    // The total is cumulative, so the target starts from the bytes the engine already has.
    size_t sent = engine_total();
    size_t at = 0;
    // For example, a rate of 10 gives 100,000,000 ns per block.
    const int64_t step = 1000000000LL / o.rate;
    int64_t next = now_ns();
    for (int i = 0; i < o.blocks; ++i) {
        const size_t n = static_cast<size_t>(o.block_bytes);
        std::string block(n, '\0');
        // `at` keeps growing and the modulo wraps it. With 65,536 bytes of data and 1,024-byte
        // blocks, the content repeats every 64 blocks.
        for (size_t k = 0; k < n; ++k) block[k] = data[(at + k) % data.size()];
        at += n;
        const int64_t t0 = now_ns();
        if (!write_all(w, block.data(), n)) break;
        sent += n;
        // `t1` is the now_ns time of the engine call that made the total reach `sent`. After 5 s
        // without it, the phase ends with fewer samples.
        const int64_t t1 = wait_total(sent, 5000);
        if (t1 < 0) {
            fprintf(stderr, "block %d did not reach the engine\n", i);
            break;
        }
        delays.push_back(t1 - t0);
        // The schedule advances from the start, not from the last wake. A slow block makes the
        // next one go at once, so the rate does not drift.
        next += step;
        const int64_t left = next - now_ns();
        if (left > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(left));
    }
    std::vector<int64_t> sorted = delays;
    std::sort(sorted.begin(), sorted.end());

    // Throughput: as fast as the host can write.
    const size_t total = static_cast<size_t>(o.mbytes) * 1000000u;
    // Taken after the latency phase, so only throughput bytes count toward the target.
    const size_t base = engine_total();
    const int64_t s0 = now_ns();
    // The writes run on their own thread, so the main thread can wait for the engine while pipe
    // writes block.
    std::thread writer([&] {
        size_t done = 0;
        const size_t chunk = 65536;
        std::vector<char> buf(chunk);
        for (size_t k = 0; k < chunk; ++k) buf[k] = data[k % data.size()];
        while (done < total) {
            const size_t n = std::min(chunk, total - done);
            if (!write_all(w, buf.data(), n)) break;
            done += n;
        }
    });
    const int64_t s1 = wait_total(base + total, 120000);
    // Joined before `close(w)`, because the thread still writes to `w`.
    writer.join();
    close(w);
    StopQEVPPPService();

    if (sorted.empty()) return 1;
    auto pct = [&](double p) {
        // Nearest rank with rounding. For 1,000 samples, 0.9 gives 0.9*999+0.5 = 899.6, so index
        // 899.
        size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
        return ms(sorted[std::min(i, sorted.size() - 1)]);
    };
    printf("write-to-engine delay over %zu blocks of %d bytes at %d blocks/s:\n", sorted.size(),
           o.block_bytes, o.rate);
    printf("  median %.3f ms, 90th %.3f ms, 99th %.3f ms, max %.3f ms\n", pct(0.5), pct(0.9),
           pct(0.99), ms(sorted.back()));
    // wait_total gives -1 after its 120 s timeout.
    if (s1 > 0) {
        const double secs = static_cast<double>(s1 - s0) / 1e9;
        printf("sustained throughput: %d MB in %.3f s = %.1f MB/s\n", o.mbytes, secs,
               static_cast<double>(total) / 1e6 / secs);
    } else {
        printf("sustained throughput: the engine did not receive all %d MB\n", o.mbytes);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    o.recording = std::string(PPP_BENCH_DATA_DIR) + "/obs/rtklib_GMSD7_20121014.rtcm3";
    // The short-option string is empty, so only these long forms are accepted. The letters serve
    // only as switch tags.
    static const option kLong[] = {{"blocks", required_argument, nullptr, 'n'},
                                   {"rate", required_argument, nullptr, 'r'},
                                   {"block-bytes", required_argument, nullptr, 'b'},
                                   {"mbytes", required_argument, nullptr, 'm'},
                                   {"recording", required_argument, nullptr, 'f'},
                                   {"shared-tmp", no_argument, nullptr, 's'},
                                   {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "", kLong, nullptr)) != -1) {
        switch (c) {
            case 'n':
                // atoi gives 0 for non-numeric text, which the check below rejects.
                o.blocks = atoi(optarg);
                break;
            case 'r':
                o.rate = atoi(optarg);
                break;
            case 'b':
                o.block_bytes = atoi(optarg);
                break;
            case 'm':
                o.mbytes = atoi(optarg);
                break;
            case 'f':
                o.recording = optarg;
                break;
            case 's':
                o.shared_tmp = true;
                break;
            default:
                fprintf(stderr,
                        "usage: %s [--blocks N] [--rate N] [--block-bytes N] [--mbytes N] "
                        "[--recording FILE] [--shared-tmp]\n",
                        argv[0]);
                return 2;
        }
    }
    // Rejected without a usage message.
    if (o.blocks < 1 || o.rate < 1 || o.block_bytes < 1 || o.mbytes < 1) return 2;
    // With SIGPIPE ignored, a write after the reader closed fails with an error instead of ending
    // the process, so write_all reports it.
    signal(SIGPIPE, SIG_IGN);
    if (!o.shared_tmp && !private_tmp()) {
        fprintf(stderr, "needs root for a private /tmp; --shared-tmp uses the real one\n");
        return 2;
    }
    return run(o);
}
