#include "service/service_state.h"

#include <cstring>

#include "util/ppp_util.h"

namespace ppp::service {

ServiceState &state() {
    static ServiceState instance{};
    return instance;
}

ThreadCtrl &ctrl() {
    static ThreadCtrl instance{};
    return instance;
}

std::mutex &status_lock() {
    static std::mutex m;
    return m;
}

std::mutex &caster_lock() {
    static std::mutex m;
    return m;
}

std::mutex &satellite_lock() {
    static std::mutex m;
    return m;
}

std::mutex &time_zone_lock() {
    static std::mutex m;
    return m;
}

void set_status(Worker w, int32_t value) {
    std::lock_guard<std::mutex> hold(status_lock());
    ctrl().status[w] = value;
}

int32_t get_status(Worker w) {
    std::lock_guard<std::mutex> hold(status_lock());
    return ctrl().status[w];
}

bool advance_run_mode(Worker w, int32_t from, int32_t to) {
    return ctrl().run_mode[w].compare_exchange_strong(from, to, std::memory_order_acq_rel);
}

void raise_host_event(int code) {
    void (*cb)(int) = state().event_cb;
    if (cb != nullptr) cb(code);
}

PPPServerAttri_t ssr_server_snapshot() {
    std::lock_guard<std::mutex> hold(caster_lock());
    return state().ssr_server;
}

bool pending_time_zone(char out[16]) {
    if (ctrl().time_zone_changed.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard<std::mutex> hold(time_zone_lock());
    memcpy(out, ctrl().time_zone, 16);
    out[15] = '\0';
    return true;
}

void clear_time_zone_changed() {
    ctrl().time_zone_changed.store(0, std::memory_order_release);
}

int32_t debug_mode() {
    return state().print_level.debug_mode;
}

}  // namespace ppp::service
