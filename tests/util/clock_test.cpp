#include <gtest/gtest.h>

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
        EXPECT_GE(c - b, 1000000000LL);
    }
    EXPECT_GE(ppp::clock::monotonic_ns(), a);
    EXPECT_EQ(ppp::clock::speedup(), 1u);
}

TEST(Clock, BootTimestampIsSecondsOfTheSeam) {
    const double t = tstampSinceBootUp();
    const double seam = static_cast<double>(ppp::clock::monotonic_ns()) * 1e-9;
    EXPECT_NEAR(t, seam, 0.5);
}

}  // namespace
