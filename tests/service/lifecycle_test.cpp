// The service's lifecycle as a receiver meets it in the field: Stop within a second whatever a
// worker is doing, waits that signals do not break, one SSR worker, Stop from a host callback on
// a worker's thread, input pipes kept across Stop, no stale results, serialised host calls.
// Runs in a private mount namespace whose resolver files are the test's own: names outside the
// hosts file go to a DNS server that never answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/test_engine/test_engine.h"
#include "fifo/ppp_fifo.h"
#include "record/ppp_log.h"
#include "service/qev_ppp_service.h"
#include "service/service_state.h"
#include "tests/caster/caster_peers.h"
#include "tests/service/service_setup.h"
#include "tests/support/test_support.h"

namespace {

using namespace ppp::service;
using testsupport::wait_until;

constexpr int kWaitMs = 10000;
constexpr double kStopLimitMs = 1000.0;
constexpr const char *kSilentName = "caster.silent.test";

// A UDP "DNS server" on a loopback address of its own that reads nothing and never answers.
// The resolver files of the private namespace send every name outside the hosts file to it.
bool silent_dns() {
    static const bool done = [] {
        if (!testsupport::private_namespace()) return false;
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(53);
        // An address of this process's own, so that tests running side by side do not meet.
        const unsigned pid = static_cast<unsigned>(getpid());
        char address[32];
        snprintf(address, sizeof address, "127.53.%u.%u", (pid >> 8) & 0xff, (pid & 0xff) | 1);
        inet_pton(AF_INET, address, &sa.sin_addr);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) return false;
        return testsupport::use_resolver_files(
            "127.0.0.1 localhost\n",
            std::string("nameserver ") + address + "\noptions timeout:2 attempts:1\n",
            "hosts: files dns\n");
    }();
    return done;
}

void on_signal(int) {}

// Sends SIGUSR1 (handled, without SA_RESTART, as a host may) to every other thread of the
// process every `period_ms` while it lives.
class SignalStorm {
  public:
    explicit SignalStorm(int period_ms) {
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGUSR1, &sa, nullptr);
        thread_ = std::thread([this, period_ms] {
            const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
            while (!stop_.load()) {
                for (pid_t tid : tasks()) {
                    if (tid != self) syscall(SYS_tgkill, getpid(), tid, SIGUSR1);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(period_ms));
            }
        });
    }
    ~SignalStorm() {
        stop_.store(true);
        thread_.join();
    }

  private:
    static std::vector<pid_t> tasks() {
        std::vector<pid_t> ids;
        DIR *d = opendir("/proc/self/task");
        if (d == nullptr) return ids;
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] != '.') ids.push_back(static_cast<pid_t>(atoi(e->d_name)));
        }
        closedir(d);
        return ids;
    }
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Real milliseconds a call takes.
template <typename Fn>
double timed_ms(Fn fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// Virtual memory of the process [kB].
long vm_size_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmSize:", 0) == 0) return atol(line.c_str() + 7);
    }
    return 0;
}

int ssr_handles() {
    int n = 0;
    for (Worker w : {kCaster, kSatellite, kB2b}) n += ctrl().handle[w] != 0 ? 1 : 0;
    return n;
}

// Opens the writing end of a service input pipe without blocking (the service reads it).
int open_writer(const char *path) {
    int fd = -1;
    wait_until(
        [&] {
            fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return fd >= 0;
        },
        kWaitMs);
    return fd;
}

std::string text(const std::vector<uint8_t> &bytes) {
    return std::string(bytes.begin(), bytes.end());
}

