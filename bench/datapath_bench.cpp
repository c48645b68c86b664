// Data path benchmarks, run one after the other in one process and printed as one table with
// their goals:
//   - observation write -> LoadPPPSolServiceData(1, ...) at 10 and 100 blocks/s;
//   - engine result callback -> bytes readable on the first output pipe at 10 and 100 results/s;
//   - caster -> engine relay: CPU per MB of the caster worker's thread, beside RTKLIB str2str as
//     an NTRIP client of the same local str2str caster, fed the same paced stream at the same
//     time;
//   - idle CPU and wake-ups of a running service with no data (observation, B2b and result
//     workers up);
//   - resident memory of the running service (this small program included).
// Everything runs on the real path: service started, real FIFOs, a real caster on loopback. The
// engine is a tiny one of this program that timestamps what it is given and calls the service's
// result callback from this program's main thread, as an engine's own thread would.
//
// Run as root it works in a private mount namespace with its own /tmp, so the pipes of a
// developer or of a running test are not touched.
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "engine/ppp_engine.h"
#include "fifo/ppp_fifo.h"
#include "record/ppp_record.h"
#include "service/qev_ppp_service.h"

extern char **environ;

using namespace bench;

namespace {

// The table goes to the original standard output and this program's complaints to the original
// standard error; the library's own console output is dropped.
FILE *g_out = stdout;
FILE *g_err = stderr;

void sleep_until(int64_t t) {
    const int64_t left = t - now_ns();
    if (left > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(left));
}

// What the tiny engine saw, by data type: the running byte total and the time of the block
// that brought it.
struct Seen {
    size_t total = 0;     // guarded by g_lock
    int64_t last_ns = 0;  // guarded by g_lock
};
std::mutex g_lock;
std::condition_variable g_arrived;
Seen g_seen[2];                             // guarded by g_lock, by data type
std::atomic<bool> g_have_ssr_clock{false};  // atomic: set once by the caster worker's thread
clockid_t g_ssr_clock;                      // written once before g_have_ssr_clock is set

// Waits until the engine has `bytes` of `type`; the time they were complete, or -1.
int64_t wait_total(int type, size_t bytes, int timeout_ms) {
    std::unique_lock<std::mutex> hold(g_lock);
    if (!g_arrived.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                            [&] { return g_seen[type].total >= bytes; })) {
        return -1;
    }
    return g_seen[type].last_ns;
}

size_t engine_total(int type) {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_seen[type].total;
}

}  // namespace

// The tiny engine: what it does with the data it is given (the rest is in bench_support).
extern "C" {
int LoadPPPSolServiceData(int type, const void *, int len) {
    const int64_t t = now_ns();
    if (type < 0 || type > 1 || len <= 0) return 0;
    if (type == PPP_ENGINE_DATA_SSR && !g_have_ssr_clock.load()) {
        if (pthread_getcpuclockid(pthread_self(), &g_ssr_clock) == 0) g_have_ssr_clock.store(true);
    }
    std::lock_guard<std::mutex> hold(g_lock);
    g_seen[type].total += static_cast<size_t>(len);
    g_seen[type].last_ns = t;
    g_arrived.notify_all();
    return 0;
}
}

