/*
 * Holds the service's process-wide state: the configuration record, the worker control block and
 * the locks, each a function-local static built on first use. Each worker slot has a stop token
 * that pairs its run mode with a wake descriptor; these are made once when the library loads.
 * request_stop writes the run mode and then signals the descriptor. A per-thread flag set by
 * WorkerScope lets host entry points tell that they are running on a worker. Time-zone changes
 * pass through a flag plus a generation count, so a reader clears only what it has already taken.
 */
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

std::recursive_mutex &host_call_lock() {
    static std::recursive_mutex m;
    return m;
}

std::mutex &uart_lock() {
    static std::mutex m;
    return m;
}

namespace {

bool g_initialised = false;  // guarded by host_call_lock

// Set for the life of each service thread.
thread_local bool t_worker_thread = false;

// The tokens of the wake slots; their descriptors are made once and live with the process.
ppp::clock::StopToken *tokens() {
    static ppp::clock::StopToken instance[kWakeSlots];
    static std::once_flag made;
    std::call_once(made, [] {
        for (int slot = 0; slot < kWakeSlots; ++slot) {
            // The result slot has no worker of its own and follows the GNSS run mode, so stopping
            // GNSS also stops whatever waits on that slot.
            const int w = slot == kWakeResult ? kGnss : slot;
            instance[slot].run_mode = &ctrl().run_mode[w];
            instance[slot].wake_fd = ppp::clock::make_wake_fd();
        }
    });
    return instance;
}

// The wake descriptors are made when the library loads, so that the process's set of open
// descriptors is the same before the first Start as after any Stop.
[[maybe_unused]] const ppp::clock::StopToken *const g_tokens_at_load = tokens();

}  // namespace

const ppp::clock::StopToken *stop_token(int slot) {
    return &tokens()[slot];
}

void request_stop(Worker w) {
    // The run mode is stored before the wake signal, so a worker woken by the descriptor already
    // sees the stop.
    ctrl().run_mode[w].store(kRunStop);
    ppp::clock::signal_wake(tokens()[w].wake_fd);
    if (w == kGnss) ppp::clock::signal_wake(tokens()[kWakeResult].wake_fd);
}

void clear_wake(int slot) {
    ppp::clock::drain_wake(tokens()[slot].wake_fd);
}

WorkerScope::WorkerScope(int slot) : token_(stop_token(slot)) {
    t_worker_thread = true;
}

WorkerScope::~WorkerScope() {
    t_worker_thread = false;
}

bool initialised() {
    return g_initialised;
}

void set_initialised(bool done) {
    g_initialised = done;
}

bool on_worker_thread() {
    return t_worker_thread;
}

void set_status(Worker w, int32_t value) {
    std::lock_guard<std::mutex> hold(status_lock());
    ctrl().status[w] = value;
}

int32_t get_status(Worker w) {
    std::lock_guard<std::mutex> hold(status_lock());
    return ctrl().status[w];
}

// Moves the run mode only if it still equals `from`. If a Stop has meanwhile set it to stop, the
// call returns false and the stop stays.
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

void publish_time_zone(const char *text, size_t n) {
    ThreadCtrl &c = ctrl();
    // Longer text is cut to one byte less than the buffer, and the last byte is always NUL.
    if (n > sizeof c.time_zone - 1) n = sizeof c.time_zone - 1;
    std::lock_guard<std::mutex> hold(time_zone_lock());
    memcpy(c.time_zone, text, n);
    c.time_zone[sizeof c.time_zone - 1] = '\0';
    ++c.time_zone_generation;
    c.time_zone_changed.store(1, std::memory_order_release);
}

// The flag is checked without the lock first, so a reader that finds nothing pending skips the
// lock.
bool pending_time_zone(char out[16], uint32_t *generation) {
    ThreadCtrl &c = ctrl();
    if (c.time_zone_changed.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard<std::mutex> hold(time_zone_lock());
    memcpy(out, c.time_zone, sizeof c.time_zone);
    out[15] = '\0';
    if (generation != nullptr) *generation = c.time_zone_generation;
    return true;
}

void clear_time_zone_changed(uint32_t generation) {
    ThreadCtrl &c = ctrl();
    std::lock_guard<std::mutex> hold(time_zone_lock());
    // Clears only if no newer text arrived. For example, a reader takes generation 5, the host
    // then publishes generation 6, and clear(5) leaves the flag set so that 6 is still read.
    if (c.time_zone_generation == generation)
        c.time_zone_changed.store(0, std::memory_order_release);
}

int32_t debug_mode() {
    return state().print_level.debug_mode;
}

}  // namespace ppp::service
