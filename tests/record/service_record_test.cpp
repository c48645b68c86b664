// The service initialisation sets up a debug recording named after the host's time-zone text.
#include <cstring>
#include <string>

#include "engine/test_engine/test_engine.h"
#include "record/ppp_record.h"
#include "service/qev_ppp_service.h"
#include "tests/record/record_fixture.h"
#include "tests/support/test_support.h"

namespace recordtest {
namespace {

// A complete host configuration with the given record paths and time-zone text.
struct HostConfig {
    PPPUartAttri_t uart{};
    PPPServerAttri_t ssr{};
    PPPRegisterAttri_t reg{};
    UserRecordParams_t record{};
    QEVPPPSDKSatelliteAttriDef_t sat{};
    PPPPrintLevel_t levels{1, 7, 5, 7, 5};
    char zone[16]{};
    char map[8] = "map";
    char antenna[8] = "ant";
    PPPServiceCfg_t cfg{};

    HostConfig(const std::string &disk, const std::string &rec, const char *time_zone) {
        uart.baud = 115200;
        strcpy(uart.dev_name, "/dev/ttyS1");
        strcpy(ssr.IP, "127.0.0.1");
        strcpy(ssr.user_name, "user");
        strcpy(ssr.pass_word, "secret");
        strcpy(ssr.src_point, "MOUNT");
        ssr.port = 2101;
        reg.gns_type = 1;
        strcpy(reg.text_a, "a");
        strcpy(reg.text_b, "b");
        strncpy(record.diskPath, disk.c_str(), sizeof record.diskPath - 1);
        strncpy(record.recordPath, rec.c_str(), sizeof record.recordPath - 1);
        strcpy(sat.i2c_path, "/dev/i2c-9");
        strcpy(sat.power_path, "/sys/none");
        strncpy(zone, time_zone, sizeof zone - 1);
        cfg.entry[PPP_CFG_UART].ptr = &uart;
        cfg.entry[PPP_CFG_SSR_SERVER].ptr = &ssr;
        cfg.entry[PPP_CFG_PRINT_LEVEL].ptr = &levels;
        cfg.entry[PPP_CFG_RECORD_PARAMS].ptr = &record;
        cfg.entry[PPP_CFG_REGISTER].ptr = &reg;
        cfg.entry[PPP_CFG_MAP_PATH].ptr = map;
        cfg.entry[PPP_CFG_ANTENNA].ptr = antenna;
        cfg.entry[PPP_CFG_TIME_ZONE].ptr = zone;
        cfg.entry[PPP_CFG_SATELLITE].ptr = &sat;
        cfg.entry[PPP_CFG_SSR_SOURCE].value = 1;
    }
};

// Storage of 598 MiB holding two earlier recordings of 5 MiB: the default budget of 590 MiB
// fits once the older recording and its logs are gone.
TEST_F(RecordTree, ServiceInitialisationFreesSpaceAndStartsTheRecording) {
    if (!use_small_fs("598m")) SKIP_WITHOUT_SMALL_FS(*small_fs_);
    testsupport::FastClock fast(100);
    make_dir(rec_);
    make_dir(result_dir());
    make_dir(debug_dir());
    for (const char *zone : {"20240101_080000", "20240101_090000"}) {
        make_dir(record_dir(zone));
        make_file(record_dir(zone) + "/GNSS_MST_" + zone + ".raw", 5 * kMiB);
        make_file(debug_dir() + "PPP_" + zone + "-0.log", 4096);
    }
    struct Case {
        const char *legend;
        const char *zone;
        std::set<std::string> recordings;  // afterwards
        int write_rc;                      // of a first block
    };
    const Case cases[] = {
        {"a new time zone: oldest deleted, new directory",
         kZone,
         {"PPP_20240101_090000", "PPP_20240102_030405"},
         3},
        {"a time zone with a slash: refused, recording off",
         "20240102/040000",
         {"PPP_20240101_090000", "PPP_20240102_030405"},
         -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        test_engine::reset();
        HostConfig host(root_, rec_, c.zone);
        EXPECT_EQ(InitQEVPPPService(&host.cfg, nullptr), 0) << "the recording's result is ignored";
        EXPECT_EQ(names_in(result_dir()), c.recordings);
        EXPECT_EQ(names_in(debug_dir()), std::set<std::string>{"PPP_20240101_090000-0.log"});
        EXPECT_EQ(WriteRecordDataFile(RECORD_GNSS_MST, "obs", 3), c.write_rc);
    }
    test_engine::reset();
}

}  // namespace
}  // namespace recordtest