class Lifecycle : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!silent_dns()) GTEST_SKIP() << "needs root for a private mount namespace";
        signal(SIGPIPE, SIG_IGN);
        test_engine::reset();
        threads_before_ = testsupport::thread_count();
    }
    void TearDown() override { StopQEVPPPService(); }

    // Init with the SSR source, B2b mode and modem link state given.
    int init(int ssr_source, int b2b_mode, int pppd_state) {
        host_.cfg.entry[PPP_CFG_SSR_SOURCE].value = ssr_source;
        host_.cfg.entry[PPP_CFG_B2B_MODE].value = b2b_mode;
        host_.cfg.entry[PPP_CFG_PPPD_STATE].value = pppd_state;
        return host_.init();
    }
    void set_caster(const std::string &host, int port) {
        memset(host_.ssr.IP, 0, sizeof host_.ssr.IP);
        memcpy(host_.ssr.IP, host.data(), host.size());
        host_.ssr.port = static_cast<uint16_t>(port);
    }
    static int ctrl_value(int opt_type, int32_t value) {
        int len = 4;
        return CtrlQEVPPPService(opt_type, &value, &len);
    }
    // Back to the thread count of the start; lookups given up may take their resolver's time.
    void expect_threads_back() {
        EXPECT_TRUE(
            wait_until([&] { return testsupport::thread_count() <= threads_before_; }, kWaitMs))
            << testsupport::thread_count() << " threads, " << threads_before_ << " before";
    }

    testsupport::HostConfig host_;
    size_t threads_before_ = 0;
};

TEST_F(Lifecycle, StopReturnsWithinOneSecondWhateverTheWorkerIsDoing) {
    auto caster = std::make_unique<casterpeers::ScriptedCaster>(
        std::vector<casterpeers::Script>{{casterpeers::read_request(), casterpeers::hold()}});
    casterpeers::ScriptedCaster &silent = *caster;
    const struct {
        const char *legend;
        int ssr_source, b2b_mode, pppd_state;
        std::string host;
        int port;
        std::function<bool()> busy;  // true once the worker is in the state
    } cases[] = {
        {"login: the caster accepts and never answers", 1, 0, 1, "127.0.0.1", silent.port(),
         [&] { return silent.connections() > 0; }},
        {"resolution: the DNS server never answers", 1, 0, 1, kSilentName, 2101,
         [] { return get_status(kCaster) == kStatusStarted; }},
        {"pause after a refused login", 1, 0, 1, "127.0.0.1", 1,
         [] { return get_status(kCaster) == kStatusConnecting; }},
        {"link wait", 1, 0, 0, "127.0.0.1", 2101,
         [] { return get_status(kCaster) == kStatusStarted; }},
        {"L-band bring-up: no module answers", 2, 0, 0, "127.0.0.1", 2101,
         [] { return get_status(kSatellite) == kStatusConnecting; }},
        {"B2b and observation pipes without writers", 3, 1, 0, "127.0.0.1", 2101,
         [] { return get_status(kB2b) == kStatusReading; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.legend);
        set_caster(c.host, c.port);
        ASSERT_GE(init(c.ssr_source, c.b2b_mode, c.pppd_state), 0);
        ASSERT_EQ(StartQEVPPPService(), 0);
        EXPECT_TRUE(wait_until(c.busy, kWaitMs));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // well inside the wait
        const double ms = timed_ms([] { EXPECT_EQ(StopQEVPPPService(), 0); });
        EXPECT_LT(ms, kStopLimitMs);
        printf("Stop during %s: %.1f ms\n", c.legend, ms);
    }
    caster.reset();
    expect_threads_back();
}

TEST_F(Lifecycle, SignalsNeitherFailALoginNorHideAStalledCaster) {
    // The answer comes after 300 ms, then nothing more.
    casterpeers::ScriptedCaster late(
        {{casterpeers::read_request(), casterpeers::pause_ms(300),
          casterpeers::send("ICY 200 OK\r\n\r\n"), casterpeers::hold()}});
    set_caster("127.0.0.1", late.port());
    ASSERT_GE(init(1, 0, 1), 0);
    testsupport::FastClock fast(50);  // after Init, which runs a clock of its own: 60 s in 1.2 s
    SignalStorm storm(10);
    ASSERT_EQ(StartQEVPPPService(), 0);
    EXPECT_TRUE(wait_until([] { return get_status(kCaster) == kStatusReading; }, kWaitMs))
        << "the login failed";
    EXPECT_EQ(late.connections(), 1) << "the first login did not succeed";
    // The silent caster is dropped after 60 s (of the fast clock) and logged in to again.
    EXPECT_TRUE(wait_until([&] { return late.connections() >= 2; }, kWaitMs))
        << "the stall was never noticed";
    EXPECT_LT(timed_ms([] { StopQEVPPPService(); }), kStopLimitMs);
}

TEST_F(Lifecycle, AChangedSourceEndsTheOldSsrWorkerBeforeTheNewOneStarts) {
    ASSERT_GE(init(1, 0, 0), 0);  // the caster worker waits for the link
    ASSERT_EQ(StartQEVPPPService(), 0);
    EXPECT_NE(ctrl().handle[kCaster], 0u);
    const struct {
        const char *legend;
        int ssr_source, b2b_mode;
        Worker runs;
    } cases[] = {
        {"caster to B2b", 1, 1, kB2b},
        {"B2b to the L-band module", 2, 0, kSatellite},
        {"the L-band module to the caster", 1, 2, kCaster},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.legend);
        ctrl_value(4, c.ssr_source);
        ctrl_value(8, c.b2b_mode);
        ASSERT_EQ(StartQEVPPPService(), 0);
        EXPECT_EQ(ssr_handles(), 1);
        EXPECT_NE(ctrl().handle[c.runs], 0u);
    }
    StopQEVPPPService();
    expect_threads_back();
}

