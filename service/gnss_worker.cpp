// The GNSS observation worker: carries the receiver's raw observation bytes from the host's
// pipe into the engine, records them in debug mode, starts a new recording when a new
// time-zone text has arrived, and owns the result worker.
#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "engine/ppp_engine.h"
#include "fifo/ppp_fifo.h"
#include "record/ppp_log.h"
#include "record/ppp_record.h"
#include "record/recording_switch.h"
#include "service/service_state.h"
#include "service/workers.h"
#include "util/clock.h"
#include "util/ppp_util.h"

namespace ppp::service {
namespace {

constexpr int kReadBytes = 4096;
constexpr int64_t kConnectPauseMs = 1000;       // before (re)opening the pipe
constexpr int64_t kIdlePauseMs = 10;            // after a read that found nothing
constexpr int64_t kRecordRetryNs = 1000000000;  // a failed new recording is retried 1 s on

// The last new recording that could not be started, and whether a block waits for a switch.
// Only the worker's own thread touches it.
struct FailedSwitch {
    bool failed = false;
    uint32_t generation = 0;     // of the time-zone text that failed
    int64_t at_ns = 0;           // monotonic time of the failure
    bool block_waiting = false;  // a block met a pending text while a switch still ran
};

// Starts a new recording when a new time-zone text is pending. The switch runs on a thread of its
// own (it measures and frees storage, which can take seconds) while the observations keep
// flowing into the engine and into the recording in force; its result is collected at a later
// block. A text that arrives meanwhile stays pending for the next switch. A text whose recording
// could not be started stays pending too and is tried again with a block at least 1 s later; a
// newer text is tried with the very next block.
// Takes the result of a switch that has ended (also between blocks, while the pipe is quiet).
void collect_switch(FailedSwitch *last, ppp::record::RecordingSwitch *sw) {
    int rc = 0;
    uint32_t switched = 0;
    if (!sw->finished(&rc, &switched)) return;
    if (rc == 0) {
        clear_time_zone_changed(switched);
        last->failed = false;
    } else {
        *last = FailedSwitch{true, switched, ppp::clock::monotonic_ns()};
    }
}

void apply_time_zone(FailedSwitch *last, ppp::record::RecordingSwitch *sw) {
    collect_switch(last, sw);
    if (sw->busy()) {
        last->block_waiting = true;
        return;
    }
    last->block_waiting = false;
    char zone[16];
    uint32_t generation = 0;
    if (!pending_time_zone(zone, &generation)) return;
    if (last->failed && last->generation == generation &&
        ppp::clock::monotonic_ns() - last->at_ns < kRecordRetryNs) {
        return;
    }
    if (sw->start(zone, generation)) return;
    // No thread for it: the switch runs here.
    if (CloseAndRecfgRecordDataFile(zone, 15) == 0) {
        clear_time_zone_changed(generation);
        last->failed = false;
    } else {
        *last = FailedSwitch{true, generation, ppp::clock::monotonic_ns()};
    }
}

// One read pass: the block goes to the engine (and the record file) or the pipe is given up.
void read_pass(int *fd, uint8_t *buf, FailedSwitch *last_switch, ppp::record::RecordingSwitch *sw) {
    const int n = PPPReadDataFromFifo(fd, PPP_FIFO_GNSS_IN, buf, kReadBytes);
    ctrl().pipe_fd[kPipeGnssIn].store(*fd);
    if (n > 0) {
        PrintMsg(7, "GNSS received %d bytes.\r\n", n);
        LoadPPPSolServiceData(PPP_ENGINE_DATA_OBS, buf, n);
        if (debug_mode() == 1) WriteRecordDataFile(RECORD_GNSS_MST, buf, static_cast<unsigned>(n));
        apply_time_zone(last_switch, sw);
    } else if (n == 0) {
        // A text that met a block while the last switch ran is taken up once it has ended.
        if (last_switch->block_waiting) {
            apply_time_zone(last_switch, sw);
        } else {
            collect_switch(last_switch, sw);
        }
        ppp::clock::sleep_ms(kIdlePauseMs);
    } else {
        set_status(kGnss, kStatusStopped);
        advance_run_mode(kGnss, kRunRead, kRunReconnect);
    }
}

}  // namespace
}  // namespace ppp::service

extern "C" void *thread_GetGNSSData(void *) {
    using namespace ppp::service;
    WorkerScope scope(kGnss);
    uint8_t buf[kReadBytes];
    memset(buf, 0, sizeof buf);
    set_status(kGnss, kStatusStarted);

    pthread_t result_worker{};
    const int rc = pthread_create(&result_worker, nullptr, thread_DealWithPPPResultMsg, nullptr);
    const bool have_result_worker = rc == 0;
    if (!have_result_worker) {
        LogMsg(3, "[%s]-[%d]: Create thread_DealWithPPPResultMsg failed: %d.\r\n", __func__,
               __LINE__, rc);
    }

    // The input pipe belongs to this thread; the control block mirrors its descriptor.
    int fd = ctrl().pipe_fd[kPipeGnssIn].load();
    FailedSwitch last_switch;
    // A switch still running at Stop is waited for when this goes out of scope.
    ppp::record::RecordingSwitch recording_switch;
    for (;;) {
        const int32_t mode = ctrl().run_mode[kGnss].load();
        if (mode == kRunStop) break;
        switch (mode) {
            case kRunConnect:
                set_status(kGnss, kStatusConnecting);
                ppp::clock::sleep_ms(kConnectPauseMs);  // the first read opens the pipe
                if (advance_run_mode(kGnss, kRunConnect, kRunRead)) {
                    set_status(kGnss, kStatusReading);
                }
                break;
            case kRunRead:
                read_pass(&fd, buf, &last_switch, &recording_switch);
                break;
            case kRunReconnect:
                advance_run_mode(kGnss, kRunReconnect, kRunConnect);  // the read closed the pipe
                break;
            default:
                PrintMsg(4, "Work mode error!\r\n");
                ppp::clock::sleep_ms(kIdlePauseMs);
                break;
        }
    }

    if (have_result_worker) pthread_join(result_worker, nullptr);
    // The input pipe stays open across Stop, so that what the host writes meanwhile waits in it
    // for the next Start; a new Init closes it.
    set_status(kGnss, kStatusEnded);
    return nullptr;
}
