// The start-up probe: the service initialisation brings the module up once to learn its
// identification for the host, and takes it down again at once.
#include "lband/lband_probe.h"

#include <cstring>

#include "lband/lband_internal.h"
#include "record/ppp_log.h"
#include "util/clock.h"

namespace ppp::lband {

// Returns at once, with no event, when the satellite worker or a firmware update already holds the
// module; every path after a successful claim reaches the release at the end.
void startup_probe(QEVPPPSDKSatelliteAttriDef_t *sat, void (*raise_event)(int code)) {
    if (sat == nullptr) return;
    if (!claim_module()) {
        LogMsg(4, "[%s]-[%d]: the L-band module is busy, not probed.\r\n", __func__, __LINE__);
        return;
    }
    SatelliteModule_t m;
    memset(&m, 0, sizeof m);
    // The record convention marks a closed bus with -1.
    m.fd = -1;
    m.i2c_path = sat->i2c_path;
    m.power_path = sat->power_path;
    constexpr int kAttempts = 3;
    // Each SatellitInit attempt, whether it succeeds or fails, is followed by SatellitClose, so
    // the module is left powered off.
    for (int failures = 0;;) {
        const int rc = SatellitInit(&m);
        if (rc >= 0) {
            memcpy(sat->model, m.model, sizeof sat->model);
            memcpy(sat->sw_version, m.sw_version, sizeof sat->sw_version);
            memcpy(sat->hw_version, m.hw_version, sizeof sat->hw_version);
            if (raise_event != nullptr) raise_event(PPP_EVENT_LBAND_FOUND);
            SatellitClose(&m);
            break;
        }
        ++failures;
        LogMsg(5, "[%s]-[%d]: init the Satellite module failed, ret = [%d].\r\n", __func__,
               __LINE__, rc);
        SatellitClose(&m);
        // With three attempts, the first two failures each wait 1 s and the third raises the
        // failed event without waiting.
        if (failures >= kAttempts) {
            if (raise_event != nullptr) raise_event(PPP_EVENT_LBAND_FAILED);
            break;
        }
        clock::sleep_ms(1000);
    }
    release_module();
}

}  // namespace ppp::lband
