#include "util/clock.h"

#include <atomic>
#include <cerrno>
#include <mutex>

namespace ppp::clock {
namespace {

int64_t raw_monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The scaled clock is anchored where the factor last changed, so it stays continuous: it reads
// anchor_scaled + (raw - anchor_raw) * factor. The three values change together and are read
// together under g_anchor_lock, and raw is read under it too, so that no reader ever sees the
// clock go back. Until a test first changes the speed the clock is the raw one, without the lock.
std::mutex g_anchor_lock;
std::atomic<bool> g_scaled{false};  // atomic: set once by the first speed change, never cleared
std::atomic<uint32_t> g_factor{1};  // guarded by g_anchor_lock for writes; atomic for sleeps
int64_t g_anchor_raw = 0;           // guarded by g_anchor_lock
int64_t g_anchor_scaled = 0;        // guarded by g_anchor_lock

// The scaled time at `raw`; g_anchor_lock held.
int64_t scaled_at(int64_t raw) {
    return g_anchor_scaled + (raw - g_anchor_raw) * static_cast<int64_t>(g_factor.load());
}

}  // namespace

int64_t monotonic_ns() {
    if (!g_scaled.load(std::memory_order_acquire)) return raw_monotonic_ns();
    std::lock_guard<std::mutex> hold(g_anchor_lock);
    return scaled_at(raw_monotonic_ns());
}

void set_speedup(uint32_t factor) {
    if (factor == 0) factor = 1;
    std::lock_guard<std::mutex> hold(g_anchor_lock);
    const int64_t raw = raw_monotonic_ns();
    // Before the first change the scaled clock is the raw one: anchor 0, factor 1.
    g_anchor_scaled = scaled_at(raw);
    g_anchor_raw = raw;
    g_factor.store(factor);
    g_scaled.store(true, std::memory_order_release);
}

uint32_t speedup() {
    return g_factor.load(std::memory_order_acquire);
}

int sleep(const timespec &req, timespec *rem) {
    const uint32_t k = speedup();
    if (k <= 1) return nanosleep(&req, rem);
    const int64_t want = static_cast<int64_t>(req.tv_sec) * 1000000000LL + req.tv_nsec;
    if (req.tv_sec < 0 || req.tv_nsec < 0 || req.tv_nsec > 999999999L) {
        errno = EINVAL;
        return -1;
    }
    const int64_t real = want / k;
    timespec r{static_cast<time_t>(real / 1000000000LL), static_cast<long>(real % 1000000000LL)};
    timespec left{};
    const int rc = nanosleep(&r, &left);
    if (rc != 0 && rem != nullptr) {
        const int64_t unslept =
            (static_cast<int64_t>(left.tv_sec) * 1000000000LL + left.tv_nsec) * k;
        rem->tv_sec = static_cast<time_t>(unslept / 1000000000LL);
        rem->tv_nsec = static_cast<long>(unslept % 1000000000LL);
    }
    return rc;
}

void sleep_ms(int64_t ms) {
    if (ms <= 0) return;
    timespec req{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000L)};
    timespec rem{};
    while (sleep(req, &rem) != 0 && errno == EINTR) req = rem;
}

}  // namespace ppp::clock
