// The engine's two callbacks, the result message store and the result worker.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/ppp_engine.h"
#include "fifo/ppp_fifo.h"
#include "record/ppp_log.h"
#include "record/ppp_record.h"
#include "service/ppp_result.h"
#include "service/qev_ppp_service.h"
#include "service/service_state.h"
#include "service/workers.h"
#include "util/clock.h"
#include "util/ppp_util.h"

namespace ppp::service {
namespace {

constexpr unsigned kKinds = 4;
constexpr uint32_t kRingBytes = 512;
constexpr int64_t kPassPauseMs = 500;  // between two passes of the result worker

// One ring per kind. The engine's thread writes and the result worker reads: each ring's
// record and storage are guarded by its own lock, so a message is never torn by a race.
struct Ring {
    std::mutex lock;
    CircularBuffer cb{};         // guarded by lock
    uint8_t *storage = nullptr;  // guarded by lock; null while the kind has no ring
};

Ring g_rings[kKinds];

// Whether the result callback keeps messages (not from Stop to the next Start or Init). A
// callback holds the lock while it takes its messages, so once Stop closed the gate nothing
// more reaches the store.
std::mutex g_gate_lock;
bool g_accepting = true;  // guarded by g_gate_lock

int32_t read_i32(const uint8_t *record, int offset) {
    int32_t v;
    memcpy(&v, record + offset, sizeof v);
    return v;
}

void clear_i32(uint8_t *record, int offset) {
    const int32_t zero = 0;
    memcpy(record + offset, &zero, sizeof zero);
}

// Moves one message kind out of the engine's record into the store; g_gate_lock held.
void take_message(uint8_t *record, unsigned kind, int text_offset, int len_offset, int max) {
    int32_t len = read_i32(record, len_offset);
    if (len <= 0) return;
    if (len > max) len = max;  // never read past the message's own field
    // While the service stops, a message is consumed but not kept: it would be stale after the
    // next Start.
    if (g_accepting) LoadPPPResultMsg(kind, record + text_offset, len);
    clear_i32(record, len_offset);
}

}  // namespace

void accept_results(bool open) {
    std::lock_guard<std::mutex> hold(g_gate_lock);
    g_accepting = open;
}

void discard_results() {
    for (unsigned kind = 0; kind < kKinds; ++kind) DestroyPPPResultMsgMem(kind);
}

}  // namespace ppp::service

using namespace ppp::service;

