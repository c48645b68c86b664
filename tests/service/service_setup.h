// A complete, valid host configuration for the service tests, held for the life of the object.
// Its records are public so that a test can spoil or change any entry before init().
#ifndef PPP_TESTS_SERVICE_SETUP_H
#define PPP_TESTS_SERVICE_SETUP_H

#include <string>
#include <vector>

#include "record/ppp_record.h"
#include "service/qev_ppp_service.h"
#include "tests/support/test_support.h"

namespace testsupport {

class HostConfig {
  public:
    // `debug_mode` of the print levels; the console stays quiet below warnings.
    explicit HostConfig(int debug_mode = 0) { fill(debug_mode); }
    // Every record back to its valid value (the record tree stays the same).
    void fill(int debug_mode);
    // InitQEVPPPService with this configuration and the recording host callback.
    int init();
    // Host events raised so far, in order.
    static std::vector<int> events();
    static void clear_events();
    // The record tree of this configuration and the directory of its first recording.
    const std::string &record_dir() const { return dir.path(); }
    std::string recording_dir(const std::string &zone_text) const {
        return dir.path() + "/Result/PPP_" + zone_text;
    }

    TempDir dir;
    PPPUartAttri_t uart{};
    PPPServerAttri_t ssr{};
    PPPServerAttri_t solve{};
    PPPPrintLevel_t levels{};
    UserRecordParams_t record{};
    PPPRegisterAttri_t reg{};
    char zone[32]{};  // room for texts longer than the 15 characters Init accepts
    QEVPPPSDKSatelliteAttriDef_t sat{};
    PPPServiceCfg_t cfg{};
    PPPServiceCallbacks_t callbacks{};
};

}  // namespace testsupport

#endif
