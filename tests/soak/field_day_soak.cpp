// The field-day soak: the whole service through its exported functions, with the test engine, on
// a clock 50 times faster than real time, while faults arrive together: the caster is replaced
// every cycle (a real str2str restarted, scripted casters that stall, refuse, drop and trickle);
// the observation writer closes and reopens, and deletes and replaces its pipe; the output
// readers leave and come back, and replace their pipes; every stream is recorded in debug mode on a
// store of its own, a tmpfs just above what a debug recording needs, which fills up with old
// recordings at random moments, sometimes followed by a new time zone; every thread gets a signal
// every 10 ms; a second host thread calls the query commands at any moment and Stop and Start
// between the checks.
//
// Checked throughout: observation bytes reach the engine once and in order, and all that was
// written before a Stop; caster bytes reach the engine in order; after each Stop the descriptors
// and threads are back to their baseline and RSS stays near it; Stop returns within 1 s; no
// message on the output pipes is torn; the log stays under a stated number of lines a minute; the
// record store never runs out: free space after each Stop, and the oldest old recording gone
// whenever a new recording needed its room.
//
// PPP_SOAK_SECONDS sets the real running time (default 300), PPP_SOAK_SEED the random seed.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/test_engine/test_engine.h"
#include "fifo/ppp_fifo.h"
#include "service/qev_ppp_service.h"
#include "tests/caster/caster_peers.h"
#include "tests/service/service_setup.h"
#include "util/clock.h"

namespace {

using namespace casterpeers;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSpeedup = 50;        // service time runs 50 times faster
constexpr int kStopLimitMs = 1000;       // Stop returns within this, whatever the state
constexpr long kLogLinesPerMinute = 30;  // console lines per minute of service time
constexpr long kRssSlackKb = 8 * 1024;   // RSS may grow this much over its first baseline
constexpr uint64_t kMiB = 1024 * 1024;
// A debug recording starts with 50 MiB for its log, 500 MiB for its records and 40 MiB to spare
// free; the store is a little larger, so that old recordings soon have to make room.
constexpr uint64_t kDebugNeeds = 590 * kMiB;
constexpr unsigned kStoreMiB = 640;

double since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void nap_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

long rss_kb() {
    long pages = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Kilobytes of the files under `dir`.
long tree_kb(const std::string &dir) {
    std::error_code ec;
    uintmax_t bytes = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec)) bytes += it->file_size(ec);
    }
    return static_cast<long>(bytes / 1024);
}

// Threads created in this scope do not take the signal storm: they are the test's own peers,
// which are not written for interrupted calls. Threads of the library and the host's threads do.
class NoStorm {
  public:
    NoStorm() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~NoStorm() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

  private:
    sigset_t old_;
};

// A thread of the test that runs `step` until asked to end; while parked it holds nothing open.
class Helper {
  public:
    Helper(std::function<void()> step, std::function<void()> park)
        : step_(std::move(step)), park_(std::move(park)) {
        NoStorm quiet;
        thread_ = std::thread([this] { run(); });
    }
    ~Helper() {
        end_ = true;
        thread_.join();
    }
    void resume() {
        parked_ = false;
        active_ = true;
    }
    // Returns once the helper has let go of everything it held.
    void park() {
        active_ = false;
        while (!parked_) nap_ms(1);
    }

  private:
    void run() {
        while (!end_) {
            if (active_) {
                parked_ = false;
                step_();
            } else {
                if (!parked_) {
                    park_();
                    parked_ = true;
                }
                nap_ms(5);
            }
        }
        park_();
    }
    std::function<void()> step_, park_;
    std::atomic<bool> active_{false};  // atomic: set by the main thread, read by the helper
    std::atomic<bool> parked_{true};   // atomic: set by the helper, read by the main thread
    std::atomic<bool> end_{false};     // atomic: set by the destructor
    std::thread thread_;
};