std::atomic<int> g_callback_stops{0};

// A host that stops the service from its event callback when the module fails.
void stop_on_module_failure(int code) {
    if (code == PPP_EVENT_LBAND_FAILED && StopQEVPPPService() == 0) ++g_callback_stops;
}

TEST_F(Lifecycle, StopFromAHostCallbackOnAWorkerNeitherDeadlocksNorLeaks) {
    host_.callbacks.event_cb = stop_on_module_failure;
    ASSERT_GE(init(2, 0, 0), 0);
    testsupport::FastClock fast(2000);  // three failed bring-ups of the module in milliseconds
    g_callback_stops = 0;
    long vm_after_warm_up = 0;
    for (int cycle = 1; cycle <= 30; ++cycle) {
        ASSERT_EQ(StartQEVPPPService(), 0) << "cycle " << cycle;
        ASSERT_TRUE(wait_until([&] { return g_callback_stops.load() >= cycle; }, kWaitMs))
            << "cycle " << cycle;
        if (cycle == 5) vm_after_warm_up = vm_size_kb();
    }
    EXPECT_EQ(StopQEVPPPService(), 0);
    for (int w = 0; w < kWorkerCount; ++w) EXPECT_EQ(ctrl().handle[w], 0u) << "worker " << w;
    EXPECT_LT(vm_size_kb() - vm_after_warm_up, 16 * 1024) << "kB of address space grew";
    expect_threads_back();
}

TEST_F(Lifecycle, BytesWrittenWhileStoppedReachTheEngineAfterTheNextStart) {
    const struct {
        const char *legend;
        const char *path;
        int ssr_source, b2b_mode, data_type, pipe;
    } cases[] = {
        {"observations", PPP_FIFO_GNSS_IN, 3, 0, PPP_ENGINE_DATA_OBS, kPipeGnssIn},
        {"B2b corrections", PPP_FIFO_B2B_IN, 3, 1, PPP_ENGINE_DATA_SSR, kPipeB2bIn},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.legend);
        test_engine::reset();
        ASSERT_GE(init(c.ssr_source, c.b2b_mode, 0), 0);
        ASSERT_EQ(StartQEVPPPService(), 0);
        const int w = open_writer(c.path);
        ASSERT_GE(w, 0);
        EXPECT_EQ(write(w, "before|", 7), 7);
        EXPECT_TRUE(test_engine::wait_loaded(c.data_type, 7, kWaitMs));
        EXPECT_EQ(StopQEVPPPService(), 0);
        EXPECT_EQ(write(w, "stopped|", 8), 8) << "the pipe was closed at Stop";
        ASSERT_EQ(StartQEVPPPService(), 0);
        EXPECT_EQ(write(w, "after", 5), 5);
        EXPECT_TRUE(test_engine::wait_loaded(c.data_type, 20, kWaitMs));
        EXPECT_EQ(text(test_engine::loaded(c.data_type)), "before|stopped|after");
        // A new Init closes the pipe: the writer is told so.
        EXPECT_EQ(StopQEVPPPService(), 0);
        ASSERT_GE(init(3, 0, 0), 0);
        EXPECT_EQ(ctrl().pipe_fd[c.pipe].load(), -1);
        EXPECT_EQ(write(w, "x", 1), -1);
        EXPECT_EQ(errno, EPIPE);
        close(w);
    }
}

