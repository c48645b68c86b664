// The service with the L-band module: the start-up probe during InitQEVPPPService, and the
// satellite worker streaming corrections into the engine and recovering from read errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/test_engine/test_engine.h"
#include "fifo/ppp_fifo.h"
#include "lband/ppp_lband.h"
#include "record/ppp_record.h"
#include "service/qev_ppp_service.h"
#include "service/service_state.h"
#include "tests/lband/sim_bus.h"

namespace {

using lbandsim::Bytes;
using lbandsim::D9s;
using lbandsim::Kws;
using ppp::service::get_status;
using ppp::service::kB2b;
using ppp::service::kSatellite;

std::mutex g_events_lock;
// The service calls record_event from its own threads, so every access goes through g_events_lock.
std::vector<int> g_events;  // guarded by g_events_lock: written by worker threads

// The tests expect code 13 after a successful module probe, 14 after a failed one, and one 15 for
// each PMP configuration of the module.
void record_event(int code) {
    std::lock_guard<std::mutex> hold(g_events_lock);
    g_events.push_back(code);
}

// A copy is returned under the lock, so callers can iterate it while workers keep appending.
std::vector<int> events() {
    std::lock_guard<std::mutex> hold(g_events_lock);
    return g_events;
}

size_t count_events(int code) {
    size_t n = 0;
    for (int e : events()) n += e == code ? 1 : 0;
    return n;
}

// The UBX recording is split into frames once and shared by all tests.
const std::vector<Bytes> &recording() {
    static const std::vector<Bytes> frames =
        lbandsim::load_ubx_frames(testsupport::data_dir() + "/lband/pyspartn_d9s_rxmpmp_data.ubx");
    return frames;
}

// Declared right after a simulated module, stops the service before the module goes, also when
// an assertion ends the test early.
struct StopBeforeTheModuleGoes {
    // Tests also call StopQEVPPPService themselves and TearDown calls it again, so a repeated stop
    // has to be harmless.
    ~StopBeforeTheModuleGoes() { StopQEVPPPService(); }
};

// A service configured for the L-band module; the module's paths are short ones in the
// private /tmp, as the host record holds 16 bytes for the device path.
class ServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // TearDown makes the same check, so a skipped test neither stops a service nor compares
        // descriptors.
        if (!testsupport::private_namespace()) GTEST_SKIP() << "needs a private /tmp";
        test_engine::reset();
        {
            std::lock_guard<std::mutex> hold(g_events_lock);
            g_events.clear();
        }
        // The descriptor snapshot leaves out input pipes, so it can be compared after Stop.
        fds_ = testsupport::open_fds_but_input_pipes();
    }
    void TearDown() override {
        if (!testsupport::private_namespace()) return;
        StopQEVPPPService();
        EXPECT_EQ('0', bench_.power_state()) << "the module is switched off after Stop";
        EXPECT_EQ(fds_, testsupport::open_fds_but_input_pipes());
    }

    // cfg holds pointers into the fixture's members; the tests run the satellite worker with
    // ssr_source 2 and the B2b worker with 1 and b2b_mode 1.
    int init(int ssr_source, int b2b_mode = 0) {
        uart_ = PPPUartAttri_t{};
        uart_.baud = 115200;
        // snprintf truncates each string to its fixed field and always terminates it.
        snprintf(uart_.dev_name, sizeof uart_.dev_name, "/dev/ttyS1");
        caster_ = PPPServerAttri_t{};
        snprintf(caster_.IP, sizeof caster_.IP, "127.0.0.1");
        snprintf(caster_.user_name, sizeof caster_.user_name, "user");
        snprintf(caster_.pass_word, sizeof caster_.pass_word, "secret");
        snprintf(caster_.src_point, sizeof caster_.src_point, "SSR");
        caster_.port = 2101;
        levels_ = PPPPrintLevel_t{0, 5, 5, 5, 5};
        record_ = UserRecordParams_t{};
        // Recording goes to the test's temporary directory, so nothing is left behind.
        snprintf(record_.diskPath, sizeof record_.diskPath, "%s", dir_.path().c_str());
        snprintf(record_.recordPath, sizeof record_.recordPath, "%s", dir_.path().c_str());
        reg_ = PPPRegisterAttri_t{};
        reg_.gns_type = 1;
        snprintf(reg_.text_a, sizeof reg_.text_a, "lband-test");
        snprintf(reg_.text_b, sizeof reg_.text_b, "engine");
        sat_ = QEVPPPSDKSatelliteAttriDef_t{};
        snprintf(sat_.i2c_path, sizeof sat_.i2c_path, "%s", bench_.dev().c_str());
        snprintf(sat_.power_path, sizeof sat_.power_path, "%s", bench_.power().c_str());

        PPPServiceCfg_t cfg{};
        cfg.entry[PPP_CFG_UART].ptr = &uart_;
        cfg.entry[PPP_CFG_SSR_SERVER].ptr = &caster_;
        cfg.entry[PPP_CFG_PRINT_LEVEL].ptr = &levels_;
        cfg.entry[PPP_CFG_RECORD_PARAMS].ptr = &record_;
        cfg.entry[PPP_CFG_REGISTER].ptr = &reg_;
        cfg.entry[PPP_CFG_MAP_PATH].ptr = "map";
        cfg.entry[PPP_CFG_ANTENNA].ptr = "NONE";
        cfg.entry[PPP_CFG_TIME_ZONE].ptr = "20240101_120000";
        cfg.entry[PPP_CFG_SATELLITE].ptr = &sat_;
        cfg.entry[PPP_CFG_SSR_SOURCE].value = ssr_source;
        cfg.entry[PPP_CFG_B2B_MODE].value = b2b_mode;
        PPPServiceCallbacks_t cb{record_event};
        return InitQEVPPPService(&cfg, &cb);
    }

    // The test expects the control call to return -1 while it still fills `out` with the module
    // record that the start-up probe found.
    QEVPPPSDKSatelliteAttriDef_t module_record() {
        QEVPPPSDKSatelliteAttriDef_t out{};
        int size = static_cast<int>(sizeof out);
        EXPECT_EQ(-1, CtrlQEVPPPService(53, &out, &size));
        return out;
    }

    testsupport::FastClock fast_{100};
    testsupport::TempDir dir_;
    // A short prefix keeps the device path within the 16 bytes of the host record.
    lbandsim::Bench bench_{"/tmp/lb"};
    std::set<int> fds_;
    PPPUartAttri_t uart_{};
    PPPServerAttri_t caster_{};
    PPPPrintLevel_t levels_{};
    UserRecordParams_t record_{};
    PPPRegisterAttri_t reg_{};
    QEVPPPSDKSatelliteAttriDef_t sat_{};
};