struct Report {
    std::atomic<long> faults[16]{};  // atomic: counted by several threads
    std::atomic<uint64_t> obs_bytes{0}, ssr_bytes{0}, out_bytes{0}, out_lines{0};
    uint64_t obs_engine_bytes = 0;  // main thread only
    std::atomic<long> torn{0}, queries{0}, host_stops{0}, signals{0};
    double worst_settle_ms = 0;            // longest wait for the threads to be back after a Stop
    long store_full_kb = 0;                // most of the record tree in use after a Stop
    long ballast_count = 0;                // old recordings put into the store
    long ballast_mib = 0;                  // MiB of them
    long ballast_deleted = 0;              // old recordings the service deleted to make room
    long reclaims = 0;                     // Inits that had to make room first
    uint64_t store_free_low = UINT64_MAX;  // least free space on the store after a Stop
    std::atomic<double> worst_stop_ms{0};
    size_t fd_high = 0, thread_high = 0;
    long rss_high = 0;
    long cycles = 0;
    std::vector<std::string> failures;  // guarded by g_failures_lock
};
Report g_report;
std::mutex g_failures_lock;

void fail(const std::string &what) {
    std::lock_guard<std::mutex> hold(g_failures_lock);
    if (g_report.failures.size() < 20) g_report.failures.push_back(what);
}

enum Fault {
    kRealCasterRestart,
    kCasterStall,
    kCasterRefuse,
    kCasterDrop,
    kCasterTrickle,
    kWriterReopen,
    kObsPipeReplaced,
    kReaderLeaves,
    kOutPipeReplaced,
    kHostStopStart,
    kStoreFills,
    kTimeZoneSwitch,
    kFaultCount
};
const char *const kFaultNames[kFaultCount] = {"real caster restarted",
                                              "caster stalls",
                                              "caster refuses",
                                              "caster drops",
                                              "caster trickles",
                                              "observation writer reopens",
                                              "observation pipe replaced",
                                              "output reader leaves",
                                              "output pipe replaced",
                                              "host Stop/Start from a second thread",
                                              "record store fills with old recordings",
                                              "new time zone on a full store"};

void injected(Fault f) {
    ++g_report.faults[f];
}

void record_stop(double ms, const char *who) {
    double worst = g_report.worst_stop_ms.load();
    while (ms > worst && !g_report.worst_stop_ms.compare_exchange_weak(worst, ms)) {
    }
    if (ms > kStopLimitMs)
        fail(std::string("Stop took ") + std::to_string(ms) + " ms (" + who + ")");
}

// One host end of a pipe. Now and then it lets go of the pipe, or deletes the pipe and makes a
// new one in its place.
class HostEnd {
  public:
    HostEnd(const char *path, std::mt19937 &rng) : path_(path), rng_(rng()) {}
    void close_fd() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

  protected:
    // Lets go with `leave_per_1000` in a thousand, replaces the pipe with one in a thousand.
    void faults(unsigned leave_per_1000, Fault leave, Fault replace) {
        const unsigned dice = rng_() % 1000;
        if (dice > leave_per_1000) return;
        close_fd();
        if (dice < leave_per_1000) {
            injected(leave);
            return;
        }
        injected(replace);
        unlink(path_);
        mkfifo(path_, 0666);
    }

    const char *path_;
    std::mt19937 rng_;
    int fd_ = -1;
};

// Observations: a stream of 4-byte big-endian counters, written in blocks that a pipe takes whole.
class ObservationWriter : public HostEnd {
  public:
    explicit ObservationWriter(std::mt19937 &rng) : HostEnd(PPP_FIFO_GNSS_IN, rng) {}
    void step() {
        if (fd_ < 0) {
            fd_ = open(path_, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd_ < 0) {
                nap_ms(5);
                return;
            }
        }
        uint8_t block[256];
        const uint32_t first = next_.load();
        for (uint32_t i = 0; i < 64; ++i) {
            const uint32_t v = first + i;
            block[4 * i] = static_cast<uint8_t>(v >> 24);
            block[4 * i + 1] = static_cast<uint8_t>(v >> 16);
            block[4 * i + 2] = static_cast<uint8_t>(v >> 8);
            block[4 * i + 3] = static_cast<uint8_t>(v);
        }
        if (write(fd_, block, sizeof block) == static_cast<ssize_t>(sizeof block)) {
            next_ += 64;
            g_report.obs_bytes += sizeof block;
        }
        faults(4, kWriterReopen, kObsPipeReplaced);
        nap_ms(2);
    }
    uint32_t next() const { return next_.load(); }

  private:
    std::atomic<uint32_t> next_{0};  // atomic: written by the helper, read by the main thread
};

