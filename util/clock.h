// The time seam. Every sleep and every read of the monotonic clock in the library goes through
// these functions, so that a test can run the long pauses of the workers (5 s power settling,
// 10 s read pause, 60 s caster stall) faster. In production the scale is 1 and nothing changes.
#ifndef PPP_UTIL_CLOCK_H
#define PPP_UTIL_CLOCK_H

#include <cstdint>
#include <ctime>

namespace ppp::clock {

// Monotonic time [ns]. With a speed-up factor k, time since the factor was set runs k times
// faster than CLOCK_MONOTONIC; it never goes backwards when the factor changes.
int64_t monotonic_ns();

// Sleeps for `req` of (scaled) time. Returns 0, or -1 with errno EINTR and the unslept (scaled)
// time in `rem` when a signal interrupted the sleep, like nanosleep.
int sleep(const timespec &req, timespec *rem);

// Convenience for internal code: sleep `ms` milliseconds of scaled time, ignoring signals.
void sleep_ms(int64_t ms);

// Test hook: run the clock `factor` times faster (1 = real time). Not exported.
void set_speedup(uint32_t factor);
uint32_t speedup();

}  // namespace ppp::clock

#endif
