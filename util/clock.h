// The time seam. Every sleep and every read of the monotonic clock in the library goes through
// these functions, so that a test can run the long pauses of the workers (5 s power settling,
// 10 s read pause, 60 s caster stall) faster. In production the scale is 1 and nothing changes.
//
// It also carries the stop wake-up of the worker threads. A worker binds a stop token to its
// thread when it starts: its run_mode word and a wake descriptor. Whoever stops the worker
// writes 0 into the word and then signals the descriptor (signal_wake). From then on every
// sleep of this seam and every internal descriptor wait (transport/fd_wait.h) on that thread
// ends at once, so the worker sees run_mode 0 within a few milliseconds whatever it was doing.
// Threads without a token sleep and wait exactly as before.
#ifndef PPP_UTIL_CLOCK_H
#define PPP_UTIL_CLOCK_H

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <ctime>

namespace ppp::clock {

// Monotonic time [ns]. With a speed-up factor k, time since the factor was set runs k times
// faster than CLOCK_MONOTONIC; it never goes backwards when the factor changes.
int64_t monotonic_ns();

// Sleeps for `req` of (scaled) time. Returns 0, or -1 with the unslept (scaled) time in `rem`
// and errno EINTR when a signal interrupted the sleep, like nanosleep, or errno ECANCELED when
// the calling thread's worker was told to stop.
int sleep(const timespec &req, timespec *rem);

// Convenience for internal code: sleep `ms` milliseconds of scaled time. A signal does not end
// the sleep (it goes on for the time left). Returns false when it ended early because the
// calling thread's worker was told to stop, true otherwise.
bool sleep_ms(int64_t ms);

// Test hook: run the clock `factor` times faster (1 = real time). Not exported.
void set_speedup(uint32_t factor);
uint32_t speedup();

// A worker thread's stop token. Both members must outlive the binding; one thread at a time
// waits on a wake descriptor.
struct StopToken {
    const std::atomic<int32_t> *run_mode = nullptr;  // the worker's run_mode word; 0 = stop
    int wake_fd = -1;                                // an eventfd from make_wake_fd
};

// Binds `token` to the calling thread (null unbinds). Workers bind at thread start.
void bind_stop_token(const StopToken *token);

// Binds a token for the life of the object and unbinds it after.
class ScopedStopToken {
  public:
    explicit ScopedStopToken(const StopToken *token) { bind_stop_token(token); }
    ~ScopedStopToken() { bind_stop_token(nullptr); }
    ScopedStopToken(const ScopedStopToken &) = delete;
    ScopedStopToken &operator=(const ScopedStopToken &) = delete;
};

// The token bound to the calling thread, or null. A helper thread that works for a worker binds
// the worker's token, so that the worker's Stop ends its work too.
const StopToken *bound_stop_token();

// True when the calling thread has a token whose run_mode word is 0.
bool stop_requested();

// A new wake descriptor (a non-blocking, close-on-exec eventfd), or -1 with errno.
int make_wake_fd();
// Wakes every wait of the thread that bound a token with `wake_fd`. Call it after writing 0
// into the token's run_mode word. Async-signal-safe; a negative descriptor is ignored.
void signal_wake(int wake_fd);
// Takes a pending signal off `wake_fd`, so that a new worker does not see an old stop.
void drain_wake(int wake_fd);

// What poll_or_stop returns when the calling thread's worker was told to stop.
constexpr int kStopped = -2;

// poll(2) of `fds` (n entries, 0 to 4; null when 0) for at most `real_ns` nanoseconds of real
// time, also watching the calling thread's wake descriptor. Returns what poll returns (the
// number of ready entries, 0 on time-out, -1 with errno, EINTR for a signal: the caller decides
// whether to go on), or kStopped as soon as the thread's worker is told to stop.
int poll_or_stop(pollfd *fds, int n, int64_t real_ns);

}  // namespace ppp::clock

#endif
