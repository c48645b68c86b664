// The satellite worker reads correction data from the L-band module over I2C and feeds it to
// the engine; it re-initialises the module after three read errors in a row. The B2b worker
// feeds the PPP-B2b bytes the host writes into its pipe.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "engine/ppp_engine.h"
#include "fifo/ppp_fifo.h"
#include "lband/lband_internal.h"
#include "lband/ppp_lband.h"
#include "record/ppp_log.h"
#include "record/ppp_record.h"
#include "service/service_state.h"
#include "service/workers.h"
#include "util/clock.h"
#include "util/ppp_util.h"

namespace ppp::service {
namespace {

// The satellite loop ends every pass with this pause, so a reconnect step costs at least 100 ms.
// The B2b loop sleeps it only after an empty read or a bad mode.
constexpr int64_t kPassPauseMs = 100;  // at the end of every pass
// Wait before the next connect pass after a busy module, a failed module init or a failed pipe
// open.
constexpr int64_t kRetryPauseMs = 1000;
// Failed reads in a row that move the worker from reading to reconnecting. Any read that does not
// fail, even one of zero bytes, restarts the count.
constexpr int kReadErrorLimit = 3;
// Failed inits in a row per event 14. The count restarts after each event, so under steady failure
// the event comes on the 3rd, 6th, 9th attempt and so on.
constexpr int kInitFailureLimit = 3;

// Worker-local copies of the module's two paths, so the module record points at storage that
// nothing else writes.
struct ModulePaths {
    char i2c[sizeof(QEVPPPSDKSatelliteAttriDef_t::i2c_path)];
    char power[sizeof(QEVPPPSDKSatelliteAttriDef_t::power_path)];
};

// Copies under satellite_lock and then terminates both copies, so a path that fills its whole
// field loses its last byte and is never read past its end.
void load_paths(ModulePaths *paths) {
    std::lock_guard<std::mutex> hold(satellite_lock());
    const QEVPPPSDKSatelliteAttriDef_t &sat = state().satellite;
    memcpy(paths->i2c, sat.i2c_path, sizeof paths->i2c);
    memcpy(paths->power, sat.power_path, sizeof paths->power);
    paths->i2c[sizeof paths->i2c - 1] = '\0';
    paths->power[sizeof paths->power - 1] = '\0';
}

// Publishes the module identification for CtrlQEVPPPService opt_type 53.
void store_identification(const SatelliteModule_t &m) {
    std::lock_guard<std::mutex> hold(satellite_lock());
    QEVPPPSDKSatelliteAttriDef_t &sat = state().satellite;
    memcpy(sat.model, m.model, sizeof sat.model);
    memcpy(sat.sw_version, m.sw_version, sizeof sat.sw_version);
    memcpy(sat.hw_version, m.hw_version, sizeof sat.hw_version);
}

// Steps through run_mode once per pass. Connect claims and initialises the module, read feeds its
// bytes to the engine, and reconnect closes it and goes back to connect. The mode is loaded afresh
// each pass, so a stop is seen within one pass.
void run_satellite_worker() {
    static const char kName[] = "thread_SatelliteGetSSRData";
    WorkerScope scope(kSatellite);
    uint8_t buf[1024];
    memset(buf, 0, sizeof buf);
    ModulePaths paths;
    load_paths(&paths);
    SatelliteModule_t module;
    memset(&module, 0, sizeof module);
    module.fd = -1;
    module.i2c_path = paths.i2c;
    module.power_path = paths.power;
    int read_errors = 0;
    int init_failures = 0;
    bool owner = false;  // whether this worker holds the module (a firmware update may)
    set_status(kSatellite, kStatusStarted);

    int32_t mode;
    while ((mode = ctrl().run_mode[kSatellite].load()) != kRunStop) {
        switch (mode) {
            case kRunConnect: {
                set_status(kSatellite, kStatusConnecting);
                // The claim is asked for only while this worker does not hold the module. Once
                // held, it is kept through reconnects until the loop ends.
                if (!owner && !(owner = lband::claim_module())) {
                    LogMsg(4, "[%s]-[%d]: the Satellite module is busy, waiting.\r\n", kName,
                           __LINE__);
                    ppp::clock::sleep_ms(kRetryPauseMs);
                    break;
                }
                const int rc = SatellitInit(&module);
                if (rc >= 0) {
                    // Event 14 reports three failures in a row, not three since the start.
                    init_failures = 0;
                    LogMsg(5, "[%s]-[%d]: init the Satellite module successfully, ret = [%d].\r\n",
                           kName, __LINE__, rc);
                    // Stored before event 15 is raised, so the module's model and versions are in
                    // place when the host gets the event.
                    store_identification(module);
                    raise_host_event(PPP_EVENT_LBAND_READY);
                    if (advance_run_mode(kSatellite, kRunConnect, kRunRead)) {
                        set_status(kSatellite, kStatusReading);
                    }
                } else {
                    ++init_failures;
                    LogMsg(5, "[%s]-[%d]: init the Satellite module failed, ret = [%d].\r\n", kName,
                           __LINE__, rc);
                    if (init_failures >= kInitFailureLimit) {
                        raise_host_event(PPP_EVENT_LBAND_FAILED);
                        init_failures = 0;
                    }
                    // The module is closed after each failed init, so the next connect pass starts
                    // from a closed module.
                    SatellitClose(&module);
                    ppp::clock::sleep_ms(kRetryPauseMs);
                }
                break;
            }
            case kRunRead: {
                const int n = GetSatelliteData(&module, buf, sizeof buf);
                // Zero bytes counts as a good read: it clears the error streak but feeds nothing
                // to the engine.
                if (n >= 0) {
                    read_errors = 0;
                    if (n > 0) {
                        PrintMsg(5, "[%s]-[%d]: read %d bytes from the Satellite module.\r\n",
                                 kName, __LINE__, n);
                        LoadPPPSolServiceData(PPP_ENGINE_DATA_SSR, buf, n);
                        if (debug_mode() == 1) WriteRecordDataFile(RECORD_SSR_RAW, buf, n);
                    }
                } else {
                    ++read_errors;
                    PrintMsg(3, "[%s]-[%d]: Satellite module read error %d, ret = [%d].\r\n", kName,
                             __LINE__, read_errors, n);
                    if (read_errors >= kReadErrorLimit) {
                        PrintMsg(3, "[%s]-[%d]: Satellite module read errors reached %d.\r\n",
                                 kName, __LINE__, read_errors);
                        // Cleared so that after the reconnect it takes three new errors in a row
                        // to trigger the next one.
                        read_errors = 0;
                        set_status(kSatellite, kStatusFailed);
                        advance_run_mode(kSatellite, kRunRead, kRunReconnect);
                        LogMsg(4, "[%s]-[%d]: Note: Satellite model is abnormal.\r\n", kName,
                               __LINE__);
                    }
                }
                break;
            }
            case kRunReconnect:
                // Closes the module but keeps the claim (owner stays set), so the next connect
                // pass goes straight to SatellitInit.
                SatellitClose(&module);
                advance_run_mode(kSatellite, kRunReconnect, kRunConnect);
                break;
            default:
                PrintMsg(4, "Work mode error!\r\n");
                break;
        }
        ppp::clock::sleep_ms(kPassPauseMs);
    }
    set_status(kSatellite, kStatusEnded);
    // Only a worker that got the claim closes and releases the module. One that never got it
    // leaves the module alone.
    if (owner) {
        SatellitClose(&module);
        lband::release_module();
    }
}

void run_b2b_worker() {
    static const char kName[] = "thread_B2BPPPGetSSRData";
    WorkerScope scope(kB2b);
    uint8_t buf[1024];
    memset(buf, 0, sizeof buf);
    set_status(kB2b, kStatusStarted);
    // The input pipe belongs to this thread; the control block mirrors its descriptor.
    int fd = ctrl().pipe_fd[kPipeB2bIn].load();

    int32_t mode;
    while ((mode = ctrl().run_mode[kB2b].load()) != kRunStop) {
        switch (mode) {
            case kRunConnect: {
                set_status(kB2b, kStatusConnecting);
                // A result of 1 or more is a descriptor. Any descriptor held before is closed
                // first, so a reconnect does not leak it.
                const int opened = PPPInitFifoDev(PPP_FIFO_B2B_IN, O_RDONLY | O_NONBLOCK);
                if (opened >= 1) {
                    if (fd > 0) close(fd);
                    fd = opened;
                    ctrl().pipe_fd[kPipeB2bIn].store(fd);
                    LogMsg(5, "[%s]-[%d]: init the b2bppp fifo is succeed, ret = [%d].!\r\n", kName,
                           __LINE__, opened);
                    if (advance_run_mode(kB2b, kRunConnect, kRunRead)) {
                        set_status(kB2b, kStatusReading);
                    }
                } else {
                    ppp::clock::sleep_ms(kRetryPauseMs);
                }
                break;
            }
            case kRunRead: {
                // The read gets fd by pointer and can change it, so the control block's mirror is
                // refreshed after every read.
                const int n = PPPReadDataFromFifo(&fd, PPP_FIFO_B2B_IN, buf, sizeof buf);
                ctrl().pipe_fd[kPipeB2bIn].store(fd);
                if (n >= 1) {
                    PrintMsg(5, "SSR received %d bytes pppb2b data.\r\n", n);
                    LoadPPPSolServiceData(PPP_ENGINE_DATA_SSR, buf, n);
                    if (debug_mode() == 1) {
                        WriteRecordDataFile(RECORD_SSR_RAW, buf, static_cast<unsigned>(n));
                    }
                } else if (n < 0) {
                    set_status(kB2b, kStatusFailed);
                    advance_run_mode(kB2b, kRunRead, kRunReconnect);
                } else {
                    ppp::clock::sleep_ms(kPassPauseMs);
                }
                break;
            }
            case kRunReconnect:
                // Closes the pipe and clears both the local and the mirrored descriptor before the
                // connect pass opens a new one.
                if (fd > 0) close(fd);
                fd = -1;
                ctrl().pipe_fd[kPipeB2bIn].store(-1);
                advance_run_mode(kB2b, kRunReconnect, kRunConnect);
                break;
            default:
                PrintMsg(4, "Work mode error!\r\n");
                ppp::clock::sleep_ms(kPassPauseMs);
                break;
        }
    }
    // The input pipe stays open across Stop, so that what the host writes meanwhile waits in it
    // for the next Start; a new Init closes it.
    set_status(kB2b, kStatusEnded);
}

}  // namespace
}  // namespace ppp::service

// Thread entry points in the C start-routine form. The argument is unused and the result is always
// null.
extern "C" void *thread_SatelliteGetSSRData(void *) {
    ppp::service::run_satellite_worker();
    return nullptr;
}

extern "C" void *thread_B2BPPPGetSSRData(void *) {
    ppp::service::run_b2b_worker();
    return nullptr;
}