namespace {

struct Options {
    int samples_10 = 200;    // blocks or results at 10 per second
    int samples_100 = 1000;  // ... at 100 per second
    int idle_seconds = 60;
    int relay_kbytes = 2000;  // caster relay stream size
    int relay_kbps = 200;     // its pace, kB/s
    bool with_caster = true;
};

// Starts the service with the SSR source and B2b mode of `s`, set by host commands: one Init
// (the start-up module probe takes seconds) serves every run.
int start_service(const ServiceSetup &s) {
    int32_t source = s.ssr_source, b2b = s.b2b_mode;
    int size = 4;
    CtrlQEVPPPService(4, &source, &size);
    size = 4;
    CtrlQEVPPPService(8, &b2b, &size);
    return StartQEVPPPService();
}

// p50 / p99 / max of a set of delays, in ms; empty when there were none.
struct Spread {
    bool ok = false;
    double p50 = 0, p99 = 0, max = 0;
    size_t n = 0;
};

Spread spread(std::vector<int64_t> v) {
    Spread s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    auto at = [&](double p) {
        const size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
        return static_cast<double>(v[std::min(i, v.size() - 1)]) / 1e6;
    };
    s.ok = true;
    s.p50 = at(0.5);
    s.p99 = at(0.99);
    s.max = static_cast<double>(v.back()) / 1e6;
    s.n = v.size();
    return s;
}

// Observation blocks of 1024 bytes, one at a time at `rate` a second: write -> engine.
Spread observation_path(const std::vector<char> &data, int rate, int blocks) {
    std::vector<int64_t> delays;
    if (start_service(ServiceSetup{}) != 0) {
        fprintf(g_err, "the service did not start\n");
        return Spread{};
    }
    const int w = open_observation_writer();
    if (w < 0) {
        fprintf(g_err, "the observation pipe was not opened by the service\n");
        StopQEVPPPService();
        return Spread{};
    }
    // The pipe may be open before the worker reads it (it stays open across Stop): the first
    // block is timed only once the worker has taken a warm-up block.
    size_t sent = engine_total(PPP_ENGINE_DATA_OBS);
    if (!write_all(w, data.data(), 64) || wait_total(PPP_ENGINE_DATA_OBS, sent + 64, 10000) < 0) {
        fprintf(g_err, "the observation worker did not read its pipe\n");
    }
    sent += 64;
    size_t at = 64;
    const size_t n = 1024;
    std::string block(n, '\0');
    const int64_t step = 1000000000LL / rate;
    int64_t next = now_ns() + step;
    for (int i = 0; i < blocks; ++i) {
        for (size_t k = 0; k < n; ++k) block[k] = data[(at + k) % data.size()];
        at += n;
        sleep_until(next);
        next += step;
        const int64_t t0 = now_ns();
        if (!write_all(w, block.data(), n)) break;
        sent += n;
        const int64_t t1 = wait_total(PPP_ENGINE_DATA_OBS, sent, 5000);
        if (t1 < 0) {
            fprintf(g_err, "observation block %d did not reach the engine\n", i);
            break;
        }
        delays.push_back(t1 - t0);
    }
    close(w);
    StopQEVPPPService();
    return spread(delays);
}

// Kind-0 results at `rate` a second: the engine's callback -> the result's first byte readable
// on the first output pipe. A reader thread plays the host and notes when each result arrives;
// results the store dropped (more than 512 bytes waiting) count as missing.
Spread result_path(int rate, int results, int *missing) {
    *missing = results;
    mkfifo(PPP_FIFO_RESULT_OUT, 0666);
    const int r = open(PPP_FIFO_RESULT_OUT, O_RDONLY | O_NONBLOCK);
    if (r < 0 || start_service(ServiceSetup{}) != 0) {
        fprintf(g_err, "the service did not start\n");
        if (r >= 0) close(r);
        return Spread{};
    }
    std::vector<int64_t> fired(static_cast<size_t>(results), -1);
    std::vector<int64_t> arrived(static_cast<size_t>(results), -1);
    std::atomic<bool> done{false};  // atomic: set by this thread, polled by the reader
    std::thread reader([&] {
        std::string line;
        int64_t line_start = -1;
        char buf[4096];
        while (!done.load()) {
            pollfd p{r, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const int64_t t = now_ns();
            const ssize_t n = read(r, buf, sizeof buf);
            if (n <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));  // no writer yet
                continue;
            }
            for (ssize_t k = 0; k < n; ++k) {
                if (line.empty()) line_start = t;
                line.push_back(buf[k]);
                if (buf[k] != '\n') continue;
                int i = -1;
                if (sscanf(line.c_str(), "result %d", &i) == 1 && i >= 0 && i < results) {
                    arrived[static_cast<size_t>(i)] = line_start;
                }
                line.clear();
            }
        }
    });
    const PPPSolResultCb cb = result_callback();
    std::vector<uint8_t> record(PPP_RES_RECORD_SIZE, 0);
    char text[64];
    const int64_t step = 1000000000LL / rate;
    int64_t next = now_ns() + step;
    for (int i = 0; i < results && cb != nullptr; ++i) {
        const int len = snprintf(text, sizeof text, "result %06d\r\n", i);
        memcpy(&record[PPP_RES_KIND0_TEXT], text, static_cast<size_t>(len));
        const int32_t n = len;
        memcpy(&record[PPP_RES_KIND0_LEN], &n, sizeof n);
        sleep_until(next);
        next += step;
        fired[static_cast<size_t>(i)] = now_ns();
        cb(record.data());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the last pass
    done.store(true);
    reader.join();
    StopQEVPPPService();
    close(r);
    std::vector<int64_t> delays;
    for (size_t i = 0; i < fired.size(); ++i) {
        if (fired[i] >= 0 && arrived[i] >= 0) delays.push_back(arrived[i] - fired[i]);
    }
    *missing = results - static_cast<int>(delays.size());
    return spread(delays);
}

// CPU time [ns] of every thread of process `pid` (0 = this one), from the scheduler's account.
int64_t process_cpu_ns(pid_t pid) {
    const std::string dir = pid == 0 ? "/proc/self/task" : "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    int64_t sum = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        FILE *f = fopen((dir + "/" + e->d_name + "/schedstat").c_str(), "r");
        if (f == nullptr) continue;
        long long run = 0;
        if (fscanf(f, "%lld", &run) == 1) sum += run;
        fclose(f);
    }
    closedir(d);
    return sum;
}