TEST_F(ServiceTest, InitProbesTheModuleOnceAndReportsIt) {
    D9s d9s;
    // A D9S answers at 0x43, while the KWS answers at 0x45.
    bench_.bus().attach(0x43, &d9s);
    ASSERT_EQ(0, init(1));
    EXPECT_EQ(std::vector<int>{13}, events());
    const QEVPPPSDKSatelliteAttriDef_t rec = module_record();
    EXPECT_STREQ("D9S", rec.model);
    EXPECT_STREQ("1.04", rec.sw_version);
    EXPECT_STREQ("00190000", rec.hw_version);
    EXPECT_STREQ(bench_.dev().c_str(), rec.i2c_path);
    EXPECT_EQ('0', bench_.power_state());
    // The start-up probe performs a single valset and no PMP configuration, and it switches the
    // rail off again.
    EXPECT_EQ(1, d9s.valsets()) << "only the output-off exchange";
    EXPECT_EQ(0, d9s.pmp_configurations());
}

TEST_F(ServiceTest, InitWithoutModuleReportsFailureAndStillSucceeds) {
    ASSERT_EQ(0, init(2));
    EXPECT_EQ(std::vector<int>{14}, events());
    EXPECT_STREQ("", module_record().model);
}

TEST_F(ServiceTest, SatelliteWorkerStreamsCorrectionsIntoTheEngine) {
    D9s d9s(recording());
    StopBeforeTheModuleGoes stop;
    bench_.bus().attach(0x43, &d9s);
    ASSERT_EQ(0, init(2));
    ASSERT_EQ(0, StartQEVPPPService());
    // The test waits up to 30 s for six times 504 bytes to reach engine input 0.
    ASSERT_TRUE(test_engine::wait_loaded(0, 6 * 504, 30000));
    EXPECT_EQ(2, get_status(kSatellite));
    EXPECT_EQ((std::vector<int>{13, 15}), events());
    EXPECT_STREQ("D9S", module_record().model);
    EXPECT_EQ(1, d9s.pmp_configurations());

    // The worker owns the module: a firmware update meanwhile is refused and changes nothing.
    SatelliteModule_t other = bench_.module();
    // The worker keeps the rail on and the stream continues after the refused update.
    EXPECT_EQ(-4, SatelliteUpdate(&other, "/dev/null"));
    EXPECT_EQ('1', bench_.power_state());
    const size_t before = test_engine::loaded(0).size();
    EXPECT_TRUE(test_engine::wait_loaded(0, before + 504, 30000));
    StopQEVPPPService();
    const Bytes sent = d9s.user_data_sent();
    const Bytes got = test_engine::loaded(0);
    // The engine may lag behind the module at Stop, so what arrived must be a prefix of what was
    // sent.
    ASSERT_LE(got.size(), sent.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin())) << "byte for byte";
}

