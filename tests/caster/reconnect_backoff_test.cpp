// The caster worker's reconnect back-off on its own: steps, jitter, starting over, reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "service/reconnect_backoff.h"

namespace {

using ppp::service::BackoffSettings;
using ppp::service::ReconnectBackoff;

constexpr BackoffSettings kNoJitter{2000, 60000, 0, 60000};

// Each call returns the current step and then multiplies it by two once per failed attempt, up to
// the cap. With two attempts per failure the waits go 2000, then 2000·4 = 8000, then 8000·4 =
// 32000; the next step, 128000, is clamped to 60000.
TEST(ReconnectBackoff, StepsDoublePerFailedAttemptUpToTheCap) {
    const struct {
        const char *legend;
        int failed;  // attempts per failure
        std::vector<int64_t> waits;
    } cases[] = {
        {"a connection that ended before data: one attempt",
         1,
         {2000, 4000, 8000, 16000, 32000, 60000, 60000}},
        {"a failed login: its two ways", 2, {2000, 8000, 32000, 60000, 60000}},
    };
    for (const auto &c : cases) {
        ReconnectBackoff b(kNoJitter, 1);
        for (size_t i = 0; i < c.waits.size(); ++i) {
            EXPECT_EQ(b.after_failure(c.failed), c.waits[i]) << c.legend << ", failure " << i;
        }
    }
    // The production settings start from the same 2000 ms first step.
    EXPECT_EQ(ReconnectBackoff(ppp::service::caster_backoff_settings(), 1).step_ms(), 2000);
}

TEST(ReconnectBackoff, JitterSpreadsEachWaitByAQuarterWithinTheCap) {
    // A jitter field of 25 spreads the first step of 2000 over 1500..2500; the fixed seed 12345
    // makes the draws repeatable.
    ReconnectBackoff b({2000, 60000, 25, 60000}, 12345);
    int64_t low = 1 << 30, high = 0;
    for (int i = 0; i < 2000; ++i) {
        // A failure with zero attempts does not grow the step, so every draw here spreads around
        // 2000.
        const int64_t w = b.after_failure(0);  // stays at the first step
        low = std::min(low, w);
        high = std::max(high, w);
    }
    // With 2000 draws, the extremes must come close to both ends of the spread: the lowest under
    // 1550 and the highest over 2450.
    EXPECT_GE(low, 1500);
    EXPECT_LT(low, 1550);
    EXPECT_LE(high, 2500);
    EXPECT_GT(high, 2450);
    // Ten one-attempt failures bring the step to the 60000 cap. A quarter below it is 45000, and
    // the upper side is clipped at the cap instead of reaching 75000.
    for (int i = 0; i < 10; ++i) b.after_failure(1);
    for (int i = 0; i < 2000; ++i) {
        const int64_t w = b.after_failure(0);
        EXPECT_GE(w, 45000);
        EXPECT_LE(w, 60000) << "the cap bounds every wait";
    }
    // Two receivers do not draw the same waits.
    ReconnectBackoff a({2000, 60000, 25, 60000}, 1), c({2000, 60000, 25, 60000}, 2);
    // Seeds 1 and 2 must give different sequences: at most 4 of the 20 paired draws may coincide.
    int same = 0;
    for (int i = 0; i < 20; ++i) same += a.after_failure(0) == c.after_failure(0);
    EXPECT_LT(same, 5);
}

TEST(ReconnectBackoff, LossAfterDataRetriesAtOnceAndSixtySecondsOfDataStartOver) {
    ReconnectBackoff b(kNoJitter, 1);
    // The first loss returns 0 and the step stays 2000. The second returns that 2000 and raises
    // the step to 4000, so the failure that follows returns 4000 and leaves 8000.
    EXPECT_EQ(b.after_loss(), 0) << "a healthy stream lost: at once";
    EXPECT_EQ(b.after_loss(), 2000) << "lost again before it was healthy";
    EXPECT_EQ(b.after_failure(1), 4000);
    // 59999 ms of data is one short of the reset, so the step stays at 8000. At 60000 it drops
    // back to 2000, and the next loss again retries at once.
    b.carried_data(59999);
    EXPECT_EQ(b.step_ms(), 8000) << "not yet 60 s of data";
    b.carried_data(60000);
    EXPECT_EQ(b.step_ms(), 2000);
    EXPECT_EQ(b.after_loss(), 0);
    EXPECT_EQ(b.after_failure(1), 2000);
}

TEST(ReconnectBackoff, RepeatedFailuresAreReportedOncePerStepWithTheirCount) {
    ReconnectBackoff b(kNoJitter, 1);
    unsigned skipped = 99;
    EXPECT_TRUE(b.report_due(0, &skipped)) << "the first attempt";
    EXPECT_EQ(skipped, 0u);
    b.after_failure(2);  // step now 8 s
    // The first report was at 0. Calls at 2000, 12000 and 40000 all come before the step then in
    // force (8000, 32000, 60000) has passed since that report, so each is refused and counted.
    EXPECT_FALSE(b.report_due(2000, &skipped));
    b.after_failure(2);  // 32 s
    EXPECT_FALSE(b.report_due(12000, &skipped));
    b.after_failure(2);  // 60 s
    EXPECT_FALSE(b.report_due(40000, &skipped));
    b.after_failure(2);
    // 100000 is more than the 60000 step past the report at 0, so this call reports and hands back
    // the three refused calls.
    EXPECT_TRUE(b.report_due(100000, &skipped)) << "a step after the last report";
    EXPECT_EQ(skipped, 3u);
    b.after_failure(2);
    // Carried data makes the next call report at once, with nothing skipped.
    b.carried_data(1000);  // data came: the next attempt is news again
    EXPECT_TRUE(b.report_due(101000, &skipped));
    EXPECT_EQ(skipped, 0u);
}

}  // namespace