int64_t thread_cpu_ns(clockid_t clock) {
    timespec t{};
    if (clock_gettime(clock, &t) != 0) return -1;
    return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Context switches (wake-ups) of every thread of this process.
long long process_switches() {
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) return -1;
    long long sum = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        FILE *f = fopen((std::string("/proc/self/task/") + e->d_name + "/status").c_str(), "r");
        if (f == nullptr) continue;
        char line[256];
        while (fgets(line, sizeof line, f) != nullptr) {
            long long v = 0;
            if (sscanf(line, "voluntary_ctxt_switches: %lld", &v) == 1 ||
                sscanf(line, "nonvoluntary_ctxt_switches: %lld", &v) == 1) {
                sum += v;
            }
        }
        fclose(f);
    }
    closedir(d);
    return sum;
}

long rss_kb() {
    FILE *f = fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, f) != nullptr) {
        if (sscanf(line, "VmRSS: %ld", &kb) == 1) break;
    }
    fclose(f);
    return kb;
}

struct Idle {
    bool ok = false;
    double cpu_percent = 0;
    double wakes_per_s = 0;
    long rss_kb = -1;
};

// A running service with the observation, B2b and result workers up and no data at all.
Idle idle_cost(int seconds) {
    Idle out;
    ServiceSetup s;
    s.b2b_mode = 1;
    if (start_service(s) != 0) {
        fprintf(g_err, "the service did not start\n");
        return out;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // past the connect pauses
    rusage a{}, b{};
    getrusage(RUSAGE_SELF, &a);
    const long long s0 = process_switches();
    const int64_t t0 = now_ns();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const int64_t t1 = now_ns();
    const long long s1 = process_switches();
    getrusage(RUSAGE_SELF, &b);
    out.rss_kb = rss_kb();
    StopQEVPPPService();
    auto us = [](const timeval &t) { return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_usec; };
    const int64_t cpu_us = us(b.ru_utime) - us(a.ru_utime) + us(b.ru_stime) - us(a.ru_stime);
    const double wall_us = static_cast<double>(t1 - t0) / 1e3;
    out.cpu_percent = 100.0 * static_cast<double>(cpu_us) / wall_us;
    out.wakes_per_s = static_cast<double>(s1 - s0 - 1) / (wall_us / 1e6);  // less this sleep
    out.ok = true;
    return out;
}

// --- caster relay ---

int free_port() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

int connect_loopback(int port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

pid_t spawn(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void end_child(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
}

off_t file_size(const char *path) {
    struct stat st {};
    return stat(path, &st) == 0 ? st.st_size : 0;
}

struct Relay {
    bool ok = false;
    double library_ms_per_mb = 0;
    double str2str_ms_per_mb = 0;
    double mbytes = 0;
    std::string why;
};

// The same paced stream from one local str2str caster to both clients at once: the service's
// caster worker and a str2str NTRIP client writing to a file.
Relay caster_relay(const std::vector<char> &data, int caster_port, int kbytes, int kbps) {
    Relay out;
    const int input_port = free_port();
    const std::string user = "bench", password = "bench", mount = "BENCH";
    const pid_t caster = spawn(
        {"str2str", "-in", "tcpsvr://:" + std::to_string(input_port), "-out",
         "ntripc://" + user + ":" + password + "@:" + std::to_string(caster_port) + "/" + mount});
    if (caster <= 0) {
        out.why = "str2str (Debian package rtklib) could not be started";
        return out;
    }
    int feed = -1;
    for (int i = 0; i < 500 && feed < 0; ++i) {
        feed = connect_loopback(input_port);
        if (feed < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const char *relay_file = "/tmp/str2str_relay.bin";
    unlink(relay_file);
    ServiceSetup s;
    s.ssr_source = 1;
    s.caster_port = caster_port;
    const bool started = feed >= 0 && start_service(s) == 0;
    const pid_t client = spawn({"str2str", "-in",
                                "ntrip://" + user + ":" + password +
                                    "@127.0.0.1:" + std::to_string(caster_port) + "/" + mount,
                                "-out", std::string("file://") + relay_file});
    // Paced feed: one chunk every 10 ms.
    const size_t chunk = static_cast<size_t>(kbps) * 1000 / 100;
    size_t at = 0;
    auto feed_bytes = [&](size_t total) {
        int64_t next = now_ns();
        for (size_t done = 0; done < total;) {
            const size_t n = std::min(chunk, total - done);
            std::string c(n, '\0');
            for (size_t k = 0; k < n; ++k) c[k] = data[(at + k) % data.size()];
            at += n;
            if (!write_all(feed, c.data(), n)) return false;
            done += n;
            next += 10000000;
            sleep_until(next);
        }
        return true;
    };
    // Warm up until both clients receive.
    bool both = false;
    if (started && client > 0) {
        for (int i = 0; i < 100 && !both; ++i) {
            feed_bytes(chunk * 10);
            both = engine_total(PPP_ENGINE_DATA_SSR) > 0 && file_size(relay_file) > 0 &&
                   g_have_ssr_clock.load();
        }
    }
    if (!both) {
        out.why = "the two clients did not both receive the caster's stream";
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // warm-up bytes land
        const size_t lib0 = engine_total(PPP_ENGINE_DATA_SSR);
        const off_t file0 = file_size(relay_file);
        const int64_t lib_cpu0 = thread_cpu_ns(g_ssr_clock);
        const int64_t s2s_cpu0 = process_cpu_ns(client);
        const size_t total = static_cast<size_t>(kbytes) * 1000;
        feed_bytes(total);
        // Both have everything (or 10 s passed).
        const int64_t until = now_ns() + 10000000000LL;
        while (now_ns() < until && (engine_total(PPP_ENGINE_DATA_SSR) < lib0 + total ||
                                    static_cast<size_t>(file_size(relay_file) - file0) < total)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const int64_t lib_cpu1 = thread_cpu_ns(g_ssr_clock);
        const int64_t s2s_cpu1 = process_cpu_ns(client);
        const double lib_mb = static_cast<double>(engine_total(PPP_ENGINE_DATA_SSR) - lib0) / 1e6;
        const double s2s_mb = static_cast<double>(file_size(relay_file) - file0) / 1e6;
        if (lib_mb <= 0 || s2s_mb <= 0) {
            out.why = "no data relayed";
        } else {
            out.library_ms_per_mb = static_cast<double>(lib_cpu1 - lib_cpu0) / 1e6 / lib_mb;
            out.str2str_ms_per_mb = static_cast<double>(s2s_cpu1 - s2s_cpu0) / 1e6 / s2s_mb;
            out.mbytes = std::min(lib_mb, s2s_mb);
            out.ok = true;
            if (lib_mb < 0.99 * static_cast<double>(total) / 1e6 ||
                s2s_mb < 0.99 * static_cast<double>(total) / 1e6) {
                char why[128];
                snprintf(why, sizeof why, "short relay: library %.3f MB, str2str %.3f MB", lib_mb,
                         s2s_mb);
                out.why = why;
            }
        }
    }
    if (started) StopQEVPPPService();
    end_child(client);
    if (feed >= 0) close(feed);
    end_child(caster);
    unlink(relay_file);
    return out;
}

std::string load_average() {
    FILE *f = fopen("/proc/loadavg", "r");
    char buf[128] = "";
    if (f != nullptr) {
        if (fgets(buf, sizeof buf, f) == nullptr) buf[0] = '\0';
        fclose(f);
    }
    std::string s(buf);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

void row(const char *measure, const std::string &figure, const char *goal, const char *verdict) {
    fprintf(g_out, "| %-44s | %-40s | %-24s | %-4s |\n", measure, figure.c_str(), goal, verdict);
}

std::string spread_text(const Spread &s) {
    if (!s.ok) return "failed";
    char buf[96];
    snprintf(buf, sizeof buf, "p50 %.3f  p99 %.3f  max %.3f ms", s.p50, s.p99, s.max);
    return buf;
}

int run(const Options &o) {
    std::vector<char> obs =
        load_file(std::string(PPP_BENCH_DATA_DIR) + "/obs/rtklib_GMSD7_20121014.rtcm3");
    if (obs.empty()) obs.assign(65536, 'o');
    std::vector<char> ssr =
        load_file(std::string(PPP_BENCH_DATA_DIR) + "/ssr/cssrlib-data_idd2023229c.rtc");
    if (ssr.empty()) ssr.assign(65536, 's');
    const std::string load_before = load_average();
    ServiceSetup setup;
    setup.caster_port = free_port();
    if (init_service(setup) != 0) {
        fprintf(g_err, "the service did not initialise\n");
        return 1;
    }

    const Spread obs10 = observation_path(obs, 10, o.samples_10);
    const Spread obs100 = observation_path(obs, 100, o.samples_100);
    int missing10 = 0, missing100 = 0;
    const Spread res10 = result_path(10, o.samples_10, &missing10);
    const Spread res100 = result_path(100, o.samples_100, &missing100);
    Relay relay;
    if (o.with_caster) {
        relay = caster_relay(ssr, setup.caster_port, o.relay_kbytes, o.relay_kbps);
    } else {
        relay.why = "not run (--no-caster)";
    }
    const Idle idle = idle_cost(o.idle_seconds);
    const std::string load_after = load_average();

    auto verdict = [](bool ok, bool met) { return !ok ? "-" : met ? "met" : "MISS"; };
    fprintf(g_out, "\n");
    row("measure", "figure", "goal", "");
    fprintf(g_out, "|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(42, '-').c_str(),
            std::string(26, '-').c_str(), std::string(6, '-').c_str());
    char name[64];
    snprintf(name, sizeof name, "observation -> engine, 10 blocks/s (%zu)", obs10.n);
    row(name, spread_text(obs10), "p99 <= 1 ms", verdict(obs10.ok, obs10.p99 <= 1.0));
    snprintf(name, sizeof name, "observation -> engine, 100 blocks/s (%zu)", obs100.n);
    row(name, spread_text(obs100), "p99 <= 1 ms", verdict(obs100.ok, obs100.p99 <= 1.0));
    snprintf(name, sizeof name, "result -> output pipe, 10 results/s (%zu)", res10.n);
    if (missing10 > 0)
        snprintf(name, sizeof name, "result -> pipe, 10/s (%zu, %d lost)", res10.n, missing10);
    row(name, spread_text(res10), "p99 <= 2 ms", verdict(res10.ok, res10.p99 <= 2.0));
    snprintf(name, sizeof name, "result -> output pipe, 100 results/s (%zu)", res100.n);
    if (missing100 > 0) {
        snprintf(name, sizeof name, "result -> pipe, 100/s (%zu, %d lost)", res100.n, missing100);
    }
    row(name, spread_text(res100), "p99 <= 2 ms", verdict(res100.ok, res100.p99 <= 2.0));
    char fig[96];
    if (relay.ok) {
        snprintf(fig, sizeof fig, "%.1f vs str2str %.1f ms CPU/MB (x%.2f)", relay.library_ms_per_mb,
                 relay.str2str_ms_per_mb, relay.library_ms_per_mb / relay.str2str_ms_per_mb);
    } else {
        snprintf(fig, sizeof fig, "failed");
    }
    snprintf(name, sizeof name, "caster relay, %.1f MB at %d kB/s", relay.mbytes, o.relay_kbps);
    row(name, fig, "<= 0.5 x str2str",
        verdict(relay.ok, relay.library_ms_per_mb <= 0.5 * relay.str2str_ms_per_mb));
    snprintf(fig, sizeof fig, "%.3f %% of a core, %.1f wake-ups/s", idle.cpu_percent,
             idle.wakes_per_s);
    snprintf(name, sizeof name, "idle service, no data, %d s", o.idle_seconds);
    row(name, idle.ok ? fig : "failed", "<= 0.1 % of a core",
        verdict(idle.ok, idle.cpu_percent <= 0.1));
    snprintf(fig, sizeof fig, "%ld kB", idle.rss_kb);
    row("resident memory of the running service", idle.ok ? fig : "failed", "(figure only)", "");
    fprintf(g_out, "\nload average before: %s\nload average after:  %s\n", load_before.c_str(),
            load_after.c_str());
    if (!relay.why.empty()) fprintf(g_out, "caster relay: %s\n", relay.why.c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    static const option kLong[] = {{"samples", required_argument, nullptr, 'n'},
                                   {"idle-seconds", required_argument, nullptr, 'i'},
                                   {"relay-kbytes", required_argument, nullptr, 'k'},
                                   {"relay-rate", required_argument, nullptr, 'r'},
                                   {"no-caster", no_argument, nullptr, 'c'},
                                   {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "", kLong, nullptr)) != -1) {
        switch (c) {
            case 'n':
                o.samples_10 = atoi(optarg);
                o.samples_100 = 5 * o.samples_10;
                break;
            case 'i':
                o.idle_seconds = atoi(optarg);
                break;
            case 'k':
                o.relay_kbytes = atoi(optarg);
                break;
            case 'r':
                o.relay_kbps = atoi(optarg);
                break;
            case 'c':
                o.with_caster = false;
                break;
            default:
                fprintf(g_err,
                        "usage: %s [--samples N (at 10/s; 5 N at 100/s)] [--idle-seconds N] "
                        "[--relay-kbytes N] [--relay-rate kB/s] [--no-caster]\n",
                        argv[0]);
                return 2;
        }
    }
    if (o.samples_10 < 1 || o.idle_seconds < 1 || o.relay_kbytes < 1 || o.relay_kbps < 1) return 2;
    signal(SIGPIPE, SIG_IGN);
    if (!private_tmp()) {
        fprintf(g_err, "needs root: it runs in a private /tmp\n");
        return 2;
    }
    // The library's console and diagnostics would drown the table.
    g_out = fdopen(dup(STDOUT_FILENO), "w");
    g_err = fdopen(dup(STDERR_FILENO), "w");
    if (g_out == nullptr || g_err == nullptr) return 2;
    setvbuf(g_err, nullptr, _IONBF, 0);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    close(null);
    fprintf(g_err, "running, about %d s\n",
            o.samples_10 / 10 * 2 + o.samples_100 / 100 * 2 + o.idle_seconds + 25);
    const int rc = run(o);
    fflush(g_out);
    return rc;
}
