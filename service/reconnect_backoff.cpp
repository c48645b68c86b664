/*
 * Schedules the caster worker's reconnects. after_failure and after_loss return the next wait and
 * grow the step, while carried_data and reset start it over. report_due thins the messages of
 * failing attempts, using the same step as its interval.
 */
#include "service/reconnect_backoff.h"

#include <algorithm>

namespace ppp::service {

BackoffSettings caster_backoff_settings() {
    return BackoffSettings{2000, int64_t{PPP_CASTER_BACKOFF_CAP_S} * 1000, 25, 60000};
}

ReconnectBackoff::ReconnectBackoff(const BackoffSettings &settings, uint32_t seed)
    : settings_(settings), random_(seed != 0 ? seed : 0x9e3779b9u), step_ms_(settings.start_ms) {}

// Example: a step of 2000 with 25 % gives a spread of 500, so the wait is 1500 plus random_ %
// 1001, that is 1500 to 2500, then held at cap_ms.
int64_t ReconnectBackoff::jittered(int64_t step) {
    random_ ^= random_ << 13;
    random_ ^= random_ >> 17;
    random_ ^= random_ << 5;
    const int64_t spread = step * settings_.jitter_percent / 100;
    int64_t wait = step;
    if (spread > 0)
        wait += static_cast<int64_t>(random_ % static_cast<uint32_t>(2 * spread + 1)) - spread;
    return std::min(wait, settings_.cap_ms);
}

// The wait uses the step from before the doubling. Two failures from a step of 2000 return about
// 2000 and leave the step at 8000.
int64_t ReconnectBackoff::after_failure(int failed) {
    failing_ = true;
    const int64_t wait = jittered(step_ms_);
    for (int i = 0; i < failed; ++i) step_ms_ = std::min(step_ms_ * 2, settings_.cap_ms);
    return wait;
}

int64_t ReconnectBackoff::after_loss() {
    if (!immediate_ok_) return after_failure(1);
    immediate_ok_ = false;
    failing_ = false;
    return 0;
}

void ReconnectBackoff::carried_data(int64_t ms) {
    failing_ = false;
    if (ms >= settings_.healthy_ms) reset();
}

void ReconnectBackoff::reset() {
    step_ms_ = settings_.start_ms;
    immediate_ok_ = true;
    failing_ = false;
}

bool ReconnectBackoff::report_due(int64_t now_ms, unsigned *skipped) {
    if (failing_ && now_ms - reported_at_ms_ < step_ms_) {
        ++unreported_;
        return false;
    }
    if (skipped != nullptr) *skipped = unreported_;
    unreported_ = 0;
    reported_at_ms_ = now_ms;
    return true;
}

}  // namespace ppp::service
