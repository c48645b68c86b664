// Example host application: configures the PPP service from command-line options, starts it,
// feeds a recording of raw observations into the observation pipe at a steady rate, reads both
// result pipes and prints one status line a second (state code, observation and SSR bytes a
// second as the engine reports them, results delivered per pipe, host events); --verbose prints
// every result line, host event and state code instead. It stops cleanly on SIGINT/SIGTERM.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fifo/ppp_fifo.h"
#include "record/ppp_record.h"
#include "service/qev_ppp_service.h"

namespace {

// Set by the signal handler, and by main after StopQEVPPPService. The reader threads, the feeder
// thread and the main loop poll it, so every loop here ends by seeing it true.
std::atomic<bool> g_stop{false};
std::atomic<bool> g_verbose{false};  // atomic: set once before the threads start

// Only sets the atomic flag; all shutdown work happens in main after its loop sees the flag.
void on_signal(int) {
    g_stop.store(true);
}

std::mutex g_events_lock;
std::string g_events;  // guarded by g_events_lock: host events since the last status line

// Called by the service through PPPServiceCallbacks_t. Without --verbose, codes are joined with
// commas for the next status line, so codes 5 then 7 give "5,7". Once the text reaches 200
// characters, further codes are dropped until take_events empties it.
void on_host_event(int code) {
    if (g_verbose.load()) {
        printf("host event: %d\n", code);
        return;
    }
    std::lock_guard<std::mutex> hold(g_events_lock);
    if (g_events.size() < 200) g_events += (g_events.empty() ? "" : ",") + std::to_string(code);
}

// Swapping under the lock hands back everything gathered so far and leaves g_events empty, so each
// status line shows only that second's events.
std::string take_events() {
    std::lock_guard<std::mutex> hold(g_events_lock);
    std::string e;
    e.swap(g_events);
    return e;
}

// What the reference engine reports in its statistics lines ("REF obs: bytes=N ...", "REF ssr:
// bytes=N skipped=M rtcm3 frames=F ..."), counted from library load.
struct EngineCounts {
    std::atomic<uint64_t> obs_bytes{0};     // atomic: written by the reader of the first pipe
    std::atomic<uint64_t> ssr_bytes{0};     // atomic: as above
    std::atomic<uint64_t> ssr_frames{0};    // atomic: as above
    // Indexed by the reader's pipe_index: 0 for the first result pipe, 1 for the second.
    std::atomic<uint64_t> results[2] = {};  // atomic: lines delivered per result pipe
} g_counts;

// Values are cumulative, so they are stored as they are and main works out the differences. The
// SSR pattern needs only its first field to match: "REF ssr: bytes=500 skipped=2 rtcm3 frames=4"
// stores 500 and 4. A line ending after bytes=500 stores 500 and resets frames to 0.
void take_engine_line(const std::string &line) {
    unsigned long long bytes = 0, skipped = 0, frames = 0;
    if (sscanf(line.c_str(), "REF obs: bytes=%llu", &bytes) == 1) {
        g_counts.obs_bytes.store(bytes);
    } else if (sscanf(line.c_str(), "REF ssr: bytes=%llu skipped=%llu rtcm3 frames=%llu", &bytes,
                      &skipped, &frames) >= 1) {
        g_counts.ssr_bytes.store(bytes);
        g_counts.ssr_frames.store(frames);
    }
}

struct Options {
    std::string caster_host = "127.0.0.1";
    int caster_port = 2101;
    std::string mount = "SSR";
    std::string user = "user";
    // Holds the name of the environment variable that main reads, not the password itself.
    std::string password_env = "PPP_CASTER_PASSWORD";
    std::string record_root = "/tmp/ppp-host";
    std::string uart = "/dev/ttyS1";
    std::string i2c = "/dev/i2c-1";
    std::string power = "/tmp/ppp-host/lband-power";
    int ssr_source = 3;
    int b2b_mode = 0;
    int debug_mode = 2;
    int seconds = 0;        // 0 = until a signal
    std::string feed;       // recording written into the observation pipe; empty = none
    int feed_rate = 10;     // blocks a second
    int feed_block = 1024;  // bytes a block
    bool verbose = false;   // every result line, host event and state code
};

void usage(FILE *out, const char *argv0) {
    fprintf(out,
            "usage: %s [options]\n"
            "  --caster HOST:PORT/MOUNT   SSR caster (default 127.0.0.1:2101/SSR)\n"
            "  --user NAME                caster user (password from $PPP_CASTER_PASSWORD)\n"
            "  --ssr-source N             1 caster, 2 L-band module, 3 engine's own (default 3)\n"
            "  --b2b-mode N               0 off, 1 B2b pipe, 2 B2b with caster (default 0)\n"
            "  --record-root DIR          record tree (default /tmp/ppp-host)\n"
            "  --uart DEV --i2c DEV --power FILE\n"
            "  --debug N                  debug_mode of the print levels (default 2)\n"
            "  --seconds N                stop after N seconds (default: run until a signal)\n"
            "  --feed FILE                write FILE into " PPP_FIFO_GNSS_IN
            " in blocks\n"
            "  --feed-rate N              blocks a second (default 10)\n"
            "  --feed-block BYTES         bytes a block (default 1024)\n"
            "  --verbose                  print every result line, host event and state code\n"
            "                             instead of one status line a second\n"
            "  --help                     show this help\n"
            "\n"
            "The status line: seconds since Start; the state code (once started, 3000 plus the\n"
            "engine's state; reference engine: 0 nothing, 1 observations, 2 observations and\n"
            "SSR, 3 SSR only); observation and SSR bytes a second and SSR RTCM3 frames as the\n"
            "engine counts them; lines delivered on each result pipe; host events that second.\n"
            "Exit status: 0 stopped normally, 1 InitQEVPPPService failed, 2 wrong usage.\n",
            argv0);
}

// Returns false on an unknown option, a malformed --caster, or a feed rate or block size out of
// range. Numbers go through atoi, so non-numeric text becomes 0 without an error. main answers
// --help and -h before this runs, so 'h' only reaches the default case here.
bool parse(int argc, char **argv, Options &o) {
    static const option kLong[] = {{"caster", required_argument, nullptr, 'c'},
                                   {"user", required_argument, nullptr, 'u'},
                                   {"ssr-source", required_argument, nullptr, 's'},
                                   {"b2b-mode", required_argument, nullptr, 'b'},
                                   {"record-root", required_argument, nullptr, 'r'},
                                   {"uart", required_argument, nullptr, 'U'},
                                   {"i2c", required_argument, nullptr, 'i'},
                                   {"power", required_argument, nullptr, 'p'},
                                   {"debug", required_argument, nullptr, 'd'},
                                   {"seconds", required_argument, nullptr, 't'},
                                   {"feed", required_argument, nullptr, 'f'},
                                   {"feed-rate", required_argument, nullptr, 'R'},
                                   {"feed-block", required_argument, nullptr, 'B'},
                                   {"verbose", no_argument, nullptr, 'v'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "h", kLong, nullptr)) != -1) {
        switch (c) {
            case 'c': {
                std::string v = optarg;
                const size_t colon = v.find(':'), slash = v.find('/');
                // A slash before the first colon, or a missing colon or slash, is rejected.
                if (colon == std::string::npos || slash == std::string::npos || slash < colon)
                    return false;
                o.caster_host = v.substr(0, colon);
                o.caster_port = atoi(v.substr(colon + 1, slash - colon - 1).c_str());
                o.mount = v.substr(slash + 1);
                break;
            }
            case 'u':
                o.user = optarg;
                break;
            case 's':
                o.ssr_source = atoi(optarg);
                break;
            case 'b':
                o.b2b_mode = atoi(optarg);
                break;
            case 'r':
                o.record_root = optarg;
                break;
            case 'U':
                o.uart = optarg;
                break;
            case 'i':
                o.i2c = optarg;
                break;
            case 'p':
                o.power = optarg;
                break;
            case 'd':
                o.debug_mode = atoi(optarg);
                break;
            case 't':
                o.seconds = atoi(optarg);
                break;
            case 'f':
                o.feed = optarg;
                break;
            case 'R':
                o.feed_rate = atoi(optarg);
                break;
            case 'B':
                o.feed_block = atoi(optarg);
                break;
            case 'v':
                o.verbose = true;
                break;
            default:
                return false;
        }
    }
    // A block is 1 to 65536 bytes and the rate at least one a second. The rate being positive
    // keeps the feeder's division by it valid.
    return o.feed_rate > 0 && o.feed_block > 0 && o.feed_block <= 65536;
}