// A host reader of one output pipe: every line must be one whole message the engine gave.
class OutputReader : public HostEnd {
  public:
    OutputReader(const char *path, std::mt19937 &rng) : HostEnd(path, rng) {}
    void step() {
        if (fd_ < 0) {
            struct stat st {};
            if (stat(path_, &st) != 0) mkfifo(path_, 0666);  // the host may come first
            fd_ = open(path_, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd_ < 0) {
                nap_ms(5);
                return;
            }
            pending_.clear();
        }
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) == 1) {
            char buf[4096];
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n > 0) {
                g_report.out_bytes += static_cast<uint64_t>(n);
                pending_.append(buf, static_cast<size_t>(n));
                check_lines();
            } else {
                nap_ms(5);
            }
        }
        faults(3, kReaderLeaves, kOutPipeReplaced);
    }

  private:
    // A message is "$SOAK<kind>,<number>,<16 x>\r\n".
    static bool whole(const std::string &line) {
        unsigned kind = 0, number = 0;
        char pad[32] = {};
        int used = 0;
        if (sscanf(line.c_str(), "$SOAK%1u,%u,%31[x]%n", &kind, &number, pad, &used) != 3)
            return false;
        return kind < 4 && strlen(pad) == 16 && static_cast<size_t>(used) == line.size();
    }
    void check_lines() {
        for (size_t end; (end = pending_.find("\r\n")) != std::string::npos;) {
            const std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 2);
            ++g_report.out_lines;
            if (!whole(line)) {
                ++g_report.torn;
                fail(std::string("torn message on ") + path_ + ": \"" + line.substr(0, 60) + "\"");
            }
        }
    }
    std::string pending_;
};

// The engine's results: one message of each kind every 20 ms while the service runs.
class ResultSource {
  public:
    void step() {
        const std::string n = std::to_string(number_++);
        const std::string pad(16, 'x');
        auto msg = [&](int kind) {
            return "$SOAK" + std::to_string(kind) + "," + n + "," + pad + "\r\n";
        };
        std::vector<uint8_t> record = test_engine::make_result(msg(0), msg(1), msg(2), msg(3));
        test_engine::fire_result(record.data());
        nap_ms(20);
    }

  private:
    unsigned number_ = 0;
};

// The SSR stream every caster sends: 5-byte frames 'S' + big-endian number, numbers rising over
// the whole soak, so that what reaches the engine can be checked for order.
class SsrNumbers {
  public:
    std::string frames(int n) {
        std::string s;
        for (int i = 0; i < n; ++i) {
            const uint32_t v = next_++;
            s += 'S';
            for (int b = 3; b >= 0; --b) s += static_cast<char>((v >> (8 * b)) & 0xff);
        }
        return s;
    }

  private:
    uint32_t next_ = 1;
};

// Checks the new part of an engine stream of fixed-size numbered frames; returns frames seen.
// `gaps_allowed`: whether numbers may be missing (a caster that failed mid-stream).
size_t check_stream(const std::vector<uint8_t> &all, size_t &from, size_t frame, size_t head,
                    uint32_t &last, bool gaps_allowed, const char *what) {
    size_t frames = 0;
    while (from + frame <= all.size()) {
        if (head == 1 && all[from] != 'S') {
            fail(std::string(what) + ": a frame out of step at byte " + std::to_string(from));
            from = all.size();
            break;
        }
        const uint32_t v = (uint32_t{all[from + head]} << 24) |
                           (uint32_t{all[from + head + 1]} << 16) |
                           (uint32_t{all[from + head + 2]} << 8) | all[from + head + 3];
        const bool first = last == UINT32_MAX;
        if (!first && (v <= last || (!gaps_allowed && v != last + 1))) {
            fail(std::string(what) + ": number " + std::to_string(v) + " after " +
                 std::to_string(last));
        }
        last = v;
        from += frame;
        ++frames;
    }
    return frames;
}

// What the descriptors in `fds` but not in `base` lead to.
std::string fd_names(const std::vector<int> &fds, const std::vector<int> &base) {
    std::string names;
    for (const int fd : fds) {
        if (std::find(base.begin(), base.end(), fd) != base.end()) continue;
        char target[256] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        if (readlink(link.c_str(), target, sizeof target - 1) < 0)
            snprintf(target, sizeof target, "?");
        names += " " + std::to_string(fd) + "->" + target;
    }
    return names;
}