TEST_F(Lifecycle, AResultHandedOverDuringStopIsNeverDeliveredAfterTheNextStart) {
    ASSERT_GE(init(3, 0, 0), 0);
    testsupport::FastClock fast(50);
    ASSERT_EQ(StartQEVPPPService(), 0);
    mkfifo(PPP_FIFO_RESULT_OUT, 0666);
    const int reader = open(PPP_FIFO_RESULT_OUT, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    test_engine::on_next_stop([] {
        // The engine still hands a result over while it is being stopped, after the result
        // worker has seen the stop.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto stale = test_engine::make_result("stale", "", "", "");
        test_engine::fire_result(stale.data());
    });
    EXPECT_EQ(StopQEVPPPService(), 0);
    ASSERT_EQ(StartQEVPPPService(), 0);
    auto fresh = test_engine::make_result("fresh", "", "", "");
    test_engine::fire_result(fresh.data());
    std::string got;
    wait_until(
        [&] {
            char buf[512];
            const ssize_t n = read(reader, buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<size_t>(n));
            return got.find("fresh") != std::string::npos;
        },
        kWaitMs);
    EXPECT_EQ(got, "fresh");
    close(reader);
}

TEST_F(Lifecycle, HostCallsAreSerialisedAndStartNeedsASuccessfulInit) {
    // An Init that failed leaves nothing to start.
    memset(host_.zone, 0, sizeof host_.zone);
    memcpy(host_.zone, "20261213_01020", 14);
    EXPECT_EQ(init(3, 0, 0), -1);
    EXPECT_EQ(StartQEVPPPService(), -1);
    EXPECT_EQ(test_engine::count(test_engine::kStart), 0u);
    for (int w = 0; w < kWorkerCount; ++w) EXPECT_EQ(ctrl().handle[w], 0u);
    host_.fill(0);
    ASSERT_GE(init(3, 1, 0), 0);

    // Two host threads start and stop at once; a third reads the UART record while a fourth
    // initialises again and again with one of two records.
    std::atomic<bool> torn{false};
    auto flip = [&](int seed) {
        std::mt19937 random(static_cast<unsigned>(seed));
        for (int i = 0; i < 150; ++i) {
            if (random() % 2 == 0) {
                StartQEVPPPService();
            } else {
                StopQEVPPPService();
            }
        }
    };
    std::thread a(flip, 1), b(flip, 2);
    a.join();
    b.join();
    EXPECT_EQ(StopQEVPPPService(), 0);
    for (int w = 0; w < kWorkerCount; ++w) EXPECT_EQ(ctrl().handle[w], 0u) << "worker " << w;

    // The reader starts on one of the two records, so every whole record it can see is one of them.
    auto use_record = [&](int i) {
        host_.uart.baud = i % 2 == 0 ? 9600 : 115200;
        memset(host_.uart.dev_name, 0, sizeof host_.uart.dev_name);
        strcpy(host_.uart.dev_name, i % 2 == 0 ? "/dev/ttyA" : "/dev/ttyBBBBBBB");
    };
    use_record(1);
    ASSERT_GE(init(3, 0, 0), 0);
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        while (reading.load()) {
            GNSSPort_t port{};
            GetGNSSUartAttri(&port);
            const bool a_record = port.baudrate == 9600 && strcmp(port.dev_name, "/dev/ttyA") == 0;
            const bool b_record =
                port.baudrate == 115200 && strcmp(port.dev_name, "/dev/ttyBBBBBBB") == 0;
            if (!a_record && !b_record && port.baudrate != 0) torn = true;
        }
    });
    for (int i = 0; i < 20; ++i) {
        use_record(i);
        init(3, 0, 0);
    }
    reading = false;
    reader.join();
    EXPECT_FALSE(torn.load()) << "a UART record was read half written";
    expect_threads_back();
}

