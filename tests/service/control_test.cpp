/*
 * Tests for the control entry points of the service, run against the test engine through the
 * service fixture. Start creates one thread per worker that the configured source needs, and Stop
 * joins them all; repeated Init/Start/Stop rounds must leave the thread and descriptor counts
 * where they began. Command 52 turns the GNSS and caster status words into one state code, using
 * the engine's own state when both are 2. Other commands either store a setting or are forwarded
 * to the engine. The tests also cover the time-zone text, the satellite record copy, throttled
 * logging and null arguments.
 */
#include <algorithm>

#include "tests/service/service_fixture.h"

namespace servicetest {
namespace {

using ppp::service::ctrl;
using ppp::service::kB2b;
using ppp::service::kCaster;
using ppp::service::kGnss;
using ppp::service::kSatellite;

// Asks command 52 for the state code through a 4-byte buffer. Returns -100 when the call itself
// fails, so a failed query never looks like a code the tests expect, which range from -1 to 3017.
int state_code() {
    int code = -99, size = 4;
    return CtrlQEVPPPService(52, &code, &size) == 0 ? code : -100;
}

// Returns one flag per worker slot, in index order, set where the control block holds a non-zero
// thread handle. The expected vectors are written as caster, satellite, B2b, GNSS.
std::vector<bool> running_workers() {
    std::vector<bool> v;
    for (int w = 0; w < ppp::service::kWorkerCount; ++w) v.push_back(ctrl().handle[w] != 0);
    return v;
}

TEST_F(ServiceTest, StartCreatesTheWorkersTheSourceAsksFor) {
    struct Case {
        const char *legend;
        int ssr_source, b2b_mode;
        std::vector<bool> workers;  // caster, satellite, B2b, GNSS
    };
    // SSR source 1 is the caster, 2 the satellite module and 3 the engine's own source. B2b mode 1
    // puts the B2b worker in place of the caster or module worker, while mode 2 leaves that worker
    // alone. The GNSS worker runs in every case.
    const Case cases[] = {
        {"caster", 1, 0, {true, false, false, true}},
        {"caster with B2b alongside", 1, 2, {true, false, false, true}},
        {"B2b pipe wins over the caster", 1, 1, {false, false, true, true}},
        {"satellite module", 2, 0, {false, true, false, true}},
        {"B2b pipe wins over the module", 2, 1, {false, false, true, true}},
        {"engine's own source", 3, 0, {false, false, false, true}},
    };
    for (const Case &c : cases) {
        // Runs the fixture's SetUp again so each case starts from the default configuration before
        // two of its entries are changed.
        SetUp();
        cfg.entry[PPP_CFG_SSR_SOURCE].value = c.ssr_source;
        cfg.entry[PPP_CFG_B2B_MODE].value = c.b2b_mode;
        ASSERT_EQ(init(), 0);
        ASSERT_EQ(StartQEVPPPService(), 0) << c.legend;
        EXPECT_EQ(running_workers(), c.workers) << c.legend;
        EXPECT_TRUE(test_engine::running());
        EXPECT_EQ(StopQEVPPPService(), 0);
        EXPECT_EQ(running_workers(), std::vector<bool>(4, false));
        EXPECT_FALSE(test_engine::running());
    }
}

TEST_F(ServiceTest, StopJoinsEverythingAndStartWorksAgain) {
    // The service's input pipes stay open across Stop, so they are left out of this count.
    const auto fds_before = testsupport::open_fds_but_input_pipes();
    ASSERT_EQ(init(), 0);
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(StartQEVPPPService(), 0);
        // State code 1 means the GNSS status word reached 2 (see the table below). Stop then drops
        // it to -1 and sets every worker status to -1.
        EXPECT_TRUE(testsupport::wait_until([] { return state_code() == 1; }, 5000));
        EXPECT_EQ(StopQEVPPPService(), 0);
        EXPECT_EQ(state_code(), -1);
        for (int w = 0; w < ppp::service::kWorkerCount; ++w)
            EXPECT_EQ(ppp::service::get_status(static_cast<ppp::service::Worker>(w)), -1);
    }
    EXPECT_EQ(test_engine::count(test_engine::kStart), 3u);
    EXPECT_EQ(test_engine::count(test_engine::kStop), 3u);
    EXPECT_EQ(testsupport::open_fds_but_input_pipes(), fds_before);
}

TEST_F(ServiceTest, InitOfARunningServiceStopsItFirst) {
    const size_t threads_before = testsupport::thread_count();
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(StartQEVPPPService(), 0);
    ASSERT_TRUE(testsupport::wait_until([] { return state_code() == 1; }, 5000));
    // A second Init without Stop must join the first workers and stop the engine. Otherwise the
    // thread count would stay above its starting value.
    ASSERT_EQ(init(), 0);  // the host skipped Stop
    EXPECT_EQ(testsupport::thread_count(), threads_before) << "the first workers still run";
    EXPECT_FALSE(test_engine::running());
    EXPECT_EQ(state_code(), 0) << "initialised and stopped";
    ASSERT_EQ(StartQEVPPPService(), 0);
    EXPECT_TRUE(testsupport::wait_until([] { return state_code() == 1; }, 5000));
    EXPECT_EQ(StopQEVPPPService(), 0);
    EXPECT_EQ(testsupport::thread_count(), threads_before);
}

// A repeated Start reuses the running GNSS thread, since its handle is unchanged. It still calls
// the engine's start a second time.
TEST_F(ServiceTest, SecondStartCreatesNoWorkerButStartsTheEngineAgain) {
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(StartQEVPPPService(), 0);
    const pthread_t gnss = ctrl().handle[kGnss];
    ASSERT_EQ(StartQEVPPPService(), 0);
    EXPECT_TRUE(pthread_equal(gnss, ctrl().handle[kGnss]));
    EXPECT_EQ(test_engine::count(test_engine::kStart), 2u);
}

TEST_F(ServiceTest, EngineStartFailureStopsTheEngine) {
    ASSERT_EQ(init(), 0);
    // An engine start result of -3 makes Start return -2, print the failure line spelled as the
    // service prints it, and stop the engine once.
    test_engine::set_start_result(-3);
    std::string console = testsupport::capture_stdout([] { EXPECT_EQ(StartQEVPPPService(), -2); });
    EXPECT_NE(console.find("Start PPP slove service failed!"), std::string::npos);
    EXPECT_EQ(test_engine::count(test_engine::kStop), 1u);
}

TEST_F(ServiceTest, StateCodeFollowsTheWorkerStatusWords) {
    ASSERT_EQ(init(), 0);
    test_engine::set_state(17);
    struct Case {
        int32_t gnss, caster;
        int code;
    };
    // Reading the table: a GNSS status of -1 or 7 gives -1, and 0 or 1 gives 0. A GNSS status of 2
    // gives 1 for any caster status from -3 to 1. GNSS 2 with caster 2 gives 3000 plus the engine
    // state: 3000 + 17 = 3017. A caster status of 3, or a GNSS status of 3, gives 4.
    const Case cases[] = {
        {-1, 2, -1}, {0, 2, 0}, {1, -1, 0},   {2, -3, 1}, {2, -2, 1}, {2, -1, 1},
        {2, 0, 1},   {2, 1, 1}, {2, 2, 3017}, {2, 3, 4},  {3, 0, 4},  {7, 2, -1},
    };
    for (const Case &c : cases) {
        ppp::service::set_status(kGnss, c.gnss);
        ppp::service::set_status(kCaster, c.caster);
        EXPECT_EQ(state_code(), c.code) << c.gnss << "/" << c.caster;
    }
    ppp::service::set_status(kGnss, 2);
    ppp::service::set_status(kCaster, 2);
    // When the engine answers command 52 with a non-zero result, the call returns -1 and leaves
    // the caller's value as it was.
    test_engine::set_ctrl_result(52, 1);
    int code = 55, size = 4;
    EXPECT_EQ(CtrlQEVPPPService(52, &code, &size), -1);
    EXPECT_EQ(code, 55);  // nothing stored when the engine cannot answer
}

TEST_F(ServiceTest, HostCommandsAreForwardedAndSettingsTaken) {
    ASSERT_EQ(init(), 0);
    int32_t value = 2;
    int size = 4;
    // Commands 4 and 8 with a 4-byte size store the SSR source and the B2b mode in the service
    // state. Any other size is forwarded to the engine without changing the setting.
    EXPECT_EQ(CtrlQEVPPPService(4, &value, &size), 0);
    EXPECT_EQ(ppp::service::state().ssr_source.load(), 2);
    value = 1;
    EXPECT_EQ(CtrlQEVPPPService(8, &value, &size), 0);
    EXPECT_EQ(ppp::service::state().b2b_mode.load(), 1);
    size = 3;  // wrong size: forwarded, setting unchanged
    value = 9;
    EXPECT_EQ(CtrlQEVPPPService(4, &value, &size), 0);
    EXPECT_EQ(ppp::service::state().ssr_source.load(), 2);

    // Command 55 is forwarded to the engine, and an engine result of 2 comes back as -1. Commands
    // outside the known set return -1.
    test_engine::set_ctrl_result(55, 2);
    size = 0;
    EXPECT_EQ(CtrlQEVPPPService(55, nullptr, &size), -1);
    const auto forwarded = test_engine::calls_of(test_engine::kCtrl);
    EXPECT_EQ(forwarded.back().cmd, 55);
    for (int unknown : {0, 11, 50, 56, -1})
        EXPECT_EQ(CtrlQEVPPPService(unknown, &value, &size), -1);
}

TEST_F(ServiceTest, TimeZoneTextFromTheHost) {
    ASSERT_EQ(init(), 0);
    char text[16];
    int size = 17;
    // Command 10 refuses a size of 17. With a size of 16 it keeps only the first 15 characters as
    // the pending time zone, yet it still returns -1.
    EXPECT_EQ(CtrlQEVPPPService(10, const_cast<char *>("20270101_0000001"), &size), -1);
    EXPECT_FALSE(ppp::service::pending_time_zone(text, nullptr));
    size = 16;
    EXPECT_EQ(CtrlQEVPPPService(10, const_cast<char *>("20270101_000000x"), &size), -1);
    ASSERT_TRUE(ppp::service::pending_time_zone(text, nullptr));
    EXPECT_STREQ(text, "20270101_000000");
    EXPECT_EQ(CtrlQEVPPPService(10, nullptr, &size), -1);
}

TEST_F(ServiceTest, SatelliteRecordNeedsRoomForTheWholeRecord) {
    ASSERT_EQ(init(), 0);
    QEVPPPSDKSatelliteAttriDef_t out;
    memset(&out, 0x5A, sizeof out);
    // 207 is one byte short of the 208-byte record, so nothing is copied; the 0x5A fill at the
    // first byte proves it. With 208 the record is copied, but the result is still -1.
    int size = 207;
    std::string console =
        testsupport::capture_stdout([&] { EXPECT_EQ(CtrlQEVPPPService(53, &out, &size), -1); });
    EXPECT_NE(console.find("length is too small, length = [207], "
                           "QEVPPPSDKSatelliteAttriDef_t size = [208]."),
              std::string::npos);
    EXPECT_EQ(reinterpret_cast<unsigned char *>(&out)[0], 0x5A);
    size = 208;
    EXPECT_EQ(CtrlQEVPPPService(53, &out, &size), -1);  // -1 even after the copy
    EXPECT_STREQ(out.i2c_path, "/dev/i2c-none");
}

TEST_F(ServiceTest, FrequentStatusPollsAreLoggedOnceEvery2000Calls) {
    ASSERT_EQ(init(), 0);
    int size = 0;
    const std::string console = testsupport::capture_stdout([&] {
        // 4000 polls with command 54 must print exactly two log lines, one for every 2000 calls.
        for (int i = 0; i < 4000; ++i) CtrlQEVPPPService(54, nullptr, &size);
    });
    size_t lines = 0;
    for (size_t at = 0;
         (at = console.find("Function runs, opt_type: 54.", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(lines, 2u);
}

TEST_F(ServiceTest, NullArgumentsNeverCrash) {
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(CtrlQEVPPPService(52, nullptr, nullptr), -1);
    EXPECT_EQ(CtrlQEVPPPService(53, nullptr, nullptr), -1);
    EXPECT_EQ(CtrlQEVPPPService(10, nullptr, nullptr), -1);
    // With command 4 and null pointers, only the absence of a crash is checked; the result is not.
    CtrlQEVPPPService(4, nullptr, nullptr);
}

}  // namespace
}  // namespace servicetest