TEST_F(ServiceTest, KwsModuleStreamsIntoTheEngine) {
    Kws kws;
    StopBeforeTheModuleGoes stop;
    bench_.bus().attach(0x45, &kws);
    // The KWS is fed the user data of the fourth recorded frame, which must reach the engine
    // unchanged.
    const Bytes fed = lbandsim::pmp_user_data(recording()[3]);
    kws.feed(fed);
    ASSERT_EQ(0, init(2));
    ASSERT_EQ(0, StartQEVPPPService());
    ASSERT_TRUE(test_engine::wait_loaded(0, fed.size(), 30000));
    EXPECT_EQ(fed, test_engine::loaded(0));
    EXPECT_STREQ("KWS01", module_record().model);
}

TEST_F(ServiceTest, ThreeReadErrorsInARowReinitialiseTheModule) {
    // Legend: corrupt frames in a row; PMP configurations and "initialised" events after.
    struct Case {
        const char *legend;
        int corrupt;
        int configurations;
    };
    const Case cases[] = {
        {"two errors, then a good read: the module stays open", 2, 1},
        {"three errors: closed and initialised again", 3, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        D9s d9s(recording());
        // It is declared inside the loop, so each case's service stops before that case's module
        // is destroyed.
        StopBeforeTheModuleGoes stop;
        bench_.bus().attach(0x43, &d9s);
        {
            // Events are cleared for each case, so count_events(15) counts only this case's
            // configurations.
            std::lock_guard<std::mutex> hold(g_events_lock);
            g_events.clear();
        }
        test_engine::reset();
        ASSERT_EQ(0, init(2));
        ASSERT_EQ(0, StartQEVPPPService());
        ASSERT_TRUE(test_engine::wait_loaded(0, 504, 30000));
        d9s.corrupt_next_frames(c.corrupt);
        const size_t before = test_engine::loaded(0).size();
        // Three more frames after the corrupt ones show the stream has recovered.
        ASSERT_TRUE(test_engine::wait_loaded(0, before + 3 * 504, 30000));
        EXPECT_EQ(c.configurations, d9s.pmp_configurations());
        EXPECT_EQ(static_cast<size_t>(c.configurations), count_events(15));
        EXPECT_EQ(2, get_status(kSatellite));
        StopQEVPPPService();
        if (c.configurations == 1) {  // (a re-initialisation drains what waits in the module)
            const Bytes sent = d9s.user_data_sent();
            const Bytes got = test_engine::loaded(0);
            EXPECT_TRUE(got.size() <= sent.size() &&
                        std::equal(got.begin(), got.end(), sent.begin()))
                << "only the corrupt frames are missing";
        }
    }
}

TEST_F(ServiceTest, VanishedModuleIsInitialisedAgainWhenBack) {
    D9s d9s(recording());
    StopBeforeTheModuleGoes stop;
    bench_.bus().attach(0x43, &d9s);
    ASSERT_EQ(0, init(2));
    ASSERT_EQ(0, StartQEVPPPService());
    ASSERT_TRUE(test_engine::wait_loaded(0, 504, 30000));
    // The same module is attached again below, so the second configuration is counted on the same
    // object.
    bench_.bus().detach(0x43);  // the module vanishes mid-stream
    ASSERT_TRUE(testsupport::wait_until([] { return get_status(kSatellite) != 2; }, 30000));
    const size_t before = test_engine::loaded(0).size();
    bench_.bus().attach(0x43, &d9s);
    // The second 15 marks the re-initialisation after the module returns.
    ASSERT_TRUE(testsupport::wait_until([] { return count_events(15) == 2; }, 30000));
    ASSERT_TRUE(test_engine::wait_loaded(0, before + 2 * 504, 30000));
    EXPECT_EQ(2, get_status(kSatellite));
    EXPECT_EQ(2, d9s.pmp_configurations()) << "configured again after re-initialisation";
}

TEST_F(ServiceTest, OnlyThreeFailedBringUpsInARowReportTheModuleFailed) {
    // Two failed bring-ups, a good one, then after read errors one more failed bring-up: three
    // failures, never three in a row.
    D9s d9s(recording());
    StopBeforeTheModuleGoes stop;
    bench_.bus().attach(0x43, &d9s);
    ASSERT_EQ(0, init(2));
    constexpr int kPollsPerFailedBringUp = 10;  // 5 at the scan, 5 at the fall-back address
    // 20 refused polls make the first two bring-ups fail; the third succeeds, and all refusals
    // must be used up by the first data.
    d9s.refuse_versions(2 * kPollsPerFailedBringUp);
    ASSERT_EQ(0, StartQEVPPPService());
    ASSERT_TRUE(test_engine::wait_loaded(0, 504, 30000));
    EXPECT_EQ(0, d9s.refusals_left());
    // Three corrupt frames force a re-initialisation, whose first bring-up consumes these 10
    // refusals before the next one succeeds.
    d9s.refuse_versions(kPollsPerFailedBringUp);
    d9s.corrupt_next_frames(3);
    ASSERT_TRUE(testsupport::wait_until([] { return count_events(15) == 2; }, 60000));
    EXPECT_EQ(0, d9s.refusals_left());
    // No 14 appears, because the three failures never come three in a row.
    EXPECT_EQ((std::vector<int>{13, 15, 15}), events());
}

TEST_F(ServiceTest, WithoutModuleTheWorkerReportsEveryThirdFailure) {
    ASSERT_EQ(0, init(2));
    ASSERT_EQ(0, StartQEVPPPService());
    // The test waits up to 60 s for three failure reports, without any configuration and without
    // data reaching the engine.
    ASSERT_TRUE(testsupport::wait_until([] { return count_events(14) >= 3; }, 60000));
    EXPECT_EQ(0u, count_events(15));
    EXPECT_NE(2, get_status(kSatellite));
    EXPECT_EQ(0u, test_engine::loaded(0).size());
}

// Writes `bytes` into the B2b pipe as a host would, once the worker has the pipe open.
void write_b2b(const Bytes &bytes) {
    int w = -1;
    // A non-blocking open of a FIFO for writing fails until a reader has it open, so this waits
    // for the worker.
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return (w = open(PPP_FIFO_B2B_IN, O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
        30000));
    fcntl(w, F_SETFL, 0);  // blocking writes from here on
    // Partial writes are continued from where they stopped; closing afterwards shows the worker an
    // end of input.
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(w, bytes.data() + done, bytes.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<size_t>(n);
    }
    close(w);
}

TEST_F(ServiceTest, B2bWorkerCarriesThePipeIntoTheEngineByteForByte) {
    const Bytes rec = testsupport::read_file(testsupport::data_dir() +
                                             "/b2b/qzsl6tool_20230819-081730hasbds.sbf");
    ASSERT_GT(rec.size(), 10000u);
    ASSERT_EQ(0, init(1, 1));
    ASSERT_EQ(0, StartQEVPPPService());
    ASSERT_TRUE(testsupport::wait_until([] { return get_status(kB2b) == 2; }, 30000));
    // In B2b mode neither the satellite worker nor the caster worker is started, so both report
    // -1.
    EXPECT_EQ(-1, get_status(kSatellite)) << "the B2b worker is the only SSR worker";
    EXPECT_EQ(-1, get_status(ppp::service::kCaster));

    // Two writers one after the other.
    const size_t half = rec.size() / 2;
    // The second writer opens only after the first has closed, so the worker must carry on past
    // the end of input.
    write_b2b(Bytes(rec.begin(), rec.begin() + static_cast<long>(half)));
    write_b2b(Bytes(rec.begin() + static_cast<long>(half), rec.end()));
    ASSERT_TRUE(test_engine::wait_loaded(0, rec.size(), 30000));
    EXPECT_EQ(rec, test_engine::loaded(0));
    EXPECT_TRUE(test_engine::loaded(1).empty()) << "nothing reached the observation type";

    // With no writer the worker keeps reading; a pipe removed from under it is replaced.
    EXPECT_EQ(2, get_status(kB2b));
    // write_b2b then waits until the worker has created and opened a new pipe.
    ASSERT_EQ(0, unlink(PPP_FIFO_B2B_IN));
    write_b2b(rec);
    ASSERT_TRUE(test_engine::wait_loaded(0, 2 * rec.size(), 30000));
    const Bytes all = test_engine::loaded(0);
    // The second copy must follow the first in the engine input, with nothing lost at the change
    // of pipe.
    EXPECT_TRUE(std::equal(rec.begin(), rec.end(), all.begin() + static_cast<long>(rec.size())));
    EXPECT_EQ(2, get_status(kB2b));
}

}  // namespace
