// StartQEVPPPService, StopQEVPPPService, CtrlQEVPPPService and the state query.
#include <atomic>
#include <cstring>

#include "engine/ppp_engine.h"
#include "record/ppp_log.h"
#include "service/qev_ppp_service.h"
#include "service/service_state.h"
#include "service/workers.h"

namespace ppp::service {

// State code for the host, from the GNSS and caster worker status words. Returns 0 and stores
// the code, or -1 when the engine's own state cannot be read.
int GetPPPServiceState(int *code) {
    if (code == nullptr) return -1;
    int32_t gnss, caster;
    {
        std::lock_guard<std::mutex> hold(status_lock());
        gnss = ctrl().status[kGnss];
        caster = ctrl().status[kCaster];
    }
    int result;
    switch (gnss) {
        case kStatusStarted:
        case kStatusConnecting:
            result = 0;
            break;
        case kStatusReading:
            if (caster == kStatusReading) {
                int32_t engine_state = 0;
                int size = 0;
                if (CtrlPPPSolService(PPP_ENGINE_CMD_STATE, &engine_state, &size) != 0) return -1;
                result = 3000 + engine_state;
            } else if (caster == kStatusEnded) {
                result = 4;
            } else if (caster >= kStatusFailed && caster <= kStatusConnecting) {
                result = 1;
            } else {
                result = -1;
            }
            break;
        case kStatusEnded:
            result = 4;
            break;
        default:
            result = -1;
            break;
    }
    *code = result;
    return 0;
}

namespace {

struct WorkerSpec {
    Worker slot;
    void *(*entry)(void *);
    const char *failure;
};

const WorkerSpec kWorkers[kWorkerCount] = {
    {kCaster, thread_LoginAndGetSSRData,
     "[%s]-[%d]: Create thread_LoginAndGetSSRData failed: %d.\r\n"},
    {kSatellite, thread_SatelliteGetSSRData,
     "[%s]-[%d]: Create thread_SatelliteGetSSRData failed: %d.\r\n"},
    {kB2b, thread_B2BPPPGetSSRData, "[%s]-[%d]: Create thread_B2BPPPGetSSRData failed: %d.\r\n"},
    {kGnss, thread_GetGNSSData, "[%s]-[%d]: Create thread_GetGNSSData failed: %d.\r\n"},
};

bool wanted(Worker w, int32_t ssr_source, int32_t b2b_mode) {
    switch (w) {
        case kCaster:
            return ssr_source == 1 && (b2b_mode == 0 || b2b_mode == 2);
        case kSatellite:
            return ssr_source == 2 && b2b_mode == 0;
        case kB2b:
            return b2b_mode == 1;
        default:
            return true;
    }
}

// Joins worker `w` and forgets its handle; it must have been told to stop.
void join_worker(Worker w) {
    ThreadCtrl &c = ctrl();
    if (c.handle[w] == 0) return;
    pthread_join(c.handle[w], nullptr);
    c.handle[w] = 0;
}

// Joins the workers a Stop made on a worker's own thread left behind (they end by themselves).
void reap_stopped_workers() {
    for (int w = 0; w < kWorkerCount; ++w) {
        if (ctrl().handle[w] != 0 && ctrl().run_mode[w].load() == kRunStop) {
            join_worker(static_cast<Worker>(w));
            set_status(static_cast<Worker>(w), kStatusStopped);
        }
    }
}

// Counts opt_type 54 calls; only the first of every 2000 is logged. Host threads may call
// concurrently: atomic.
std::atomic<unsigned> g_opt54_calls{0};

bool should_log(int opt_type) {
    if (opt_type != 54) return true;
    unsigned seen = g_opt54_calls.load();
    unsigned next;
    do {
        next = (seen + 1) % 2000;
    } while (!g_opt54_calls.compare_exchange_weak(seen, next));
    return seen == 0;
}

}  // namespace

void stop_service() {
    ThreadCtrl &c = ctrl();
    for (int w = 0; w < kWorkerCount; ++w) request_stop(static_cast<Worker>(w));
    accept_results(false);
    StopPPPSolService();
    for (int w = 0; w < kWorkerCount; ++w) join_worker(static_cast<Worker>(w));
    // Whatever the engine handed over before this point is never delivered.
    discard_results();
    std::lock_guard<std::mutex> hold(status_lock());
    for (int32_t &s : c.status) s = kStatusStopped;
}

}  // namespace ppp::service

using namespace ppp::service;

