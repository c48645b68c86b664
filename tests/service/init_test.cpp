/*
 * Tests for InitQEVPPPService. A valid configuration becomes the engine's init parameters,
 * followed by two configuration commands in order: 6, the frequency table, then 5, the system
 * enables. Init returns the result of the last of these. Each bad entry is reported before the
 * engine is touched, and the first failing check in a fixed order wins. Optional entries may be
 * absent, the password is masked on the console, and engine failures map to -1 or -2. The file
 * also covers null tables, the version banner, the UART record and the time-zone text.
 */
#include <functional>

#include "tests/service/service_fixture.h"

namespace servicetest {
namespace {

using test_engine::Fn;

// Reads a recorded call's bytes as 32-bit integers in host order. Whole groups of four are kept
// and any remainder is dropped: 32 bytes give 8 values.
std::vector<int32_t> ints_of(const test_engine::Call &c) {
    std::vector<int32_t> v(c.data.size() / 4);
    memcpy(v.data(), c.data.data(), v.size() * 4);
    return v;
}

TEST_F(ServiceTest, ValidConfigurationInitialisesTheEngine) {
    cfg.entry[PPP_CFG_SSR_SOURCE].value = 2;
    cfg.entry[PPP_CFG_B2B_MODE].value = 1;
    cfg.entry[PPP_CFG_PPPD_STATE].value = 1;
    // Command 5 is sent last, so its result of 3 becomes Init's return value.
    test_engine::set_ctrl_result(5, 3);
    EXPECT_EQ(init(), 3);  // the result of the last configuration command

    PPPSolInitParam_t param{};
    PPPRegisterAttri_t seen_reg{};
    int32_t table4[4];
    ASSERT_TRUE(test_engine::last_init(&param, &seen_reg, table4));
    // SSR source 2 maps to engine source 1. Per the table below, 1 and 7 map to 0 and 3 maps to 2.
    EXPECT_EQ(param.source, 1);
    EXPECT_EQ(param.b2b_mode, 1);
    EXPECT_EQ(param.engine_option, 77);
    EXPECT_EQ(param.pppd_state, 1);
    EXPECT_NE(param.print_level, nullptr);
    EXPECT_EQ(param.map_path, cfg.entry[PPP_CFG_MAP_PATH].ptr);
    EXPECT_EQ(param.antenna, cfg.entry[PPP_CFG_ANTENNA].ptr);
    EXPECT_STREQ(seen_reg.text_b, "key");
    EXPECT_EQ(std::vector<int32_t>(table4, table4 + 4), (std::vector<int32_t>{1, 1, 0, 1}));

    const auto ctrl_calls = test_engine::calls_of(test_engine::kCtrl);
    ASSERT_EQ(ctrl_calls.size(), 2u);
    EXPECT_EQ(ctrl_calls[0].cmd, 6);
    EXPECT_EQ(ctrl_calls[0].len, 32);
    // The frequency table holds eight 32-bit values, 32 bytes in all. The system enables are four
    // values, 16 bytes.
    EXPECT_EQ(ints_of(ctrl_calls[0]), (std::vector<int32_t>{1, 16, 30, 35, 62, 67, 150, 173}));
    EXPECT_EQ(ctrl_calls[1].cmd, 5);
    EXPECT_EQ(ctrl_calls[1].len, 16);
    EXPECT_EQ(ints_of(ctrl_calls[1]), (std::vector<int32_t>{1, 1, 1, 1}));

    // Initialised and stopped: state code 0, no worker.
    int code = -9, size = 4;
    EXPECT_EQ(CtrlQEVPPPService(52, &code, &size), 0);
    EXPECT_EQ(code, 0);
}

TEST_F(ServiceTest, EngineSourceCodeAndFrequencyTableFollowTheConfiguration) {
    struct Case {
        int32_t ssr_source, gns_type, source;
        std::vector<int32_t> table;
    };
    // gns_type 2 moves the fourth value to 36. Type 3 gives 61 and 66, and types 4, 8 and 9 give
    // 62 and 66. Type 5 has no table: eight zeros are still sent, a failure line is printed, and
    // Init still returns 0.
    const Case cases[] = {
        {1, 2, 0, {1, 16, 30, 36, 62, 67, 150, 173}},
        {3, 3, 2, {1, 16, 30, 35, 61, 66, 150, 173}},
        {7, 4, 0, {1, 16, 30, 35, 62, 66, 150, 173}},
        {1, 8, 0, {1, 16, 30, 35, 62, 66, 150, 173}},
        {1, 9, 0, {1, 16, 30, 35, 62, 66, 150, 173}},
        {1, 5, 0, {0, 0, 0, 0, 0, 0, 0, 0}},  // no table for this type: zeros, still sent
    };
    for (const Case &c : cases) {
        test_engine::reset();
        cfg.entry[PPP_CFG_SSR_SOURCE].value = c.ssr_source;
        reg.gns_type = c.gns_type;
        std::string console;
        EXPECT_EQ(init_captured(console), 0) << c.gns_type;
        PPPSolInitParam_t param{};
        ASSERT_TRUE(test_engine::last_init(&param, nullptr, nullptr));
        EXPECT_EQ(param.source, c.source);
        EXPECT_EQ(ints_of(test_engine::calls_of(test_engine::kCtrl).at(0)), c.table);
        EXPECT_EQ(console.find("the config gps_frep fail,gns_type is 5") != std::string::npos,
                  c.gns_type == 5);
    }
}

// The spoil function breaks one part of the fixture before Init. The message is a substring the
// console must then contain.
struct Rejection {
    const char *legend;
    std::function<void(ServiceTest &)> spoil;
    const char *message;
};

// Exposes the fixture's protected records to the captureless lambdas built by SPOIL.
class InitRejects : public ServiceTest {
  public:
    void spoil(const Rejection &r) { r.spoil(*this); }
    PPPServiceCfg_t &config() { return cfg; }
    PPPServerAttri_t &ssr_server() { return ssr; }
    PPPServerAttri_t &solve_server() { return solve; }
    PPPUartAttri_t &uart_attr() { return uart; }
    UserRecordParams_t &record_params() { return record; }
    PPPRegisterAttri_t &register_attr() { return reg; }
    char *zone_text() { return zone; }
    QEVPPPSDKSatelliteAttriDef_t &satellite() { return sat; }
};

// The static_cast is valid because these lambdas only run inside an InitRejects test, whose
// fixture object is an InitRejects.
#define SPOIL(body)                              \
    [](ServiceTest &t) {                         \
        auto &f = static_cast<InitRejects &>(t); \
        body;                                    \
    }

TEST_F(InitRejects, EachBadEntryIsReportedAndEndsInitialisation) {
    // The config entries used here are 0 for the UART, 1 for the SSR server, 4 for the record
    // paths, 6 for the map path, 7 for the antenna, 8 for the time zone and 9 for the satellite.
    // The time zone must be exactly 15 characters, so 14 and 16 are both refused. The last two
    // cases pin the check order.
    const Rejection cases[] = {
        {"no uart record", SPOIL(f.config().entry[0].ptr = nullptr), "User input uart attribute"},
        {"baud 0", SPOIL(f.uart_attr().baud = 0), "User input uart attribute"},
        {"empty device", SPOIL(f.uart_attr().dev_name[0] = 0), "User input uart attribute"},
        {"no satellite record", SPOIL(f.config().entry[9].ptr = nullptr),
         "User input satellite attribute"},
        {"empty power path", SPOIL(f.satellite().power_path[0] = 0),
         "User input satellite attribute"},
        {"empty i2c path", SPOIL(f.satellite().i2c_path[0] = 0), "User input satellite attribute"},
        {"no SSR server", SPOIL(f.config().entry[1].ptr = nullptr), "User input SSR server"},
        {"SSR port 0", SPOIL(f.ssr_server().port = 0), "User input SSR server"},
        {"SSR password empty", SPOIL(f.ssr_server().pass_word[0] = 0), "User input SSR server"},
        {"SSR mount empty", SPOIL(f.ssr_server().src_point[0] = 0), "User input SSR server"},
        {"solve server without IP", SPOIL(f.solve_server().IP[0] = 0), "User input solve server"},
        {"no record paths", SPOIL(f.config().entry[4].ptr = nullptr), "User input record path"},
        {"empty disk path", SPOIL(f.record_params().diskPath[0] = 0), "User input record path"},
        {"time zone of 14", SPOIL(strcpy(f.zone_text(), "20261213_01020")),
         "User input time zone error"},
        {"time zone of 16", SPOIL(strcpy(f.zone_text(), "20261213_0102030")),
         "User input time zone error"},
        {"no time zone", SPOIL(f.config().entry[8].ptr = nullptr), "User input time zone error"},
        {"register text at 4 empty", SPOIL(f.register_attr().text_a[0] = 0),
         "User input PPP register"},
        {"register text at 36 empty", SPOIL(f.register_attr().text_b[0] = 0),
         "User input PPP register"},
        {"no antenna", SPOIL(f.config().entry[7].ptr = nullptr), "User input antenna configure"},
        {"no map path", SPOIL(f.config().entry[6].ptr = nullptr), "User input map path configure"},
        {"first failing entry wins: uart before SSR",
         SPOIL(f.uart_attr().baud = 0; f.ssr_server().port = 0), "User input uart attribute"},
        {"antenna is checked before the map path",
         SPOIL(f.config().entry[6].ptr = nullptr; f.config().entry[7].ptr = nullptr),
         "User input antenna configure"},
    };
    for (const Rejection &r : cases) {
        SetUp();
        spoil(r);
        std::string console;
        EXPECT_EQ(init_captured(console), -1) << r.legend;
        EXPECT_NE(console.find(r.message), std::string::npos) << r.legend << "\n" << console;
        // No case may reach the engine's init.
        EXPECT_EQ(test_engine::count(test_engine::kInit), 0u) << r.legend;
    }
}

TEST_F(ServiceTest, OptionalEntriesMayBeAbsent) {
    // Without a solve server or print level, Init still succeeds. The engine gets a null print
    // level, debug mode is 0 and the stored solve server IP is empty.
    cfg.entry[PPP_CFG_SOLVE_SERVER].ptr = nullptr;
    cfg.entry[PPP_CFG_PRINT_LEVEL].ptr = nullptr;
    EXPECT_EQ(init(), 0);
    PPPSolInitParam_t param{};
    ASSERT_TRUE(test_engine::last_init(&param, nullptr, nullptr));
    EXPECT_EQ(param.print_level, nullptr);
    EXPECT_EQ(ppp::service::debug_mode(), 0);
    EXPECT_EQ(ppp::service::state().solve_server.IP[0], '\0');
}

TEST_F(ServiceTest, PasswordNeverReachesTheConsole) {
    std::string console;
    ASSERT_EQ(init_captured(console), 0);
    // The password is always shown as six asterisks, whatever its length.
    EXPECT_NE(console.find("IP = [127.0.0.1], user_name = [rover], pass_word = [******], "
                           "src_point = [SSR01]."),
              std::string::npos)
        << console;
    EXPECT_EQ(console.find("s3cret-Pw"), std::string::npos);
}

TEST_F(ServiceTest, EngineAndRegistrationFailures) {
    struct Case {
        const char *legend;
        std::function<void()> arrange;
        int rc;
        const char *message;
    };
    // An engine init result of -1 passes through, while -5 becomes -2. A refused configuration
    // command, or a print threshold of 9, also gives -2 with its message.
    const Case cases[] = {
        {"engine init -1", [] { test_engine::set_init_result(-1); }, -1, nullptr},
        {"engine init -5", [] { test_engine::set_init_result(-5); }, -2, nullptr},
        {"frequency table refused", [] { test_engine::set_ctrl_result(6, -1); }, -2,
         "Configure satellite system frequency error."},
        {"system enables refused", [] { test_engine::set_ctrl_result(5, -4); }, -2,
         "Configure satellite system en error."},
        {"print threshold 9", [this] { levels.fw_print = 9; }, -2,
         "Initialize pint/log level failed!"},
    };
    for (const Case &c : cases) {
        SetUp();
        c.arrange();
        std::string console;
        EXPECT_EQ(init_captured(console), c.rc) << c.legend;
        if (c.message != nullptr) {
            EXPECT_NE(console.find(c.message), std::string::npos) << c.legend;
        }
    }
}

TEST_F(ServiceTest, NullTablesAreRejected) {
    // A null configuration table is refused, but a null callback table is accepted.
    EXPECT_EQ(InitQEVPPPService(nullptr, &callbacks), -1);
    EXPECT_EQ(InitQEVPPPService(&cfg, nullptr), 0);  // the host callback is optional
}

TEST_F(ServiceTest, VersionBanner) {
    char version[16];
    // "V1.0.0" and its terminator fill bytes 0 to 6, so byte 7 still holding 'x' shows no more
    // than 7 bytes were written.
    memset(version, 'x', sizeof version);
    int rc = -9;
    const std::string console =
        testsupport::capture_stdout([&] { rc = ShowQEVPPPServiceSDKVer(version); });
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(version, "V1.0.0");
    EXPECT_EQ(version[7], 'x');
    EXPECT_EQ(console,
              "=============================\r\nQEV PPP SDK Version: V1.0.0.\r\n"
              "BUILT TIME: Aug 27 2022 12:44:34.\r\n=============================\r\n");
    EXPECT_EQ(test_engine::count(test_engine::kVersion), 1u);
}

TEST_F(ServiceTest, UartAttributesAndTimeZoneText) {
    ASSERT_EQ(init(), 0);
    GNSSPort_t port{};
    port.fd = 42;
    // The UART baud rate and device name are filled in, and the caller's fd is left untouched.
    EXPECT_EQ(GetGNSSUartAttri(&port), 0);
    EXPECT_EQ(port.fd, 42);
    EXPECT_EQ(port.baudrate, 115200);
    EXPECT_STREQ(port.dev_name, "/dev/ttyS1");
    EXPECT_EQ(GetGNSSUartAttri(nullptr), -1);

    char text[16];
    // A length of 14 is ignored and only 15 sets a pending time zone. The null call only has to
    // return without crashing.
    GetRecordTimeZone("20270101_000000", 14);
    EXPECT_FALSE(ppp::service::pending_time_zone(text, nullptr));
    GetRecordTimeZone("20270101_000000", 15);
    ASSERT_TRUE(ppp::service::pending_time_zone(text, nullptr));
    EXPECT_STREQ(text, "20270101_000000");
    GetRecordTimeZone(nullptr, 15);
}

}  // namespace
}  // namespace servicetest