void pause_ms(int ms) {
    // Splits milliseconds into seconds and nanoseconds: 1500 gives {1, 500000000}.
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

// Makes sure `path` is a FIFO (the service does the same on its side).
void make_fifo(const char *path) {
    struct stat st {};
    if (lstat(path, &st) == 0 && !S_ISFIFO(st.st_mode)) unlink(path);
    mkfifo(path, 0666);
}

// Reads every line that arrives on the result pipe at `path` until the host stops: counts it,
// takes the engine's statistics from it, and prints it with --verbose.
void read_results(const char *path, int pipe_index) {
    make_fifo(path);
    // O_NONBLOCK lets open return at once even though no writer has the pipe open yet. O_NOFOLLOW
    // refuses a symlink in place of the FIFO.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        printf("cannot read %s: %s\n", path, strerror(errno));
        return;
    }
    // The part of the path after the last slash, used as the prefix of printed lines.
    const char *name = strrchr(path, '/') + 1;
    std::string pending;
    char buf[1024];
    while (!g_stop.load()) {
        pollfd p{fd, POLLIN, 0};
        // The 200 ms timeout lets the loop recheck g_stop even when nothing arrives.
        if (poll(&p, 1, 200) <= 0) continue;
        const ssize_t n = read(fd, buf, sizeof buf);
        // read returns 0 when no writer holds the pipe open and -1 (EAGAIN) when it is empty.
        // Either way the thread pauses so the loop does not spin.
        if (n <= 0) {
            pause_ms(100);  // the service is not writing (stopped or not yet started)
            continue;
        }
        // A single read can hold part of a line or several lines, so bytes collect in `pending`
        // and only complete lines are taken out.
        pending.append(buf, static_cast<size_t>(n));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            while (!line.empty() && (line.back() == '\r' || line.back() == '\0')) line.pop_back();
            if (line.empty()) continue;
            g_counts.results[pipe_index].fetch_add(1);
            // Only the first result pipe is parsed for the engine's statistics lines.
            if (pipe_index == 0) take_engine_line(line);
            if (g_verbose.load()) printf("[%s] %s\n", name, line.c_str());
        }
    }
    // A last line without a newline is printed only with --verbose and is never counted.
    if (!pending.empty() && g_verbose.load()) printf("[%s] %s\n", name, pending.c_str());
    close(fd);
}

