// A complete, valid host configuration and a reset test engine for the service tests.
#ifndef PPP_TEST_SERVICE_FIXTURE_H
#define PPP_TEST_SERVICE_FIXTURE_H

#include <gtest/gtest.h>
#include <syslog.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/test_engine/test_engine.h"
#include "record/ppp_log.h"
#include "record/ppp_record.h"
#include "service/qev_ppp_service.h"
#include "service/service_state.h"
#include "tests/support/test_support.h"

namespace servicetest {

// Host events raised through the callback, in order.
inline std::mutex g_events_lock;
inline std::vector<int> g_events;  // guarded by g_events_lock
inline void record_event(int code) {
    std::lock_guard<std::mutex> hold(g_events_lock);
    g_events.push_back(code);
}
inline std::vector<int> events() {
    std::lock_guard<std::mutex> hold(g_events_lock);
    return g_events;
}

class ServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test_engine::reset();
        {
            std::lock_guard<std::mutex> hold(g_events_lock);
            g_events.clear();
        }
        // Console echo of every level, so that messages can be checked on standard output.
        RegPrintLogLevel(1, 7, 7, 7, 7, LOG_LOCAL0, nullptr);

        uart.baud = 115200;
        strcpy(uart.dev_name, "/dev/ttyS1");
        strcpy(ssr.IP, "127.0.0.1");
        strcpy(ssr.user_name, "rover");
        strcpy(ssr.pass_word, "s3cret-Pw");
        strcpy(ssr.src_point, "SSR01");
        ssr.port = 2101;
        solve = ssr;
        levels = {1, 7, 7, 7, 7};
        snprintf(record.diskPath, sizeof record.diskPath, "%s", dir.path().c_str());
        snprintf(record.recordPath, sizeof record.recordPath, "%s", dir.path().c_str());
        reg.gns_type = 1;
        strcpy(reg.text_a, "id");
        strcpy(reg.text_b, "key");
        strcpy(zone, "20261213_010203");
        strcpy(sat.i2c_path, "/dev/i2c-none");
        snprintf(sat.power_path, sizeof sat.power_path, "%s/power", dir.path().c_str());

        cfg.entry[PPP_CFG_UART].ptr = &uart;
        cfg.entry[PPP_CFG_SSR_SERVER].ptr = &ssr;
        cfg.entry[PPP_CFG_SOLVE_SERVER].ptr = &solve;
        cfg.entry[PPP_CFG_PRINT_LEVEL].ptr = &levels;
        cfg.entry[PPP_CFG_RECORD_PARAMS].ptr = &record;
        cfg.entry[PPP_CFG_REGISTER].ptr = &reg;
        cfg.entry[PPP_CFG_MAP_PATH].ptr = "map";
        cfg.entry[PPP_CFG_ANTENNA].ptr = "antenna";
        cfg.entry[PPP_CFG_TIME_ZONE].ptr = zone;
        cfg.entry[PPP_CFG_SATELLITE].ptr = &sat;
        cfg.entry[PPP_CFG_SSR_SOURCE].value = 3;
        cfg.entry[PPP_CFG_B2B_MODE].value = 0;
        cfg.entry[PPP_CFG_ENGINE_OPTION].value = 77;
        cfg.entry[PPP_CFG_PPPD_STATE].value = 0;
        callbacks.event_cb = record_event;
    }
    void TearDown() override { StopQEVPPPService(); }

    int init() { return InitQEVPPPService(&cfg, &callbacks); }
    // Init with standard output captured into `console`.
    int init_captured(std::string &console) {
        int rc = 0;
        console = testsupport::capture_stdout([&] { rc = init(); });
        return rc;
    }

    // The long pauses of the workers (module power settling, caster back-off) on a fast clock.
    testsupport::FastClock fast{50};
    testsupport::TempDir dir;
    PPPUartAttri_t uart{};
    PPPServerAttri_t ssr{};
    PPPServerAttri_t solve{};
    PPPPrintLevel_t levels{};
    UserRecordParams_t record{};
    PPPRegisterAttri_t reg{};
    char zone[32]{};
    QEVPPPSDKSatelliteAttriDef_t sat{};
    PPPServiceCfg_t cfg{};
    PPPServiceCallbacks_t callbacks{};
};

}  // namespace servicetest

#endif
