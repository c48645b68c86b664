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

// The scaled clock is anchored where the factor last changed, so it stays continuous.
std::mutex g_anchor_lock;
std::atomic<uint32_t> g_factor{1};        // atomic: read on every clock call
std::atomic<int64_t> g_anchor_raw{0};     // guarded by g_anchor_lock for writes; atomic for reads
std::atomic<int64_t> g_anchor_scaled{0};  // guarded by g_anchor_lock for writes; atomic for reads

}  // namespace

int64_t monotonic_ns() {
    const uint32_t k = g_factor.load(std::memory_order_acquire);
    const int64_t raw = raw_monotonic_ns();
    if (k <= 1 && g_anchor_raw.load(std::memory_order_relaxed) == 0) return raw;
    const int64_t base_raw = g_anchor_raw.load(std::memory_order_acquire);
    const int64_t base_scaled = g_anchor_scaled.load(std::memory_order_acquire);
    return base_scaled + (raw - base_raw) * static_cast<int64_t>(k);
}

void set_speedup(uint32_t factor) {
    if (factor == 0) factor = 1;
    std::lock_guard<std::mutex> hold(g_anchor_lock);
    const int64_t now_scaled = monotonic_ns();
    g_anchor_raw.store(raw_monotonic_ns(), std::memory_order_release);
    g_anchor_scaled.store(now_scaled, std::memory_order_release);
    g_factor.store(factor, std::memory_order_release);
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