std::atomic<size_t> g_fed{0};  // atomic: observation bytes written by the feeder thread

// Writes the recording into the observation pipe, `rate` blocks of `block` bytes a second,
// once, reopening the pipe when the service closes it.
void feed_observations(const std::string &file, int rate, int block) {
    // The whole recording is read into memory first, so pacing the writes involves no further file
    // reads.
    FILE *in = fopen(file.c_str(), "rb");
    if (in == nullptr) {
        printf("cannot open %s: %s\n", file.c_str(), strerror(errno));
        return;
    }
    std::vector<char> data;
    char chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, in)) > 0)
        data.insert(data.end(), chunk, chunk + got);
    fclose(in);
    printf("feeding %zu bytes of %s into %s, %d blocks of %d bytes a second\n", data.size(),
           file.c_str(), PPP_FIFO_GNSS_IN, rate, block);

    int fd = -1;
    size_t at = 0;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    // The time between blocks: a rate of 10 gives 100000000 ns.
    const long step_ns = 1000000000L / rate;
    // The recording is played once; the loop ends when all of it is written or the host stops.
    while (!g_stop.load() && at < data.size()) {
        if (fd < 0) {
            // The service opens its end about a second after Start.
            fd = open(PPP_FIFO_GNSS_IN, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                pause_ms(100);
                clock_gettime(CLOCK_MONOTONIC, &next);
                continue;
            }
        }
        // The last block is shorter: 2500 bytes with a block of 1024 go out as 1024, 1024 and 452.
        const size_t n = std::min(static_cast<size_t>(block), data.size() - at);
        pollfd p{fd, POLLOUT, 0};
        // If poll times out or write returns EAGAIN, that tick writes nothing. A partial write
        // advances `at` only by the bytes taken, and the rest goes on the next tick.
        if (poll(&p, 1, 200) > 0) {
            const ssize_t w = write(fd, &data[at], n);
            if (w > 0) {
                at += static_cast<size_t>(w);
                g_fed.store(at);
            } else if (w < 0 && errno != EAGAIN) {
                close(fd);  // the service closed its end: open again
                fd = -1;
                continue;
            }
        }
        // Each deadline is the previous deadline plus one step, so the time taken by poll and
        // write does not push later blocks back. Nanoseconds are carried into seconds to keep the
        // timespec valid.
        next.tv_nsec += step_ns;
        if (next.tv_nsec >= 1000000000L) {
            next.tv_sec += 1;
            next.tv_nsec -= 1000000000L;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    // Reported only when every byte went out, not when a stop cut the feed short.
    if (at >= data.size()) printf("feed finished: %zu bytes written\n", at);
    if (fd >= 0) close(fd);
}

void copy_text(char *dst, size_t size, const std::string &src) {
    // snprintf truncates to size - 1 characters and always writes the terminating NUL, so every
    // fixed field below ends up terminated.
    snprintf(dst, size, "%s", src.c_str());
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    // Scanning for help before parse lets --help or -h win and exit 0, even alongside options
    // parse would reject.
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            usage(stdout, argv[0]);
            return 0;
        }
    }
    if (!parse(argc, argv, o)) {
        usage(stderr, argv[0]);
        return 2;
    }
    // Set before any thread starts, so every reader and callback sees the final value.
    g_verbose.store(o.verbose);
    // Line buffering makes each status line appear at once, even when stdout is a pipe or file.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    PPPUartAttri_t uart{};
    uart.baud = 115200;
    copy_text(uart.dev_name, sizeof uart.dev_name, o.uart);

    PPPServerAttri_t caster{};
    copy_text(caster.IP, sizeof caster.IP, o.caster_host);
    copy_text(caster.user_name, sizeof caster.user_name, o.user);
    const char *password = getenv(o.password_env.c_str());
    // An unset variable sends the literal "none" as the password.
    copy_text(caster.pass_word, sizeof caster.pass_word, password != nullptr ? password : "none");
    copy_text(caster.src_point, sizeof caster.src_point, o.mount);
    // atoi gives no range check, so the cast wraps: port 70000 becomes 4464.
    caster.port = static_cast<uint16_t>(o.caster_port);

    // The console shows the status line alone unless --verbose asks for every message.
    PPPPrintLevel_t levels{o.debug_mode, o.verbose ? 6 : 4, o.verbose ? 5 : 4, 6, 5};

    UserRecordParams_t record{};
    copy_text(record.diskPath, sizeof record.diskPath, o.record_root);
    copy_text(record.recordPath, sizeof record.recordPath, o.record_root);

    PPPRegisterAttri_t reg{};
    reg.gns_type = 1;
    copy_text(reg.text_a, sizeof reg.text_a, "example-host");
    copy_text(reg.text_b, sizeof reg.text_b, "reference");

    // Static storage keeps these pointers valid wherever the configuration is read.
    static const char kMapPath[] = "/tmp/ppp-host/map";
    static const char kAntenna[] = "NONE";

    char zone[16];
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    // "%Y%m%d_%H%M%S" yields 15 characters plus the NUL, exactly filling `zone`.
    strftime(zone, sizeof zone, "%Y%m%d_%H%M%S", &local);

    QEVPPPSDKSatelliteAttriDef_t sat{};
    copy_text(sat.i2c_path, sizeof sat.i2c_path, o.i2c);
    copy_text(sat.power_path, sizeof sat.power_path, o.power);

    // Entries point at main's locals. These live until main returns, which is after
    // StopQEVPPPService.
    PPPServiceCfg_t cfg{};
    cfg.entry[PPP_CFG_UART].ptr = &uart;
    cfg.entry[PPP_CFG_SSR_SERVER].ptr = &caster;
    cfg.entry[PPP_CFG_PRINT_LEVEL].ptr = &levels;
    cfg.entry[PPP_CFG_RECORD_PARAMS].ptr = &record;
    cfg.entry[PPP_CFG_REGISTER].ptr = &reg;
    cfg.entry[PPP_CFG_MAP_PATH].ptr = kMapPath;
    cfg.entry[PPP_CFG_ANTENNA].ptr = kAntenna;
    cfg.entry[PPP_CFG_TIME_ZONE].ptr = zone;
    cfg.entry[PPP_CFG_SATELLITE].ptr = &sat;
    cfg.entry[PPP_CFG_SSR_SOURCE].value = o.ssr_source;
    cfg.entry[PPP_CFG_B2B_MODE].value = o.b2b_mode;
    cfg.entry[PPP_CFG_PPPD_STATE].value = 1;
    PPPServiceCallbacks_t callbacks{on_host_event};

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    char version[8] = {0};
    ShowQEVPPPServiceSDKVer(version);

    const int init_rc = InitQEVPPPService(&cfg, &callbacks);
    printf("InitQEVPPPService: %d\n", init_rc);
    // A negative result exits with status 1, as the usage text describes.
    if (init_rc < 0) return 1;

    QEVPPPSDKSatelliteAttriDef_t module{};
    // `size` is passed with the buffer and the return code is not checked. If the call fills
    // nothing, the zero-initialised fields print as empty. The %.Ns widths cap how much of each
    // field is printed.
    int size = static_cast<int>(sizeof module);
    CtrlQEVPPPService(53, &module, &size);
    printf("L-band module: model [%.16s] sw [%.24s] hw [%.24s]\n", module.model, module.sw_version,
           module.hw_version);

    // Readers and feeder start before StartQEVPPPService. The readers create the FIFOs and are
    // waiting when the service opens them, and the feeder keeps retrying its open until the
    // service opens its end.
    std::thread readers[] = {std::thread(read_results, PPP_FIFO_RESULT_OUT, 0),
                             std::thread(read_results, PPP_FIFO_RESULT_OUT2, 1)};
    std::thread feeder;
    if (!o.feed.empty()) feeder = std::thread(feed_observations, o.feed, o.feed_rate, o.feed_block);

    const int start_rc = StartQEVPPPService();
    printf("StartQEVPPPService: %d\n", start_rc);

    // Engine counts run from library load, so these baselines make the first status line show only
    // the bytes added during its own second.
    uint64_t last_obs = g_counts.obs_bytes.load(), last_ssr = g_counts.ssr_bytes.load();
    for (int second = 1; !g_stop.load() && (o.seconds == 0 || second <= o.seconds); ++second) {
        sleep(1);
        int code = 0;
        // Set back to 4, the size of `code`, because the previous call left it at the module size.
        size = 4;
        // A failed state query is printed as state -1.
        const bool have_state = CtrlQEVPPPService(52, &code, &size) == 0;
        if (o.verbose) {
            if (have_state) printf("state: %d\n", code);
            if (!o.feed.empty()) printf("observations written: %zu bytes\n", g_fed.load());
            continue;
        }
        // Rates are differences of cumulative counts: obs 12000 one second and 13024 the next
        // print 1024 B/s. Frame and result counts are printed as totals.
        const uint64_t obs = g_counts.obs_bytes.load(), ssr = g_counts.ssr_bytes.load();
        const std::string events = take_events();
        printf(
            "[%4d s] state %d | obs %6llu B/s | SSR %5llu B/s, %llu RTCM3 frames | results "
            "%s %llu, %s %llu | host events %s\n",
            second, have_state ? code : -1, static_cast<unsigned long long>(obs - last_obs),
            static_cast<unsigned long long>(ssr - last_ssr),
            static_cast<unsigned long long>(g_counts.ssr_frames.load()),
            strrchr(PPP_FIFO_RESULT_OUT, '/') + 1,
            static_cast<unsigned long long>(g_counts.results[0].load()),
            strrchr(PPP_FIFO_RESULT_OUT2, '/') + 1,
            static_cast<unsigned long long>(g_counts.results[1].load()),
            events.empty() ? "-" : events.c_str());
        last_obs = obs;
        last_ssr = ssr;
    }

    // The service is stopped before g_stop is set. The readers then leave within one 200 ms poll,
    // and the feeder within one tick, before the joins.
    StopQEVPPPService();
    g_stop.store(true);
    if (feeder.joinable()) feeder.join();
    for (std::thread &t : readers) t.join();
    printf("stopped\n");
    return 0;
}
