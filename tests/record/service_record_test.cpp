// The service initialisation sets up a debug recording named after the host's time-zone text.
#include <cstdio>
#include <string>

#include "engine/test_engine/test_engine.h"
#include "record/ppp_record.h"
#include "service/qev_ppp_service.h"
#include "tests/record/record_fixture.h"
#include "tests/service/service_setup.h"
#include "tests/support/test_support.h"

namespace recordtest {
namespace {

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
        testsupport::HostConfig host;
        host.levels = {1, 7, 5, 7, 5};
        snprintf(host.record.diskPath, sizeof host.record.diskPath, "%s", root_.c_str());
        snprintf(host.record.recordPath, sizeof host.record.recordPath, "%s", rec_.c_str());
        snprintf(host.zone, sizeof host.zone, "%s", c.zone);
        EXPECT_EQ(InitQEVPPPService(&host.cfg, nullptr), 0) << "the recording's result is ignored";
        EXPECT_EQ(names_in(result_dir()), c.recordings);
        EXPECT_EQ(names_in(debug_dir()), std::set<std::string>{"PPP_20240101_090000-0.log"});
        EXPECT_EQ(WriteRecordDataFile(RECORD_GNSS_MST, "obs", 3), c.write_rc);
    }
    test_engine::reset();
}

}  // namespace
}  // namespace recordtest
