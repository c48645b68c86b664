// The caster correction worker against scripted casters, with the service state and the test
// engine. Runs in a private mount namespace whose /etc/hosts and /etc/resolv.conf are the
// test's own, so which names resolve is known.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mount.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "caster/ppp_ntrip.h"
#include "engine/test_engine/test_engine.h"
#include "service/qev_ppp_service.h"
#include "service/service_state.h"
#include "service/workers.h"
#include "tests/caster/caster_peers.h"
#include "tests/support/test_support.h"
#include "util/clock.h"

namespace {

using casterpeers::answer;
using casterpeers::hold;
using casterpeers::pause_ms;
using casterpeers::read_request;
using casterpeers::reset;
using casterpeers::Script;
using casterpeers::ScriptedCaster;
using casterpeers::send;
using casterpeers::server_record;
using namespace ppp::service;

// The name and the address PppGetValidDomainname falls back to; the expected rows below are built
// from them.
constexpr const char *kDefaultHost = PPP_DEFAULT_SSR_HOST;
constexpr const char *kFallback = PPP_FALLBACK_SSR_IPV4;
// The base hosts text; set_hosts appends each case's own lines to it.
constexpr const char *kHosts = "127.0.0.1 localhost\n127.0.0.1 caster.ppp.test\n";

// Replaces the resolver's files for this process's mount namespace (once). Names outside the
// hosts file do not resolve: only the hosts file is consulted.
bool own_resolver() {
    // The static runs the setup once per process and caches the result, so every later test skips
    // at once when it failed.
    static const bool done = [] {
        return testsupport::use_resolver_files(
            kHosts, "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n", "hosts: files\n");
    }();
    return done;
}

void set_hosts(const std::string &extra) {
    // Rewrites /tmp/hosts with the base entries plus `extra`. The host-name cases rely on this to
    // decide whether a name resolves.
    testsupport::write_file("/tmp/hosts", std::string(kHosts) + extra);
}

class CasterWorker : public ::testing::Test {
  protected:
    // Skips without a private namespace and records the open descriptors before anything runs. It
    // then resets the test engine and registers the service's own result and event callbacks, so
    // the engine's results reach the worker's paths. The print level, server_changed and the
    // caster status are cleared so each test starts from a stopped caster.
    void SetUp() override {
        if (!own_resolver()) GTEST_SKIP() << "needs root for a private mount namespace";
        set_hosts("");
        fds_before_ = testsupport::open_fds();
        test_engine::reset();
        PPPSolCallbacks_t callbacks{PPPSolResultCallback, PPPSolEventCallback};
        InitPPPSolService(nullptr, &callbacks);
        state().print_level = PPPPrintLevel_t{};
        ctrl().server_changed = 0;
        set_status(kCaster, kStatusStopped);
    }
    void TearDown() override {
        // A worker still running is stopped first, so its sockets are closed before the
        // descriptors are compared. An empty set means nothing was recorded, and the check is
        // skipped.
        if (running_) stop();
        if (!fds_before_.empty()) {
            EXPECT_EQ(testsupport::open_fds(), fds_before_);
        }
    }

    // The record is stored under caster_lock, as the worker reads it. pppd_state and the record
    // are set before run_mode goes to Connect. A pppd_state of 0 keeps the worker waiting for the
    // link; 1 lets it log in.
    void start(const PPPServerAttri_t &server, int pppd_state) {
        {
            std::lock_guard<std::mutex> hold(caster_lock());
            state().ssr_server = server;
        }
        state().pppd_state = pppd_state;
        ctrl().run_mode[kCaster] = kRunConnect;
        ASSERT_EQ(pthread_create(&thread_, nullptr, thread_LoginAndGetSSRData, nullptr), 0);
        running_ = true;
    }
    void stop() {
        // request_stop ends the worker's sleeps and waits; after the join the last status it
        // published must be Ended.
        request_stop(kCaster);
        pthread_join(thread_, nullptr);
        running_ = false;
        EXPECT_EQ(get_status(kCaster), kStatusEnded);
    }
    static std::string loaded() {
        const std::vector<uint8_t> bytes = test_engine::loaded(0);
        return std::string(bytes.begin(), bytes.end());
    }
    static bool wait_loaded(const std::string &want) {
        // 20 s of real time, not of the scaled clock.
        return testsupport::wait_until([&] { return loaded() == want; }, 20000);
    }

