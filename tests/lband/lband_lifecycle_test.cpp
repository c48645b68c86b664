// Module lifecycle: bringing the module up with whatever answers on the bus, taking it down, the
// power switch and the start-up probe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lband/lband_internal.h"
#include "lband/lband_probe.h"
#include "tests/lband/sim_bus.h"
#include "util/clock.h"

namespace {

using lbandsim::Bytes;
using lbandsim::D9s;
using lbandsim::Kws;
using lbandsim::Recorder;

// Counts non-overlapping matches, resuming just past each one: "aaaa" searched for "aa" gives 2.
size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

// Milliseconds of ppp::clock elapsed since an earlier monotonic_ns reading.
int64_t elapsed_ms(int64_t since) {
    return (ppp::clock::monotonic_ns() - since) / 1000000;
}

class LifecycleTest : public ::testing::Test {
  protected:
    // Declared before bench_, so the fast clock is built first and destroyed last.
    testsupport::FastClock fast_{100};
    lbandsim::Bench bench_;
};

TEST_F(LifecycleTest, BringsUpWhicheverModuleAnswers) {
    // Legend: what is on the bus; SatellitInit's result; then the record and the power rail.
    struct Case {
        const char *legend;
        // Fills the case's bus. Devices are pushed into the caller's vector, which owns them and
        // keeps them alive while attached for the whole case.
        std::function<void(lbandsim::Bus &, std::vector<std::unique_ptr<lbandsim::Device>> &)>
            populate;
        int rc;
        unsigned addr;
        const char *model, *sw, *hw;
        char power;
        size_t unknown_lines;  // "The satellite module is unknown" printed
    };
    // Builds a populate function that puts a NEO-D9S at addr. A non-negative ext replaces that
    // extension's text, which is how the model check (extension 3) and the firmware check
    // (extension 1) are made to fail.
    auto d9s_at = [](unsigned addr, int ext = -1, const char *text = "") {
        return [=](lbandsim::Bus &bus, std::vector<std::unique_ptr<lbandsim::Device>> &devs) {
            auto d = std::make_unique<D9s>();
            if (ext >= 0) d->set_extension(ext, text);
            bus.attach(addr, d.get());
            devs.push_back(std::move(d));
        };
    };
    const Case cases[] = {
        {"NEO-D9S at 0x42: found first, no fall-back", d9s_at(0x42), 0, 0x42, "D9S", "1.04",
         "00190000", '1', 0},
        {"NEO-D9S at 0x43 behind an unknown device at 0x20",
         [&](lbandsim::Bus &bus, std::vector<std::unique_ptr<lbandsim::Device>> &devs) {
             devs.push_back(std::make_unique<Recorder>());
             bus.attach(0x20, devs.back().get());
             d9s_at(0x43)(bus, devs);
         },
         0, 0x43, "D9S", "1.04", "00190000", '1', 5},
        {"KWS module at 0x45",
         [](lbandsim::Bus &bus, std::vector<std::unique_ptr<lbandsim::Device>> &devs) {
             devs.push_back(std::make_unique<Kws>());
             bus.attach(0x45, devs.back().get());
         },
         0, 0x45, "KWS01", "SW1.02.003-015", "HW2.01-000-001", '1', 0},
        {"NEO-D9S at 0x43 without D9S in its model text", d9s_at(0x43, 3, "MOD=NEO-M9N"), -6, 0x43,
         "", "", "", '0', 0},
        {"NEO-D9S at 0x43 without the PMP firmware text", d9s_at(0x43, 1, "FWVER=HPG 1.50"), -6,
         0x43, "D9S", "", "", '0', 0},
        {"nothing on the bus",
         [](lbandsim::Bus &, std::vector<std::unique_ptr<lbandsim::Device>> &) {}, -3, 0x43, "", "",
         "", '0', 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        lbandsim::Bench bench;
        std::vector<std::unique_ptr<lbandsim::Device>> devices;
        c.populate(bench.bus(), devices);
        const auto fds = testsupport::open_fds();
        SatelliteModule_t m = bench.module();
        // Set to 1 so the check below shows that SatellitInit clears it.
        m.pmp_output_on = 1;
        int rc = 99;
        const std::string out = testsupport::capture_stdout([&] { rc = SatellitInit(&m); });
        EXPECT_EQ(c.rc, rc);
        EXPECT_EQ(c.addr, m.addr);
        EXPECT_STREQ(c.model, m.model);
        EXPECT_STREQ(c.sw, m.sw_version);
        EXPECT_STREQ(c.hw, m.hw_version);
        EXPECT_EQ(0, m.pmp_output_on);
        EXPECT_EQ(c.power, bench.power_state());
        EXPECT_EQ(c.unknown_lines, count_of(out, "The satellite module is unknown\r"));
        EXPECT_GT(m.fd, 0) << "the descriptor stays open until SatellitClose";
        using Param = std::pair<unsigned long, unsigned long>;
        // Each opening of the bus sets I2C_TIMEOUT to 10 and then I2C_RETRIES to 5. StartupProbe's
        // count of 6 relies on these two parameters per opening.
        EXPECT_EQ((std::vector<Param>{{I2C_TIMEOUT, 10}, {I2C_RETRIES, 5}}), bench.bus().params());
        EXPECT_EQ(0, SatellitClose(&m));
        EXPECT_EQ(-1, m.fd);
        EXPECT_EQ('0', bench.power_state());
        // Close must give back every descriptor the init opened, whatever its result.
        EXPECT_EQ(fds, testsupport::open_fds());
    }
}

// With a bus path that does not exist, SatellitInit still waits at least 5000 ms, returns -4 and
// names the path. It leaves the power on, and only SatellitClose switches it off.
TEST_F(LifecycleTest, MissingBusDeviceAfterTheSettlingPause) {
    SatelliteModule_t m = bench_.module();
    const std::string missing = bench_.dev() + "-missing";
    m.i2c_path = missing.c_str();
    const int64_t start = ppp::clock::monotonic_ns();
    const std::string out = testsupport::capture_stdout([&] { EXPECT_EQ(-4, SatellitInit(&m)); });
    EXPECT_GE(elapsed_ms(start), 5000);
    EXPECT_NE(std::string::npos, out.find("Error on opening the " + missing));
    EXPECT_EQ('1', bench_.power_state()) << "left on until the caller closes";
    EXPECT_EQ(0, SatellitClose(&m));
    EXPECT_EQ('0', bench_.power_state());
}

// A null record, a null power path or a null bus path gives -6 from every call that uses it. With
// only the bus path null, KwsPowerControl is not checked here.
TEST_F(LifecycleTest, RecordAndPathsAreRequired) {
    SatelliteModule_t m = bench_.module();
    EXPECT_EQ(-6, SatellitInit(nullptr));
    EXPECT_EQ(-6, SatellitClose(nullptr));
    EXPECT_EQ(-6, GetSatellitInfo(nullptr));
    EXPECT_EQ(-6, KwsPowerControl(nullptr, 1));
    m.power_path = nullptr;
    EXPECT_EQ(-6, SatellitInit(&m));
    EXPECT_EQ(-6, KwsPowerControl(&m, 1));
    m = bench_.module();
    m.i2c_path = nullptr;
    EXPECT_EQ(-6, SatellitInit(&m));
    EXPECT_EQ(-6, SatellitClose(&m));
    EXPECT_EQ(-6, GetSatellitInfo(&m));
}

// A second init on the same record must close its earlier descriptor: the set of open descriptors
// after the second call equals the set after the first.
TEST_F(LifecycleTest, SecondInitClosesTheOpenDescriptorFirst) {
    Kws kws;
    bench_.bus().attach(0x45, &kws);
    SatelliteModule_t m = bench_.module();
    const auto before = testsupport::open_fds();
    ASSERT_EQ(0, SatellitInit(&m));
    const auto open_once = testsupport::open_fds();
    ASSERT_EQ(0, SatellitInit(&m));
    EXPECT_EQ(open_once, testsupport::open_fds());
    SatellitClose(&m);
    EXPECT_EQ(before, testsupport::open_fds());
}

// Closing a record whose descriptor was never opened still takes at least 2000 ms, switches the
// power to '0' and leaves fd at -1.
TEST_F(LifecycleTest, CloseOfANeverOpenedRecordSwitchesThePowerOff) {
    testsupport::write_file(bench_.power(), "1");
    SatelliteModule_t m = bench_.module();
    const int64_t start = ppp::clock::monotonic_ns();
    EXPECT_EQ(0, SatellitClose(&m));
    EXPECT_GE(elapsed_ms(start), 2000);
    EXPECT_EQ('0', bench_.power_state());
    EXPECT_EQ(-1, m.fd);
}

// Each case starts from the file content "x". Mode 2 writes off, waits at least 1000 ms, then
// writes on. Mode 3 writes nothing and returns 0. A control file that cannot be opened also
// returns 0.
TEST_F(LifecycleTest, PowerSwitchModes) {
    // Legend: mode; file content afterwards (starting from "x"); result; shortest pause.
    struct Case {
        const char *legend;
        int mode;
        char after;
        int rc;
        int64_t min_ms;
    };
    const Case cases[] = {
        {"on", 1, '1', 1, 0},
        {"off", 0, '0', 1, 0},
        {"off, 1 s, on", 2, '1', 1, 1000},
        {"unknown mode writes nothing", 3, 'x', 0, 0},
    };
    SatelliteModule_t m = bench_.module();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        testsupport::write_file(bench_.power(), "x");
        const int64_t start = ppp::clock::monotonic_ns();
        EXPECT_EQ(c.rc, KwsPowerControl(&m, c.mode));
        EXPECT_GE(elapsed_ms(start), c.min_ms);
        EXPECT_EQ(c.after, bench_.power_state());
        // One byte after mode 2's two writes shows that each write replaces the content rather
        // than appending to it.
        EXPECT_EQ(1u, testsupport::read_file(bench_.power()).size());
    }
    const std::string missing = bench_.power() + "-missing";
    m.power_path = missing.c_str();
    EXPECT_EQ(0, KwsPowerControl(&m, 1)) << "a control file that cannot be opened";
}

// A switch that cannot seek (a character device of the board, here a pipe) takes the bytes in
// the order written.
TEST_F(LifecycleTest, PowerSwitchWithoutSeekTakesEveryByte) {
    const std::string pipe = bench_.power() + "-pipe";
    ASSERT_EQ(0, mkfifo(pipe.c_str(), 0600));
    // The reader is opened non-blocking first, so the switch's open of the pipe for writing finds
    // a reader.
    const int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    SatelliteModule_t m = bench_.module();
    m.power_path = pipe.c_str();
    EXPECT_EQ(1, KwsPowerControl(&m, 1));
    EXPECT_EQ(1, KwsPowerControl(&m, 2));
    char got[8] = {};
    // Mode 1 wrote "1" and mode 2 wrote "0" then "1", so the pipe holds "101".
    EXPECT_EQ(3, read(reader, got, sizeof got));
    EXPECT_STREQ("101", got);
    close(reader);

    // With nobody reading, the switch cannot be opened: the call returns instead of waiting for
    // a reader (which would hold up the worker and Stop).
    std::atomic<bool> done{false};
    int rc = 99;
    std::thread caller([&] {
        rc = KwsPowerControl(&m, 0);
        done.store(true);
    });
    // Gives the call up to 10000 to set done; if it never does, the join below would hang without
    // the release reader.
    const bool returned = testsupport::wait_until([&] { return done.load(); }, 10000);
    // Otherwise a reader releases it (and stays until the byte is written).
    const int release = returned ? -1 : open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    caller.join();
    if (release >= 0) close(release);
    EXPECT_TRUE(returned);
    EXPECT_EQ(0, rc);
}

std::mutex g_events_lock;
std::vector<int> g_events;  // guarded by g_events_lock

// Callback handed to the startup probe; appends each event code under the lock.
void record_event(int code) {
    std::lock_guard<std::mutex> hold(g_events_lock);
    g_events.push_back(code);
}

// Swaps the list out under the lock, so each call returns only the codes recorded since the
// previous call.
std::vector<int> take_events() {
    std::lock_guard<std::mutex> hold(g_events_lock);
    std::vector<int> out;
    out.swap(g_events);
    return out;
}

// snprintf cuts each path to its fixed-size field, which is why the probe tests build their bench
// under the short "/tmp/lb".
QEVPPPSDKSatelliteAttriDef_t satellite_record(const lbandsim::Bench &bench) {
    QEVPPPSDKSatelliteAttriDef_t sat;
    memset(&sat, 0, sizeof sat);
    snprintf(sat.i2c_path, sizeof sat.i2c_path, "%s", bench.dev().c_str());
    snprintf(sat.power_path, sizeof sat.power_path, "%s", bench.power().c_str());
    return sat;
}

TEST(StartupProbe, ReportsTheModuleAndSwitchesItOff) {
    if (!testsupport::private_namespace()) GTEST_SKIP() << "needs a private /tmp";
    testsupport::FastClock fast(100);
    lbandsim::Bench bench("/tmp/lb");  // the record's path field holds 16 bytes
    D9s d9s;
    bench.bus().attach(0x43, &d9s);
    QEVPPPSDKSatelliteAttriDef_t sat = satellite_record(bench);
    // Drops codes left by earlier tests, so only the probe's own events are compared.
    take_events();
    const auto fds = testsupport::open_fds();
    ppp::lband::startup_probe(&sat, record_event);
    // A D9S answering at 0x43 gives the single event 13, fills model and versions, and leaves the
    // power off with no descriptor kept.
    EXPECT_EQ(std::vector<int>{13}, take_events());
    EXPECT_STREQ("D9S", sat.model);
    EXPECT_STREQ("1.04", sat.sw_version);
    EXPECT_STREQ("00190000", sat.hw_version);
    EXPECT_EQ('0', bench.power_state());
    EXPECT_EQ(fds, testsupport::open_fds());
}

TEST(StartupProbe, GivesUpAfterThreeFailedAttempts) {
    if (!testsupport::private_namespace()) GTEST_SKIP() << "needs a private /tmp";
    testsupport::FastClock fast(100);
    lbandsim::Bench bench("/tmp/lb");
    QEVPPPSDKSatelliteAttriDef_t sat = satellite_record(bench);
    take_events();
    const auto fds = testsupport::open_fds();
    const int64_t start = ppp::clock::monotonic_ns();
    ppp::lband::startup_probe(&sat, record_event);
    // Each attempt: 5 s settling, the 0x43 attempts, 2 s after switching off, 2 s in the close;
    // 1 s between attempts.
    EXPECT_GE(elapsed_ms(start), 3 * 9000 + 2 * 1000);
    EXPECT_EQ(std::vector<int>{14}, take_events());
    EXPECT_EQ(6u, bench.bus().params().size()) << "three openings of the bus";
    EXPECT_STREQ("", sat.model);
    EXPECT_EQ('0', bench.power_state());
    EXPECT_EQ(fds, testsupport::open_fds());
}

}  // namespace
