#include "util/clock.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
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

// The calling thread's stop token; null on threads that are no worker.
thread_local const StopToken *t_token = nullptr;

bool stop_now(const StopToken *t) {
    return t != nullptr && t->run_mode != nullptr && t->run_mode->load() == 0;
}

timespec to_timespec(int64_t ns) {
    if (ns < 0) ns = 0;
    return timespec{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
}

constexpr int kMaxPollFds = 4;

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
    const StopToken *t = t_token;
    if (t != nullptr && t->wake_fd >= 0) {
        if (req.tv_sec < 0 || req.tv_nsec < 0 || req.tv_nsec > 999999999L) {
            errno = EINVAL;
            return -1;
        }
        const int64_t want = static_cast<int64_t>(req.tv_sec) * 1000000000LL + req.tv_nsec;
        const int64_t factor = std::max<uint32_t>(1u, k);
        const int64_t real = want / factor;
        const int64_t start = raw_monotonic_ns();
        const int rc = poll_or_stop(nullptr, 0, real);
        if (rc == 0) return 0;
        const int err = rc == kStopped ? ECANCELED : errno;
        if (rem != nullptr) {
            const int64_t left = std::max<int64_t>(0, real - (raw_monotonic_ns() - start));
            *rem = to_timespec(left * factor);
        }
        errno = err;
        return -1;
    }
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

bool sleep_ms(int64_t ms) {
    if (ms <= 0) return !stop_requested();
    timespec req{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000L)};
    timespec rem{};
    while (sleep(req, &rem) != 0) {
        if (errno == ECANCELED) return false;
        if (errno != EINTR) break;
        req = rem;
    }
    return true;
}

void bind_stop_token(const StopToken *token) {
    t_token = token;
}

const StopToken *bound_stop_token() {
    return t_token;
}

bool stop_requested() {
    return stop_now(t_token);
}

int make_wake_fd() {
    return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

void signal_wake(int wake_fd) {
    if (wake_fd < 0) return;
    const uint64_t one = 1;
    // A full counter (never in practice) is already signalled: the result does not matter.
    [[maybe_unused]] const ssize_t n = write(wake_fd, &one, sizeof one);
}

void drain_wake(int wake_fd) {
    if (wake_fd < 0) return;
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = read(wake_fd, &count, sizeof count);
}

int poll_or_stop(pollfd *fds, int n, int64_t real_ns) {
    if (n < 0 || n > kMaxPollFds || (n > 0 && fds == nullptr)) {
        errno = EINVAL;
        return -1;
    }
    const StopToken *t = t_token;
    if (t == nullptr || t->wake_fd < 0) {
        const timespec ts = to_timespec(real_ns);
        return ppoll(fds, static_cast<nfds_t>(n), &ts, nullptr);
    }
    if (stop_now(t)) return kStopped;
    pollfd all[kMaxPollFds + 1];
    for (int i = 0; i < n; ++i) all[i] = fds[i];
    all[n] = pollfd{t->wake_fd, POLLIN, 0};
    const int64_t end = raw_monotonic_ns() + std::max<int64_t>(0, real_ns);
    for (;;) {
        const timespec ts = to_timespec(end - raw_monotonic_ns());
        int rc = ppoll(all, static_cast<nfds_t>(n + 1), &ts, nullptr);
        if (rc < 0) return -1;  // errno as poll left it (EINTR for a signal)
        if (all[n].revents != 0) {
            if (stop_now(t)) return kStopped;
            // A signal left over from an earlier stop of this descriptor: not for this worker.
            drain_wake(t->wake_fd);
            if (stop_now(t)) return kStopped;
            all[n].revents = 0;
            --rc;
            if (rc == 0 && raw_monotonic_ns() < end) continue;
        }
        for (int i = 0; i < n; ++i) fds[i].revents = all[i].revents;
        return rc;
    }
}

}  // namespace ppp::clock