    std::set<int> fds_before_;
    pthread_t thread_{};
    bool running_ = false;
};

TEST_F(CasterWorker, HostNameCheckFallsBackToDefaultThenAddress) {
    // Each row sets the hosts file, calls PppGetValidDomainname and checks its return, the output
    // text and the host buffer afterwards. When the configured name fails, the host buffer is
    // rewritten to the default name. The call returns 1 with that name if it resolves, and
    // otherwise 0 with the fallback address. An output size of 4 gives "cas" plus the NUL.
    const struct {
        const char *legend;
        std::string extra_hosts;
        std::string host;
        unsigned out_size;
        int want;
        std::string out;
        std::string host_after;
    } cases[] = {
        {"configured name resolves", "", "caster.ppp.test", 64, 1, "caster.ppp.test",
         "caster.ppp.test"},
        {"a dotted address resolves", "", "127.0.0.1", 64, 1, "127.0.0.1", "127.0.0.1"},
        {"neither name resolves", "", "nowhere.invalid", 64, 0, kFallback, kDefaultHost},
        {"the default name resolves", std::string("127.0.0.1 ") + kDefaultHost + "\n",
         "nowhere.invalid", 64, 1, kDefaultHost, kDefaultHost},
        {"the result is cut to its buffer and terminated", "", "caster.ppp.test", 4, 1, "cas",
         "caster.ppp.test"},
    };
    for (const auto &c : cases) {
        set_hosts(c.extra_hosts);
        char host[64] = {};
        strcpy(host, c.host.c_str());
        char out[64];
        // The '#' fill shows whether the function writes the terminator itself.
        memset(out, '#', sizeof out);
        EXPECT_EQ(PppGetValidDomainname(host, sizeof host, out, c.out_size), c.want) << c.legend;
        EXPECT_EQ(std::string(out), c.out) << c.legend;
        EXPECT_EQ(std::string(host), c.host_after) << c.legend;
    }
    // A host text that fills its buffer without a terminator is never read past its end.
    char host[8];
    memcpy(host, "abcdefgh", 8);
    char out[64] = {};
    EXPECT_EQ(PppGetValidDomainname(host, sizeof host, out, sizeof out), 0);
    EXPECT_EQ(std::string(out), kFallback);
}

TEST_F(CasterWorker, WaitsForTheLinkAndStopEndsTheWait) {
    // At 100 times speed, the 0.3 s sleep is 30 s of the worker's clock. With pppd_state 0 the
    // worker never connects and stays Started, and Stop still ends it.
    testsupport::FastClock fast(100);
    ScriptedCaster caster({answer("ICY 200 OK\r\n")});
    start(server_record("caster.ppp.test", caster.port(), "u", "p", "M"), 0);
    usleep(300000);  // 30 s of the worker's clock
    EXPECT_EQ(caster.connections(), 0);
    EXPECT_EQ(get_status(kCaster), kStatusStarted);
    stop();
    EXPECT_EQ(caster.connections(), 0);
}

TEST_F(CasterWorker, LogsInByNameOnceTheLinkIsUpAndFeedsTheEngine) {
    testsupport::FastClock fast(100);
    ScriptedCaster caster({{read_request(), send("ICY 200 OK\r\n"), send("SSR-1"), hold()}});
    // The link is down at first; no connection is made until pppd_state becomes 1. The record
    // afterwards keeps the name with ip_type 1.
    start(server_record("caster.ppp.test", caster.port(), "u", "p", "M"), 0);
    usleep(100000);
    EXPECT_EQ(caster.connections(), 0);
    state().pppd_state = 1;
    EXPECT_TRUE(wait_loaded("SSR-1"));
    EXPECT_EQ(get_status(kCaster), kStatusReading);
    const PPPServerAttri_t record = ssr_server_snapshot();
    EXPECT_STREQ(record.IP, "caster.ppp.test");
    EXPECT_EQ(record.ip_type, 1);
    stop();
}

TEST_F(CasterWorker, UnresolvableNamesLeaveTheFallbackAddress) {
    // The worker must actually reach the scripted caster at the fallback address, so the test
    // needs that address on loopback. After the fallback, ip_type is 0.
    if (std::string(kFallback) != "127.0.0.1") GTEST_SKIP() << "fallback address is not loopback";
    ScriptedCaster caster({{read_request(), send("ICY 200 OK\r\n"), send("SSR-2"), hold()}});
    start(server_record("nowhere.invalid", caster.port(), "u", "p", "M"), 1);
    EXPECT_TRUE(wait_loaded("SSR-2"));
    const PPPServerAttri_t record = ssr_server_snapshot();
    EXPECT_STREQ(record.IP, kFallback);
    EXPECT_EQ(record.ip_type, 0);
    stop();
}

TEST_F(CasterWorker, LostConnectionLogsInAgain) {
    ScriptedCaster caster(
        {{read_request(), send("ICY 200 OK\r\n"), send("first;"), pause_ms(200), reset()},
         {read_request(), send("ICY 200 OK\r\n"), send("second"), hold()}});
    // The first connection resets after 200 ms. The worker logs in again, so the engine receives
    // both payloads in order over exactly two connections.
    start(server_record("127.0.0.1", caster.port(), "u", "p", "M"), 1);
    EXPECT_TRUE(wait_loaded("first;second"));
    EXPECT_EQ(caster.connections(), 2);
    EXPECT_EQ(get_status(kCaster), kStatusReading);
    stop();
}

TEST_F(CasterWorker, SilentCasterIsDroppedAfterSixtySeconds) {
    testsupport::FastClock fast(100);
    // The first connection answers and then stays silent. The second accept must come at least 60
    // scaled seconds later, and the engine's data must start with "late" because nothing came
    // before it.
    ScriptedCaster caster(
        {answer("ICY 200 OK\r\n"), {read_request(), send("ICY 200 OK\r\n"), send("late"), hold()}});
    start(server_record("127.0.0.1", caster.port(), "u", "p", "M"), 1);
    EXPECT_TRUE(testsupport::wait_until([&] { return caster.connections() >= 2; }, 20000));
    EXPECT_GE(caster.accepted_at(1) - caster.accepted_at(0), 60.0);
    EXPECT_TRUE(testsupport::wait_until([&] { return loaded().rfind("late", 0) == 0; }, 20000));
    stop();
}

TEST_F(CasterWorker, NewServerFromTheEngineLogsInThere) {
    ScriptedCaster first({{read_request(), send("ICY 200 OK\r\n"), send("from-A;"), hold()}});
    ScriptedCaster second({{read_request(), send("ICY 200 OK\r\n"), send("from-B"), hold()}});
    start(server_record("127.0.0.1", first.port(), "u", "p", "MA"), 1);
    ASSERT_TRUE(wait_loaded("from-A;"));

    // With the new server set and the PPP_RES_NEW_SERVER byte set in a result, the worker must
    // leave the first caster for the second. It asks the second for /MB, and server_changed is 0
    // again once the change is taken.
    const PPPServerAttri_t next = server_record("127.0.0.1", second.port(), "", "", "MB");
    test_engine::set_new_server(&next);
    std::vector<uint8_t> result = test_engine::make_result("", "", "", "");
    result[PPP_RES_NEW_SERVER] = 1;
    test_engine::fire_result(result.data());

    EXPECT_TRUE(wait_loaded("from-A;from-B"));
    EXPECT_EQ(second.request(0).rfind("GET /MB HTTP/1.0\r\n", 0), 0u) << second.request(0);
    EXPECT_EQ(first.connections(), 1);
    EXPECT_EQ(ctrl().server_changed.load(), 0);
    stop();
}

// Casters that take the login and drop it at once, or refuse it, are tried at most 10 times a
// minute, and the repeated failure lines are given once per back-off step with a count.
TEST_F(CasterWorker, FailingCastersAreTriedAtMostTenTimesAMinute) {
    const struct {
        const char *legend;
        casterpeers::Script script;
        const char *repeated;  // a level 3-5 line each failed attempt gives
    } cases[] = {
        {"accept and close", {read_request(), send("ICY 200 OK\r\n")}, "Socket disconnected"},
        {"refuse (401)",
         {read_request(), send("HTTP/1.1 401 Unauthorized\r\n\r\n")},
         "login failed, and relogin!"},
    };
    for (const auto &c : cases) {
        // Each case gets its own scaled clock and caster. Its accepts are counted over the first
        // 60 scaled seconds: at most 10, at least 4. Fewer failure lines than connections,
        // together with the summary phrase, shows that repeats are reported with a count.
        testsupport::FastClock fast(100);
        ScriptedCaster caster({c.script});
        std::string console = testsupport::capture_console([&] {
            start(server_record("127.0.0.1", caster.port(), "u", "p", "M"), 1);
            // 150 s of the worker's clock.
            ASSERT_TRUE(testsupport::wait_until(
                [&] { return caster.connections() > 0 && caster.accepted_at(0) > 0; }, 20000));
            // Both times are scaled, so 150 worker seconds is about 1.5 s at 100 times speed.
            const double begin = caster.accepted_at(0);
            testsupport::wait_until(
                [&] {
                    return static_cast<double>(ppp::clock::monotonic_ns()) / 1e9 - begin > 150.0;
                },
                20000);
            stop();
        });
        const int total = caster.connections();
        int first_minute = 0;
        for (int i = 0; i < total; ++i) {
            if (caster.accepted_at(i) - caster.accepted_at(0) < 60.0) ++first_minute;
        }
        EXPECT_LE(first_minute, 10) << c.legend;
        EXPECT_GE(first_minute, 4) << c.legend << ": it keeps trying";
        size_t lines = 0;
        for (size_t at = console.find(c.repeated); at != std::string::npos;
             at = console.find(c.repeated, at + 1)) {
            ++lines;
        }
        EXPECT_GE(lines, 1u) << c.legend << ": the first failure is reported";
        EXPECT_LT(lines, static_cast<size_t>(total)) << c.legend << "\n" << console;
        EXPECT_NE(console.find("attempts since the last report"), std::string::npos)
            << c.legend << "\n"
            << console;
    }
}

// A caster that recovers is streaming again after the wait in progress, and each wait is its
// step (2 s doubling) within a quarter.
TEST_F(CasterWorker, RecoveredCasterStreamsAfterOneBackOffStep) {
    testsupport::FastClock fast(20);  // 30 s of waits in 1.5 s
    const casterpeers::Script drop{read_request(), send("ICY 200 OK\r\n")};
    ScriptedCaster caster({drop,
                           drop,
                           drop,
                           drop,
                           {read_request(), send("ICY 200 OK\r\n\r\n"), send("\xd3SSR"), hold()}});
    start(server_record("127.0.0.1", caster.port(), "u", "p", "M"), 1);
    EXPECT_TRUE(wait_loaded("\xd3SSR"));
    ASSERT_EQ(caster.connections(), 5);
    // The four waits should be 2, 4, 8 and 16 s. For the last wait, the gap must lie between 12 s
    // and 1.25 × 16 + 5 = 25 s.
    double step = 2.0;
    for (int i = 1; i < 5; ++i, step *= 2) {
        const double gap = caster.accepted_at(i) - caster.accepted_at(i - 1);
        EXPECT_GE(gap, 0.75 * step) << "wait " << i;
        EXPECT_LE(gap, 1.25 * step + 5.0) << "wait " << i << " (5 s of the worker's clock for "
                                          << "the login on a busy machine)";
    }
    stop();
}

TEST_F(CasterWorker, RefusedLoginsAreRetriedUntilStop) {
    testsupport::FastClock fast(100);
    ScriptedCaster caster({answer("HTTP/1.1 401 Unauthorized\r\n\r\n")});
    start(server_record("127.0.0.1", caster.port(), "u", "p", "M"), 1);
    // Every login is refused, so the worker keeps reconnecting: at least six connections arrive,
    // and the status is Connecting throughout.
    EXPECT_TRUE(testsupport::wait_until([&] { return caster.connections() >= 6; }, 20000));
    EXPECT_EQ(get_status(kCaster), kStatusConnecting);
    stop();
}

}  // namespace