extern "C" {

int StartQEVPPPService(void) {
    LogMsg(5, "[%s]-[%d]: Function runs.\r\n", __func__, __LINE__);
    if (on_worker_thread()) return -1;  // it would wait for the thread it runs on
    std::lock_guard<std::recursive_mutex> hold(host_call_lock());
    if (!initialised()) {
        LogMsg(3, "[%s]-[%d]: The service is not initialised.\r\n", __func__, __LINE__);
        return -1;
    }
    ThreadCtrl &c = ctrl();
    reap_stopped_workers();
    const int32_t ssr_source = state().ssr_source.load();
    const int32_t b2b_mode = state().b2b_mode.load();
    // One SSR worker at a time: one the new source does not ask for ends before another starts.
    for (const WorkerSpec &spec : kWorkers) {
        if (c.handle[spec.slot] == 0 || wanted(spec.slot, ssr_source, b2b_mode)) continue;
        request_stop(spec.slot);
        join_worker(spec.slot);
        set_status(spec.slot, kStatusStopped);
    }
    accept_results(true);
    for (const WorkerSpec &spec : kWorkers) {
        if (!wanted(spec.slot, ssr_source, b2b_mode) || c.handle[spec.slot] != 0) continue;
        clear_wake(spec.slot);
        if (spec.slot == kGnss) clear_wake(kWakeResult);
        c.run_mode[spec.slot].store(kRunConnect);
        const int rc = pthread_create(&c.handle[spec.slot], nullptr, spec.entry, nullptr);
        if (rc != 0) {
            c.handle[spec.slot] = 0;
            LogMsg(3, spec.failure, __func__, __LINE__, rc);
            return -1;
        }
    }
    if (StartPPPSolService() < 0) {
        LogMsg(3, "[%s]-[%d]: Start PPP slove service failed!\r\n", __func__, __LINE__);
        StopPPPSolService();
        return -2;
    }
    return 0;
}

int StopQEVPPPService(void) {
    LogMsg(5, "[%s]-[%d]: Function runs.\r\n", __func__, __LINE__);
    if (on_worker_thread()) {
        // From a host callback on a worker: every worker is told to stop and nothing waits
        // here. A host call under way (perhaps a Stop waiting for this very thread) finishes
        // the stop; otherwise the engine is stopped now and the next Init, Start or Stop joins
        // the workers.
        std::unique_lock<std::recursive_mutex> hold(host_call_lock(), std::try_to_lock);
        for (int w = 0; w < kWorkerCount; ++w) request_stop(static_cast<Worker>(w));
        if (hold.owns_lock()) {
            accept_results(false);
            StopPPPSolService();
        }
        return 0;
    }
    std::lock_guard<std::recursive_mutex> hold(host_call_lock());
    stop_service();
    return 0;
}

int CtrlQEVPPPService(int opt_type, void *data, int *len) {
    if (should_log(opt_type)) {
        LogMsg(5, "[%s]-[%d]: Function runs, opt_type: %d.\r\n", __func__, __LINE__, opt_type);
    }
    const int size = len != nullptr ? *len : 0;
    switch (opt_type) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
        case 8:
        case 9:
        case 51:
        case 54:
        case 55: {
            // The source settings are read by Start: a change waits for a Start or Stop under way.
            // On a worker's thread (a host callback) the lock is not taken: a Stop may be
            // waiting for that thread.
            std::unique_lock<std::recursive_mutex> hold(host_call_lock(), std::defer_lock);
            if ((opt_type == 4 || opt_type == 8) && !on_worker_thread()) hold.lock();
            if (data != nullptr && size == 4) {
                int32_t value;
                memcpy(&value, data, sizeof value);
                if (opt_type == 4) state().ssr_source.store(value);
                if (opt_type == 8) state().b2b_mode.store(value);
            }
            return CtrlPPPSolService(opt_type, data, len) == 0 ? 0 : -1;
        }
        case 10:
            if (data != nullptr && size >= 1 && size <= 16) {
                publish_time_zone(static_cast<const char *>(data), static_cast<size_t>(size - 1));
            }
            return -1;  // callers rely on -1 here, even after a copy
        case 52: {
            int code = 0;
            if (data == nullptr || len == nullptr || GetPPPServiceState(&code) != 0) return -1;
            memcpy(data, &code, sizeof code);
            *len = 4;
            return 0;
        }
        case 53: {
            const int record = static_cast<int>(sizeof(QEVPPPSDKSatelliteAttriDef_t));
            if (data != nullptr && size >= record) {
                std::lock_guard<std::mutex> hold(satellite_lock());
                memcpy(data, &state().satellite, sizeof(QEVPPPSDKSatelliteAttriDef_t));
            } else {
                LogMsg(3,
                       "[%s]-[%d]: length is too small, length = [%d], "
                       "QEVPPPSDKSatelliteAttriDef_t size = [%d].\r\n",
                       __func__, __LINE__, size, record);
            }
            return -1;  // callers rely on -1 here, even after a copy
        }
        default:
            return -1;
    }
}

}  // extern "C"
