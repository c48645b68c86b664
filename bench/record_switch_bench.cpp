// New-recording benchmark: while the observation worker starts a new recording on a storage
// holding 10,000 files (old recordings, one of which must be deleted to make room), how long does
// a record writer wait in WriteRecordDataFile, and how long does an observation block take from
// the host's write into the pipe to the engine? The service runs on the real path (real FIFO,
// real files on a tmpfs); the engine is a tiny one of this program.
//
// Needs root: it works in a private mount namespace with its own /tmp and a 700 MiB tmpfs as
// the storage.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/obs_counting_engine.h"
#include "engine/ppp_engine.h"
#include "record/ppp_record.h"
#include "service/qev_ppp_service.h"

using namespace bench;

namespace {

constexpr const char *kRoot = "/tmp/store";
constexpr int kOldRecordings = 100;
constexpr int kFilesEach = 100;  // 10,000 files in all

void write_file(const std::string &path, size_t bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::vector<char> chunk(1 << 20, 'x');
    while (bytes > 0) {
        const size_t n = std::min(bytes, chunk.size());
        if (write(fd, chunk.data(), n) <= 0) break;
        bytes -= n;
    }
    close(fd);
}

void make_old_recordings() {
    const std::string result = std::string(kRoot) + "/Result/";
    mkdir(result.c_str(), 0755);
    for (int r = 0; r < kOldRecordings; ++r) {
        char dir[64];
        snprintf(dir, sizeof dir, "PPP_20200101_%06d", r);
        mkdir((result + dir).c_str(), 0755);
        for (int f = 0; f < kFilesEach; ++f) {
            write_file(result + dir + "/f" + std::to_string(f), 1024);
        }
    }
}

int start_service() {
    ServiceSetup setup;
    setup.record_root = kRoot;
    setup.levels = PPPPrintLevel_t{1, 0, 0, 0, 0};  // recording on, messages off
    const int rc = init_service(setup);
    if (rc < 0) return rc;
    return StartQEVPPPService();
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

double ms(int64_t ns) {
    return static_cast<double>(ns) / 1e6;
}

}  // namespace

int main() {
    if (!private_tmp() || !mount_storage(kRoot, "700m")) {
        fprintf(stderr, "needs root: runs in a private mount namespace with its own /tmp\n");
        return 2;
    }
    make_old_recordings();
    // The service's own messages and the module probe's dumps would bury the figures.
    fflush(stdout);
    const int console = dup(1);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, 1);
    dup2(null, 2);
    if (start_service() != 0) {
        fprintf(stderr, "the service did not start\n");
        return 1;
    }
    const int w = open_observation_writer();
    if (w < 0) {
        fprintf(stderr, "the observation pipe was not opened by the service\n");
        StopQEVPPPService();
        return 1;
    }
    // The oldest recording grows so that the next recording's 590 MiB budget only fits once it
    // is deleted.
    write_file(std::string(kRoot) + "/Result/PPP_20200101_000000/big", 100u << 20);

    // A record writer, as the correction and result workers are: a small block every ms.
    std::atomic<bool> stop{false};
    std::atomic<int64_t> writer_max{0};
    std::thread writer([&] {
        const std::string block(256, 's');
        while (!stop.load()) {
            const int64_t t0 = now_ns();
            WriteRecordDataFile(RECORD_SSR_RAW, block.data(), static_cast<unsigned>(block.size()));
            const int64_t d = now_ns() - t0;
            if (d > writer_max.load()) writer_max.store(d);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    // Observation blocks of 1 KiB every 5 ms; the new time-zone text comes after 100 blocks and
    // the run ends 100 blocks after the new recording has its first observations.
    const char *next_zone = "20240101_000100";
    const std::string new_file =
        std::string(kRoot) + "/Result/PPP_" + next_zone + "/GNSS_MST_" + next_zone + ".raw";
    const std::string block(1024, 'o');
    int64_t obs_before = 0;  // before the new text: the worker's idle pause alone
    int64_t obs_max = 0;     // from the new text to 100 blocks into the new recording
    int64_t switch_start = 0;
    int64_t switch_end = 0;
    size_t sent = 0;
    int after = -1;
    for (int i = 0; i < 20000 && after != 0; ++i) {
        if (i == 100) {
            char text[16];
            memcpy(text, next_zone, sizeof text);
            int size = sizeof text;
            CtrlQEVPPPService(10, text, &size);
            switch_start = now_ns();
        }
        const int64_t t0 = now_ns();
        if (write(w, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
        sent += block.size();
        const int64_t t1 = wait_total(sent, 10000);
        if (t1 < 0) {
            fprintf(stderr, "block %d did not reach the engine\n", i);
            break;
        }
        (switch_start == 0 ? obs_before : obs_max) =
            std::max(switch_start == 0 ? obs_before : obs_max, t1 - t0);
        if (switch_start != 0 && switch_end == 0 && exists(new_file)) {
            switch_end = now_ns();
            after = 100;
        }
        if (after > 0) --after;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop.store(true);
    writer.join();
    close(w);
    StopQEVPPPService();
    const bool deleted = !exists(std::string(kRoot) + "/Result/PPP_20200101_000000");
    fflush(stdout);
    dup2(console, 1);
    dup2(console, 2);

    printf("new recording on a storage of %d files (oldest recording deleted: %s)\n",
           kOldRecordings * kFilesEach, deleted ? "yes" : "no");
    if (switch_end == 0) {
        printf("  the new recording did not start\n");
        return 1;
    }
    printf("  switch took %.1f ms (text to first observations in the new recording)\n",
           ms(switch_end - switch_start));
    printf("  longest WriteRecordDataFile wait: %.3f ms\n", ms(writer_max.load()));
    printf("  longest observation write-to-engine delay: %.3f ms (%.3f ms before the switch)\n",
           ms(obs_max), ms(obs_before));
    return 0;
}
