// The service's process-wide state: the configuration store and the thread control block.
// Internal to the library.
#ifndef PPP_SERVICE_STATE_H
#define PPP_SERVICE_STATE_H

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "service/qev_ppp_types.h"
#include "util/clock.h"

namespace ppp::service {

enum Worker { kCaster = 0, kSatellite = 1, kB2b = 2, kGnss = 3, kWorkerCount = 4 };

// run_mode values of a worker loop.
enum RunMode { kRunStop = 0, kRunConnect = 1, kRunRead = 2, kRunReconnect = 3 };

// status values published by the workers.
enum Status {
    kStatusStalled = -2,  // caster: no data for more than 60 s
    kStatusFailed = -3,   // source failed
    kStatusStopped = -1,
    kStatusStarted = 0,
    kStatusConnecting = 1,
    kStatusReading = 2,
    kStatusEnded = 3
};

// Pipe descriptor slots.
enum Pipe { kPipeGnssIn = 0, kPipeResultOut = 1, kPipeB2bIn = 2, kPipeResultOut2 = 3 };

// The configuration store. Zeroed and filled by InitQEVPPPService on the host's thread before
// any worker exists; afterwards read by the workers.
struct ServiceState {
    // The SSR caster record: guarded by caster_lock (the engine thread may replace the server
    // while the caster worker logs in).
    PPPServerAttri_t ssr_server;
    PPPServerAttri_t solve_server;  // written only by Init
    PPPPrintLevel_t print_level;    // written only by Init
    PPPUartAttri_t uart;            // guarded by uart_lock (Init writes, the host may read)
    void (*event_cb)(int);          // written only by Init
    // Satellite record: guarded by satellite_lock (the satellite worker fills the
    // identification while the host may read it through CtrlQEVPPPService).
    QEVPPPSDKSatelliteAttriDef_t satellite;
    std::atomic<int32_t> ssr_source;  // atomic: set by Init and by host commands
    std::atomic<int32_t> b2b_mode;    // atomic: set by Init and by host commands
    int32_t engine_option;            // written only by Init
    std::atomic<int32_t> pppd_state;  // atomic: set by Init and by engine event 5
};

// The thread control block.
struct ThreadCtrl {
    pthread_t handle[kWorkerCount];  // guarded by host_call_lock (Init, Start and Stop)
    std::atomic<int32_t> run_mode[kWorkerCount];  // atomic: Stop writes 0, workers advance it
    int32_t status[kWorkerCount];                 // guarded by status_lock()
    std::atomic<int32_t> server_changed;          // atomic: engine thread sets, caster clears
    std::atomic<int32_t> time_zone_changed;       // atomic: set by host/engine, GNSS worker clears
    char time_zone[16];                           // guarded by time_zone_lock
    uint32_t time_zone_generation;  // guarded by time_zone_lock: one more for every new text
    // atomic: each owned by one worker; the input pipes stay open across Stop, Init closes them
    std::atomic<int> pipe_fd[4];
};

ServiceState &state();
ThreadCtrl &ctrl();

// Guards ThreadCtrl::status. It lives for the whole process, so a state query after Stop
// never meets a destroyed lock.
std::mutex &status_lock();
// Guards ServiceState::ssr_server.
std::mutex &caster_lock();
// Guards ServiceState::satellite.
std::mutex &satellite_lock();
// Guards ThreadCtrl::time_zone.
std::mutex &time_zone_lock();

// Wake-up slots: one per worker, and one for the result worker, which follows the GNSS worker's
// run_mode word. Each slot is waited on by one thread at a time.
enum WakeSlot { kWakeResult = kWorkerCount, kWakeSlots = kWorkerCount + 1 };

// The stop token of `slot`: its run_mode word and its wake descriptor (made once per process).
const ppp::clock::StopToken *stop_token(int slot);

// Tells worker `w` to stop: run_mode 0 first, then its wake-ups (for the GNSS worker also the
// result worker's), so that every sleep and wait of the worker ends at once.
void request_stop(Worker w);

// Takes any left-over stop signal off `slot`'s wake descriptor; only while no thread uses it.
void clear_wake(int slot);

// Held for the life of a service thread: binds the stop token of `slot` and marks the thread as
// one of the service's own (for a host call made from a host callback on it).
class WorkerScope {
  public:
    explicit WorkerScope(int slot);
    ~WorkerScope();
    WorkerScope(const WorkerScope &) = delete;
    WorkerScope &operator=(const WorkerScope &) = delete;

  private:
    ppp::clock::ScopedStopToken token_;
};

// True on one of the service's own threads.
bool on_worker_thread();

// Serialises InitQEVPPPService, StartQEVPPPService, StopQEVPPPService and the Ctrl commands
// that change the configuration. Recursive: Init raises host events on the host's thread, and
// a host callback may call Stop from there.
std::recursive_mutex &host_call_lock();
// Guards ServiceState::uart.
std::mutex &uart_lock();

// Whether the last InitQEVPPPService succeeded (set and read under host_call_lock).
bool initialised();
void set_initialised(bool done);

// Stops the engine and every worker, joins them and discards undelivered results; the caller
// holds host_call_lock and is no worker.
void stop_service();

// The result store's gate (result_delivery.cpp). Closed by Stop before the engine stops, so that
// what the engine hands over from then on is dropped, and opened again by Start and Init.
void accept_results(bool open);
// Empties the result store: what is in it now is never delivered.
void discard_results();

// Publishes a worker's status under the lock.
void set_status(Worker w, int32_t value);
int32_t get_status(Worker w);

// Moves run_mode from `from` to `to` unless Stop wrote 0 in between. Returns whether it moved.
bool advance_run_mode(Worker w, int32_t from, int32_t to);

// Raises a host event through the host's callback, when one was given.
void raise_host_event(int code);

// Copies the current SSR caster record (under its lock).
PPPServerAttri_t ssr_server_snapshot();

// Stores a new time-zone text and marks it pending: `n` characters (at most 15) of `text` go
// over the start of the stored text, the bytes after them stay as they were.
void publish_time_zone(const char *text, size_t n);
// Takes the pending time-zone text: copies it into `out` (16 bytes) and its generation into
// `generation`, and returns true when a text is pending. It stays pending until cleared.
bool pending_time_zone(char out[16], uint32_t *generation);
// Clears the pending mark of the text taken with `generation`; a text that arrived after it was
// taken stays pending.
void clear_time_zone_changed(uint32_t generation);

// debug_mode of the host's print-level record (0 when the host gave none).
int32_t debug_mode();

}  // namespace ppp::service

#endif