// Start and Stop at random moments of every state, with a signal to every thread every 10 ms:
// each Stop returns within a second, and no descriptor or thread is left behind.
TEST_F(Lifecycle, StartAndStopAtRandomMomentsWithSignalsFlying) {
    auto caster = std::make_unique<casterpeers::ScriptedCaster>(
        std::vector<casterpeers::Script>{{casterpeers::read_request(), casterpeers::hold()}});
    const casterpeers::ScriptedCaster &silent = *caster;
    std::atomic<bool> writing{true};
    const struct {
        const char *legend;
        int ssr_source, b2b_mode, pppd_state;
        std::string host;
        int port;
    } phases[] = {
        {"caster login (the caster never answers)", 1, 0, 1, "127.0.0.1", silent.port()},
        {"caster name resolution (the DNS server never answers)", 1, 0, 1, kSilentName, 2101},
        {"L-band bring-up (no module)", 2, 0, 0, "127.0.0.1", 2101},
        {"B2b and observations with time-zone switches", 3, 1, 0, "127.0.0.1", 2101},
    };
    const int kCyclesPerPhase =
        getenv("PPP_STRESS_CYCLES") ? atoi(getenv("PPP_STRESS_CYCLES")) : 750;
    ASSERT_GE(init(3, 0, 0), 0);
    StopQEVPPPService();
    LogMsg(3, "lifecycle stress\r\n");  // the system log keeps a socket from its first use
    const auto fds_before = testsupport::open_fds_but_input_pipes(host_.record_dir());
    std::mt19937 random(20261213);
    std::thread writer;
    {
        SignalStorm storm(10);
        for (const auto &phase : phases) {
            set_caster(phase.host, phase.port);
            ASSERT_GE(init(phase.ssr_source, phase.b2b_mode, phase.pppd_state), 0);
            testsupport::FastClock fast(50);
            if (phase.b2b_mode == 1 && !writer.joinable()) {
                writer = std::thread([&] {
                    int w = -1;
                    while (writing.load()) {
                        if (w < 0) w = open(PPP_FIFO_GNSS_IN, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                        if (w >= 0 && write(w, "obs-block;", 10) < 0 && errno == EPIPE) {
                            close(w);
                            w = -1;
                        }
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                    if (w >= 0) close(w);
                });
            }
            double worst = 0.0;
            for (int cycle = 0; cycle < kCyclesPerPhase; ++cycle) {
                ASSERT_EQ(StartQEVPPPService(), 0);
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
                if (phase.b2b_mode == 1) {
                    char zone[32];
                    snprintf(zone, sizeof zone, "20261213_%06d", cycle % 1000000);
                    int len = 16;
                    CtrlQEVPPPService(10, zone, &len);
                    std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
                }
                const double ms = timed_ms([] { StopQEVPPPService(); });
                worst = std::max(worst, ms);
            }
            EXPECT_LT(worst, kStopLimitMs) << phase.legend;
            printf("Worst Stop during %s over %d cycles: %.1f ms\n", phase.legend, kCyclesPerPhase,
                   worst);
        }
    }
    writing = false;
    if (writer.joinable()) writer.join();
    ASSERT_GE(init(3, 0, 0), 0);  // closes the input pipes kept across the last Stop
    caster.reset();
    // Lookups given up finish in the background, with their resolver socket: first their end.
    expect_threads_back();
    const auto fds_after = testsupport::open_fds_but_input_pipes(host_.record_dir());
    for (int fd : fds_after) {
        if (fds_before.count(fd) != 0) continue;
        char target[256] = {};
        readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
        ADD_FAILURE() << "descriptor " << fd << " left open: " << target;
    }
}

}  // namespace