extern "C" {

int LoadPPPResultMsg(unsigned kind, const void *data, int len) {
    if (kind >= kKinds) return len;
    if (data == nullptr || len <= 0) return len;
    Ring &r = g_rings[kind];
    std::lock_guard<std::mutex> hold(r.lock);
    if (r.storage == nullptr) {
        r.storage = static_cast<uint8_t *>(calloc(kRingBytes, 1));
        if (r.storage == nullptr) {
            PrintMsg(3, "malloc address failed!\r\n");
            return len;
        }
        cbInit(&r.cb, r.storage, kRingBytes);
    }
    cbWriteStream(&r.cb, static_cast<const uint8_t *>(data), len);
    return len;
}

int OutPPPResultMsg(unsigned kind, void *buf, unsigned limit) {
    if (kind >= kKinds || buf == nullptr) return 0;
    Ring &r = g_rings[kind];
    std::lock_guard<std::mutex> hold(r.lock);
    if (r.storage == nullptr) return 0;
    return static_cast<int>(cbReadLimit(&r.cb, static_cast<uint8_t *>(buf), limit));
}

void DestroyPPPResultMsgMem(unsigned kind) {
    if (kind >= kKinds) return;
    Ring &r = g_rings[kind];
    std::lock_guard<std::mutex> hold(r.lock);
    free(r.storage);
    r.storage = nullptr;
    cbInit(&r.cb, nullptr, 0);
}

void PPPSolServerUpdate(const PPPServerAttri_t *server) {
    if (server == nullptr || server->IP[0] == '\0') return;
    std::lock_guard<std::mutex> hold(caster_lock());
    PPPServerAttri_t &mine = state().ssr_server;
    memcpy(mine.IP, server->IP, sizeof mine.IP);
    mine.IP[sizeof mine.IP - 1] = '\0';
    // A mount point may fill its whole field; the login reads it only to the field's end.
    memcpy(mine.src_point, server->src_point, sizeof mine.src_point);
    mine.port = server->port;
    mine.ip_type = 0;
}

int PPPSolResultCallback(void *result) {
    if (result == nullptr) return 0;
    auto *record = static_cast<uint8_t *>(result);
    {
        std::lock_guard<std::mutex> hold(g_gate_lock);
        take_message(record, 0, PPP_RES_KIND0_TEXT, PPP_RES_KIND0_LEN, 256);
        take_message(record, 1, PPP_RES_KIND1_TEXT, PPP_RES_KIND1_LEN, 128);
        take_message(record, 2, PPP_RES_KIND2_TEXT, PPP_RES_KIND2_LEN, 256);
        take_message(record, 3, PPP_RES_KIND3_TEXT, PPP_RES_KIND3_LEN, 128);
    }

    if (record[PPP_RES_NEW_SERVER] == 1) {
        PPPServerAttri_t server;
        secure_zero(&server, sizeof server);
        int size = 0;
        CtrlPPPSolService(PPP_ENGINE_CMD_NEW_SERVER, &server, &size);
        if (size == static_cast<int>(sizeof server)) {
            PPPSolServerUpdate(&server);
            ctrl().server_changed.store(1, std::memory_order_release);
        }
        secure_zero(&server, sizeof server);
    }

    const int32_t raw_len = read_i32(record, PPP_RES_RAW_LEN);
    if (debug_mode() == 1 && raw_len > 0) {
        const int32_t room = PPP_RES_RAW_LEN - PPP_RES_RAW_DATA;
        WriteRecordDataFile(RECORD_SOL_RAW, record + PPP_RES_RAW_DATA,
                            static_cast<unsigned>(raw_len < room ? raw_len : room));
        clear_i32(record, PPP_RES_RAW_LEN);
    }
    return 0;
}

int PPPSolEventCallback(int event, const void *data, int len) {
    switch (event) {
        case 1: {
            if (len != 4 || data == nullptr) return -1;
            int32_t value;
            memcpy(&value, data, sizeof value);
            if (value >= 1 && value <= 4) raise_host_event(value);
            return 0;
        }
        case 2:
            raise_host_event(PPP_EVENT_ENGINE_2);
            return 0;
        case 3:
            if (len != 15 || data == nullptr) return -1;
            GetRecordTimeZone(static_cast<const char *>(data), 15);
            return 0;
        case 4:
            raise_host_event(PPP_EVENT_ENGINE_4);
            return 0;
        case 5: {
            if (data != nullptr && len == 4) {
                int32_t value;
                memcpy(&value, data, sizeof value);
                state().pppd_state.store(value);
                raise_host_event(PPP_EVENT_PPPD_STATE);
            }
            return 0;
        }
        default:
            return 0;
    }
}

void *thread_DealWithPPPResultMsg(void *) {
    WorkerScope scope(kWakeResult);
    // Both output pipes belong to this thread; the control block mirrors their descriptors.
    int out = ctrl().pipe_fd[kPipeResultOut].load();
    int out2 = ctrl().pipe_fd[kPipeResultOut2].load();
    char buf[kRingBytes + 1];  // one message kind and its terminator
    while (ctrl().run_mode[kGnss].load() != kRunStop) {
        for (unsigned kind = 0; kind < kKinds; ++kind) {
            // What is still queued at Stop is discarded; a Stop is not kept waiting for it.
            if (ctrl().run_mode[kGnss].load() == kRunStop) break;
            memset(buf, 0, sizeof buf);
            const int n = OutPPPResultMsg(kind, buf, kRingBytes);
            if (n <= 0) continue;
            WriteRecordDataFile(RECORD_PPP_SOL, buf, static_cast<unsigned>(n));
            PrintMsg(5, "%s.\r\n", buf);
            buf[n] = '\0';
            PPPWriteDataToFifo(&out, PPP_FIFO_RESULT_OUT, buf, n);
            ctrl().pipe_fd[kPipeResultOut].store(out);
            if (kind >= 2) {
                PPPWriteDataToFifo(&out2, PPP_FIFO_RESULT_OUT2, buf, n);
                ctrl().pipe_fd[kPipeResultOut2].store(out2);
            }
        }
        ppp::clock::sleep_ms(kPassPauseMs);
    }
    discard_results();
    // Nothing of this worker outlives Stop: the readers see end of file and wait for the next
    // Start.
    if (out > 0) close(out);
    if (out2 > 0) close(out2);
    ctrl().pipe_fd[kPipeResultOut].store(-1);
    ctrl().pipe_fd[kPipeResultOut2].store(-1);
    return nullptr;
}

}  // extern "C"
