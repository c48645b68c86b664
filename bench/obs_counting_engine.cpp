#include "bench/obs_counting_engine.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "bench/bench_support.h"
#include "engine/ppp_engine.h"

namespace bench {
namespace {

std::mutex g_lock;
std::condition_variable g_arrived;
size_t g_total = 0;  // guarded by g_lock: observation bytes the engine was given
int64_t g_last_ns;   // guarded by g_lock: time of the block that brought g_total

}  // namespace

int64_t wait_total(size_t bytes, int timeout_ms) {
    std::unique_lock<std::mutex> hold(g_lock);
    if (!g_arrived.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                            [&] { return g_total >= bytes; })) {
        return -1;
    }
    return g_last_ns;
}

size_t engine_total() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_total;
}

}  // namespace bench

extern "C" int LoadPPPSolServiceData(int type, const void *, int len) {
    const int64_t t = bench::now_ns();
    if (type != PPP_ENGINE_DATA_OBS || len <= 0) return 0;
    std::lock_guard<std::mutex> hold(bench::g_lock);
    bench::g_total += static_cast<size_t>(len);
    bench::g_last_ns = t;
    bench::g_arrived.notify_all();
    return 0;
}