// Free bytes on the file system of `path`, 0 when it cannot be measured.
uint64_t free_bytes(const std::string &path) {
    struct statvfs fs {};
    if (statvfs(path.c_str(), &fs) != 0) return 0;
    return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

// The record store: a tmpfs of its own, and the old recordings put into it as ballast, named as
// the service names its recordings (PPP_<date>_<time>, all older than the host's time zone).
class RecordStore {
  public:
    explicit RecordStore(const std::string &root) : root_(root) {
        mkdir(root_.c_str(), 0755);
        const std::string options = "size=" + std::to_string(kStoreMiB) + "m,mode=0755";
        mounted_ = mount("tmpfs", root_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~RecordStore() {
        if (mounted_) umount2(root_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string &root() const { return root_; }

    // Fills the store past the line where a new debug recording has to make room first: one to
    // three old recordings, together a few MiB more than the room left above that line.
    void fill(std::mt19937 &rng) {
        const uint64_t free = free_bytes(root_);
        const uint64_t over = free > kDebugNeeds ? free - kDebugNeeds : 0;
        uint64_t left = over + (1 + rng() % 24) * kMiB;
        const unsigned count = 1 + rng() % 3;
        for (unsigned i = 0; i < count && left > 0; ++i) {
            const uint64_t size = i + 1 == count ? left : left / (count - i);
            const std::string zone = old_zone();
            const std::string dir = root_ + "/Result/PPP_" + zone;
            std::filesystem::create_directories(dir);
            if (!write_filler(dir + "/GNSS_MST_" + zone + ".raw", size))
                fail("old recording " + zone + " did not fit on the record store");
            ballast_.push_back(dir);
            ++g_report.ballast_count;
            g_report.ballast_mib += static_cast<long>(size / kMiB);
            left -= size;
        }
        injected(kStoreFills);
    }

    // Free space before an Init, for check_init.
    uint64_t before_init() const { return free_bytes(root_); }

    // After an Init: when the store was past the line, the service made room, oldest first.
    void check_init(uint64_t free_before, long cycle) {
        const bool oldest_was_there = !ballast_.empty();
        const std::string oldest = oldest_was_there ? ballast_.front() : std::string();
        forget_deleted();
        if (free_before >= kDebugNeeds) return;
        ++g_report.reclaims;
        const uint64_t free = free_bytes(root_);
        // The service measures its tree, this the file system: a MiB of leeway between the two.
        if (free + kMiB < kDebugNeeds)
            fail("Init left " + std::to_string(free / kMiB) +
                 " MiB free on the record store (cycle " + std::to_string(cycle) + ")");
        if (oldest_was_there && std::filesystem::exists(oldest))
            fail("the oldest old recording " + oldest + " stayed while room was needed (cycle " +
                 std::to_string(cycle) + ")");
    }

    // After a Stop: the store never ran out.
    void check_stop(long cycle) {
        forget_deleted();
        const uint64_t free = free_bytes(root_);
        g_report.store_free_low = std::min(g_report.store_free_low, free);
        if (free == 0) fail("the record store ran out (cycle " + std::to_string(cycle) + ")");
    }

    // A time zone after the host's, for a new recording on the running service.
    std::string next_zone() { return zone_text(kHostZoneStart + 3600 * ++zones_); }

  private:
    // 2020-01-01 and 2026-12-14 00:00:00 UTC.
    static constexpr time_t kOldStart = 1577836800, kHostZoneStart = 1796083200;

    static std::string zone_text(time_t t) {
        struct tm parts {};
        gmtime_r(&t, &parts);
        char text[32];
        strftime(text, sizeof text, "%Y%m%d_%H%M%S", &parts);
        return text;
    }
    std::string old_zone() { return zone_text(kOldStart + 3600 * old_++); }

    static bool write_filler(const std::string &path, uint64_t size) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        static const std::vector<char> block(kMiB, 'o');
        bool ok = true;
        for (uint64_t done = 0; ok && done < size;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), size - done));
            const ssize_t w = write(fd, block.data(), n);
            if (w > 0) done += static_cast<uint64_t>(w);
            ok = w > 0 || (w < 0 && errno == EINTR);
        }
        close(fd);
        return ok;
    }
    // Old recordings the service deleted leave the list.
    void forget_deleted() {
        for (auto it = ballast_.begin(); it != ballast_.end();) {
            if (std::filesystem::exists(*it)) {
                ++it;
            } else {
                it = ballast_.erase(it);
                ++g_report.ballast_deleted;
            }
        }
    }

    std::string root_;
    bool mounted_ = false;
    std::deque<std::string> ballast_;  // old recordings still there, oldest first
    unsigned old_ = 0, zones_ = 0;
};

class FieldDay : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testsupport::private_namespace())
            GTEST_SKIP() << "needs root: the soak uses the fixed /tmp pipes in a private /tmp";
    }
};

