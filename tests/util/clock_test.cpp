/*
 * Checks ppp::clock readings under a speed-up factor: time read while the clock runs faster,
 * readings that never decrease while another thread keeps changing the speed, and
 * tstampSinceBootUp agreeing in seconds with monotonic_ns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/test_support.h"
#include "util/clock.h"
#include "util/ppp_util.h"

namespace {

TEST(Clock, MonotonicAcrossSpeedChanges) {
    const int64_t a = ppp::clock::monotonic_ns();
    {
        testsupport::FastClock fast(50);
        const int64_t b = ppp::clock::monotonic_ns();
        EXPECT_GE(b, a);
        ppp::clock::sleep_ms(1000);  // 20 ms of real time
        const int64_t c = ppp::clock::monotonic_ns();
        // Clock time advances by the full 1000 ms even though much less real time passed.
        EXPECT_GE(c - b, 1000000000LL);
    }
    EXPECT_GE(ppp::clock::monotonic_ns(), a);
    EXPECT_EQ(ppp::clock::speedup(), 1u);
}

TEST(Clock, NeverGoesBackWhileAnotherThreadChangesTheSpeed) {
    std::atomic<bool> reading{false};  // atomic: set by the reader once it runs
    std::atomic<bool> done{false};     // atomic: set here, polled by the reader
    int64_t backwards = 0;             // written by the reader only, read after the join
    std::thread reader([&] {
        int64_t last = ppp::clock::monotonic_ns();
        reading.store(true);
        while (!done.load()) {
            const int64_t now = ppp::clock::monotonic_ns();
            if (now < last) ++backwards;
            last = now;
        }
    });
    while (!reading.load()) std::this_thread::yield();
    // The speed flips between 100 and 1 a hundred thousand times while the reader keeps sampling.
    for (int i = 0; i < 100000; ++i) ppp::clock::set_speedup(i % 2 == 0 ? 100 : 1);
    ppp::clock::set_speedup(1);
    done.store(true);
    reader.join();
    EXPECT_EQ(backwards, 0);
}

TEST(Clock, BootTimestampIsSecondsOfTheSeam) {
    const double t = tstampSinceBootUp();
    const double seam = static_cast<double>(ppp::clock::monotonic_ns()) * 1e-9;
    // A half-second tolerance allows for the time between the two readings.
    EXPECT_NEAR(t, seam, 0.5);
}

}  // namespace
