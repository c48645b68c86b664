// A valid host configuration for the service tests, held for the life of the object.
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
    explicit HostConfig(int debug_mode = 0);
    // InitQEVPPPService with this configuration and the recording host callback.
    int init();
    // Host events raised so far, in order.
    static std::vector<int> events();
    static void clear_events();

  private:
    TempDir dir_;
    PPPUartAttri_t uart_{};
    PPPServerAttri_t caster_{};
    PPPPrintLevel_t levels_{};
    UserRecordParams_t record_{};
    PPPRegisterAttri_t reg_{};
    QEVPPPSDKSatelliteAttriDef_t sat_{};
    char zone_[16] = "20240101_000000";
    PPPServiceCfg_t cfg_{};
    PPPServiceCallbacks_t callbacks_{};
};

// Threads of this process right now.
size_t thread_count();

}  // namespace testsupport

#endif