TEST_F(FieldDay, Soak) {
    const char *env = getenv("PPP_SOAK_SECONDS");
    const int seconds = env != nullptr ? atoi(env) : 300;
    const char *seed_env = getenv("PPP_SOAK_SEED");
    const unsigned seed = seed_env != nullptr ? static_cast<unsigned>(strtoul(seed_env, nullptr, 0))
                                              : static_cast<unsigned>(time(nullptr));
    std::mt19937 rng(seed);
    signal(SIGPIPE, SIG_IGN);
    struct sigaction storm {};
    storm.sa_handler = [](int) {};  // no SA_RESTART: every blocking call sees EINTR
    sigaction(SIGUSR1, &storm, nullptr);

    // The console goes to a file, so that its lines can be counted; the report to the terminal.
    const int terminal = dup(STDOUT_FILENO);
    testsupport::TempDir logs;
    const std::string console = logs.file("console");
    const int log_fd = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    fflush(stdout);
    dup2(log_fd, STDOUT_FILENO);
    dup2(log_fd, STDERR_FILENO);
    close(log_fd);

    testsupport::HostConfig host(1);
    host.levels = {1, 4, 4, 4, 4};
    host.cfg.entry[PPP_CFG_SSR_SOURCE].value = 1;  // caster
    host.cfg.entry[PPP_CFG_PPPD_STATE].value = 1;  // the modem link is up
    test_engine::reset();
    // The records go to a store of their own, inside the test's directory, whose open record
    // files the descriptor check leaves out.
    RecordStore store(host.record_dir() + "/store");
    if (!store.mounted()) fail("no tmpfs for the record store: " + std::string(strerror(errno)));
    snprintf(host.record.diskPath, sizeof host.record.diskPath, "%s", store.root().c_str());
    snprintf(host.record.recordPath, sizeof host.record.recordPath, "%s", store.root().c_str());

    ObservationWriter writer(rng);
    OutputReader reader_all(PPP_FIFO_RESULT_OUT, rng), reader_two(PPP_FIFO_RESULT_OUT2, rng);
    ResultSource results;
    Helper h_writer([&] { writer.step(); }, [&] { writer.close_fd(); });
    Helper h_all([&] { reader_all.step(); }, [&] { reader_all.close_fd(); });
    Helper h_two([&] { reader_two.step(); }, [&] { reader_two.close_fd(); });
    Helper h_results([&] { results.step(); }, [] {});

    // Every thread of the process gets SIGUSR1 every 10 ms.
    std::atomic<bool> end{false};  // atomic: set by the main thread, read by the storm and host
    std::thread storm_thread;
    {
        NoStorm quiet;
        // The thread list stays open for the whole soak: a descriptor opened and closed on every
        // pass would now and then be caught by the descriptor check after a Stop.
        storm_thread = std::thread([&] {
            const pid_t pid = getpid();
            DIR *d = opendir("/proc/self/task");
            if (d == nullptr) fail("no thread list to send the signals by");
            while (!end && d != nullptr) {
                rewinddir(d);
                while (dirent *e = readdir(d)) {
                    if (e->d_name[0] != '.' &&
                        syscall(SYS_tgkill, pid, atoi(e->d_name), SIGUSR1) == 0)
                        ++g_report.signals;
                }
                nap_ms(10);
            }
            if (d != nullptr) closedir(d);
        });
    }

    // The second host thread: queries at any moment; Stop and Start between the checks.
    std::mutex cycle_lock;  // held by the main thread while it stops, initialises and checks
    std::atomic<bool> may_stop{false};  // atomic: set by the main thread, read by the host thread
    std::thread host_thread([&] {
        std::mt19937 r(seed + 1);
        while (!end) {
            int code = 0, len = 4;
            CtrlQEVPPPService(52, &code, &len);
            QEVPPPSDKSatelliteAttriDef_t sat{};
            int sat_len = sizeof sat;
            CtrlQEVPPPService(53, &sat, &sat_len);
            g_report.queries += 2;
            if (may_stop && r() % 2000 == 0) {
                std::unique_lock<std::mutex> hold(cycle_lock, std::try_to_lock);
                if (hold.owns_lock() && may_stop) {
                    injected(kHostStopStart);
                    ++g_report.host_stops;
                    const auto t = Clock::now();
                    StopQEVPPPService();
                    record_stop(since(t), "second host thread");
                    nap_ms(static_cast<int>(r() % 200));
                    if (StartQEVPPPService() != 0) fail("Start from the second host thread failed");
                }
            }
            nap_ms(static_cast<int>(1 + r() % 10));
        }
    });

    SsrNumbers ssr;
    size_t obs_from = 0, ssr_from = 0;  // checked so far of the engine's copies
    uint32_t written_before = 0;        // observation counters written before this cycle
    uint32_t obs_last = UINT32_MAX, ssr_last = UINT32_MAX;
    std::vector<int> base_fds;
    long base_rss = 0;
    std::vector<std::pair<off_t, off_t>> init_output;  // console ranges written by Init
    // No thread of the service runs before the first Start, and none may be left after a Stop.
    const size_t base_threads = testsupport::thread_count();
    const auto soak_start = Clock::now();
    long host_stops_seen = 0;

    for (long cycle = 0; since(soak_start) < seconds * 1000.0; ++cycle) {
        // This cycle's caster.
        const int kind = static_cast<int>(cycle % 5);
        std::unique_ptr<ScriptedCaster> scripted;
        std::unique_ptr<RealCaster> real;
        {
            NoStorm quiet;
            const std::string ok = "ICY 200 OK\r\n";
            // Every later connection: logged in, no data (data is never sent twice).
            const Script quiet_login{read_request(), send(ok), hold()};
            switch (kind) {
                case 0:
                    if (RealCaster::available()) {
                        real = std::make_unique<RealCaster>("user", "secret", "SSR");
                        injected(kRealCasterRestart);
                        break;
                    }
                    [[fallthrough]];
                case 1:  // answers, sends a little, then nothing: the worker gives up after 60 s
                    scripted = std::make_unique<ScriptedCaster>(std::vector<Script>{
                        {read_request(), send(ok), send(ssr.frames(20)), hold()}, quiet_login});
                    injected(kCasterStall);
                    break;
                case 2:  // refuses twice, then serves
                    scripted = std::make_unique<ScriptedCaster>(std::vector<Script>{
                        answer("HTTP/1.1 401 Unauthorized\r\n\r\n"),
                        answer("ERROR - Bad Password\r\n"),
                        {read_request(), send(ok), send(ssr.frames(200)), hold()},
                        quiet_login});
                    injected(kCasterRefuse);
                    break;
                case 3: {  // drops the connection after each burst
                    std::vector<Script> scripts;
                    for (int i = 0; i < 8; ++i)
                        scripts.push_back({read_request(), send(ok), send(ssr.frames(100))});
                    scripts.push_back(quiet_login);
                    scripted = std::make_unique<ScriptedCaster>(scripts);
                    injected(kCasterDrop);
                    break;
                }
                default: {  // trickles a frame at a time
                    Script s{read_request(), send(ok)};
                    for (int i = 0; i < 100; ++i) {
                        s.push_back(send(ssr.frames(1)));
                        s.push_back(pause_ms(30));
                    }
                    s.push_back(hold());
                    scripted =
                        std::make_unique<ScriptedCaster>(std::vector<Script>{s, quiet_login});
                    injected(kCasterTrickle);
                }
            }
        }
        host.ssr.port = real ? real->port() : scripted->port();

        {
            std::lock_guard<std::mutex> hold(cycle_lock);
            ppp::clock::set_speedup(1000);  // no module answers: its probe's pauses pass quickly
            fflush(stdout);
            const off_t init_from = lseek(STDOUT_FILENO, 0, SEEK_END);
            const uint64_t free_before = store.before_init();
            if (InitQEVPPPService(&host.cfg, &host.callbacks) != 0) fail("Init failed");
            store.check_init(free_before, cycle);
            fflush(stdout);
            init_output.emplace_back(init_from, lseek(STDOUT_FILENO, 0, SEEK_END));
            ppp::clock::set_speedup(kSpeedup);
            if (StartQEVPPPService() != 0) fail("Start failed");
            may_stop = true;
        }
        h_writer.resume();
        h_all.resume();
        h_two.resume();
        h_results.resume();

        // Run: the real caster is fed while it runs; in one cycle of three the record store fills
        // up at a random moment, and half of those times a new time zone follows at once.
        const auto cycle_start = Clock::now();
        const double cycle_ms = std::min(4000 + static_cast<double>(rng() % 4000),
                                         std::max(seconds * 1000.0 - since(soak_start), 1000.0));
        double fill_at = rng() % 3 == 0 ? static_cast<double>(rng() % 4000) : -1;
        const bool new_zone = rng() % 2 == 0;
        while (since(cycle_start) < cycle_ms) {
            if (fill_at >= 0 && since(cycle_start) >= fill_at) {
                fill_at = -1;
                store.fill(rng);
                if (new_zone) {
                    char text[16];
                    snprintf(text, sizeof text, "%s", store.next_zone().c_str());
                    int size = sizeof text;
                    CtrlQEVPPPService(10, text, &size);
                    injected(kTimeZoneSwitch);
                }
            }
            if (real)
                real->feed([&] {
                    const std::string f = ssr.frames(10);
                    return std::vector<unsigned char>(f.begin(), f.end());
                }());
            nap_ms(20);
        }

        // Everything written before Stop reaches the engine.
        h_writer.park();
        std::unique_lock<std::mutex> hold(cycle_lock);
        may_stop = false;
        const size_t want = static_cast<size_t>(writer.next() - written_before) * 4;
        const bool stopped_by_host = g_report.host_stops.load() != host_stops_seen;
        host_stops_seen = g_report.host_stops.load();
        if (!test_engine::wait_loaded(1, want, 5000) && !stopped_by_host)
            fail("observations written before Stop did not reach the engine (cycle " +
                 std::to_string(cycle) + ")");
        const auto t = Clock::now();
        StopQEVPPPService();
        record_stop(since(t), "main thread");
        h_all.park();
        h_two.park();
        h_results.park();
        scripted.reset();
        if (real) real->stop();
        real.reset();

        const std::vector<uint8_t> obs = test_engine::loaded(1);
        check_stream(obs, obs_from, 4, 0, obs_last, stopped_by_host, "observations");
        const std::vector<uint8_t> corr = test_engine::loaded(0);
        check_stream(corr, ssr_from, 5, 1, ssr_last, true, "caster bytes");
        g_report.obs_engine_bytes += obs_from;
        g_report.ssr_bytes += ssr_from;
        // The test engine keeps a copy of everything it was given: it lets go of it here (Init
        // registers the callbacks again), so that RSS shows the service's memory only.
        test_engine::reset();
        written_before = writer.next();
        obs_from = 0;
        ssr_from = 0;

        // Back to the baseline after each Stop (the first Stop sets it).
        nap_ms(50);
        const std::set<int> fd_set = testsupport::open_fds_but_input_pipes(host.record_dir());
        const std::vector<int> fds(fd_set.begin(), fd_set.end());
        // The C library's resolver keeps its helper threads idle for about a second after a
        // lookup; they end by themselves. A thread still there after 3 s is left behind.
        const auto settle = Clock::now();
        size_t threads = testsupport::thread_count();
        while (threads != base_threads && since(settle) < 3000) {
            nap_ms(20);
            threads = testsupport::thread_count();
        }
        g_report.worst_settle_ms = std::max(g_report.worst_settle_ms, since(settle));
        const long rss = rss_kb();
        g_report.store_full_kb = std::max(g_report.store_full_kb, tree_kb(store.root()));
        store.check_stop(cycle);
        g_report.fd_high = std::max(g_report.fd_high, fds.size());
        g_report.thread_high = std::max(g_report.thread_high, threads);
        g_report.rss_high = std::max(g_report.rss_high, rss);
        // RSS: the C library keeps the heap arenas of the first workers, so its baseline is taken
        // once they exist (after the third Stop).
        if (cycle == 2) base_rss = rss;
        if (threads != base_threads)
            fail("threads after Stop: " + std::to_string(threads) + ", baseline " +
                 std::to_string(base_threads) + " (cycle " + std::to_string(cycle) + ")");
        // Descriptors: the first Stop's set (the system-log socket stays from the first message).
        if (cycle == 0) {
            base_fds = fds;
        } else {
            if (fds != base_fds)
                fail("descriptors after Stop: " + std::to_string(fds.size()) + ", baseline " +
                     std::to_string(base_fds.size()) + " (cycle " + std::to_string(cycle) + ")" +
                     fd_names(fds, base_fds));
            if (cycle > 2 && rss > base_rss + kRssSlackKb)
                fail("RSS after Stop: " + std::to_string(rss) + " kB, baseline " +
                     std::to_string(base_rss) + " kB");
        }
        g_report.cycles = cycle + 1;
    }
    end = true;
    host_thread.join();
    storm_thread.join();
    StopQEVPPPService();

    // The log: lines per real minute.
    const std::vector<unsigned char> text = testsupport::read_file(console);
    // What Init prints for the host (its configuration) is the host's doing; the rest counts.
    long init_lines = 0;
    for (const auto &r : init_output) {
        const auto from = text.begin() + std::min<off_t>(r.first, static_cast<off_t>(text.size()));
        const auto to = text.begin() + std::min<off_t>(r.second, static_cast<off_t>(text.size()));
        init_lines += static_cast<long>(std::count(from, to, '\n'));
    }
    const long lines = static_cast<long>(std::count(text.begin(), text.end(), '\n')) - init_lines;
    // Faults come as often per minute of service time as in the field (the clock runs faster).
    const double minutes = std::max(since(soak_start) * kSpeedup / 60000.0, 1.0 / 60);
    const long per_minute = static_cast<long>(lines / minutes);
    if (per_minute > kLogLinesPerMinute) {
        fail("the log wrote " + std::to_string(per_minute) +
             " lines a minute of service time; most frequent:");
        // The lines that repeat most, numbers left out.
        std::map<std::string, long> kinds;
        std::string line;
        for (const unsigned char c : text) {
            if (c != '\n') {
                if (!isdigit(c) && line.size() < 90) line += static_cast<char>(c);
                continue;
            }
            ++kinds[line];
            line.clear();
        }
        std::vector<std::pair<long, std::string>> top;
        for (const auto &k : kinds) top.emplace_back(k.second, k.first);
        std::sort(top.rbegin(), top.rend());
        for (size_t i = 0; i < top.size() && i < 8; ++i)
            fail("  " + std::to_string(top[i].first) + " x " + top[i].second);
    }

    fflush(stdout);
    dup2(terminal, STDOUT_FILENO);
    dup2(terminal, STDERR_FILENO);
    close(terminal);
    const double real_s = since(soak_start) / 1000.0;
    printf("field-day soak: %.0f s real = %.1f h of service time, %ld cycles, seed %u\n", real_s,
           real_s * kSpeedup / 3600.0, g_report.cycles, seed);
    printf("faults injected:\n");
    for (int f = 0; f < kFaultCount; ++f)
        printf("  %-38s %6ld\n", kFaultNames[f], g_report.faults[f].load());
    printf("  %-38s %6ld\n", "signals (every thread, every 10 ms)", g_report.signals.load());
    printf("bytes carried: observations %" PRIu64 " written, %" PRIu64
           " reached the engine; caster %" PRIu64 " reached the engine\n",
           g_report.obs_bytes.load(), g_report.obs_engine_bytes, g_report.ssr_bytes.load());
    printf("output pipes: %" PRIu64 " bytes, %" PRIu64 " messages, %ld torn; %ld host queries\n",
           g_report.out_bytes.load(), g_report.out_lines.load(), g_report.torn.load(),
           g_report.queries.load());
    printf(
        "worst Stop %.1f ms (limit %d); after Stop: descriptors %zu (high %zu), threads %zu "
        "(high %zu, back within %.0f ms), RSS %ld kB (high %ld kB)\n",
        g_report.worst_stop_ms.load(), kStopLimitMs, base_fds.size(), g_report.fd_high,
        base_threads, g_report.thread_high, g_report.worst_settle_ms, base_rss, g_report.rss_high);
    printf("record store: tmpfs of %u MiB; at most %ld kB in use after a Stop, least free %" PRIu64
           " MiB; %ld old recordings (%ld MiB) put in, %ld deleted by the service, %ld Inits made "
           "room first\n",
           kStoreMiB, g_report.store_full_kb, g_report.store_free_low / kMiB,
           g_report.ballast_count, g_report.ballast_mib, g_report.ballast_deleted,
           g_report.reclaims);
    printf("log: %ld lines besides Init's %ld, %ld a minute of service time (limit %ld)\n", lines,
           init_lines, per_minute, kLogLinesPerMinute);
    printf("invariants: %s\n", g_report.failures.empty() ? "all held" : "FAILED");
    for (const std::string &f : g_report.failures) printf("  %s\n", f.c_str());
    fflush(stdout);
    EXPECT_TRUE(g_report.failures.empty());
}

}  // namespace
