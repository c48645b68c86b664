// When the caster worker tries its next login after a failure. Internal.
#ifndef PPP_SERVICE_RECONNECT_BACKOFF_H
#define PPP_SERVICE_RECONNECT_BACKOFF_H

#include <cstdint>

namespace ppp::service {

struct BackoffSettings {
    int64_t start_ms;    // wait after the first failure
    int64_t cap_ms;      // no wait is longer
    int jitter_percent;  // each wait is drawn evenly from the step less or plus this share
    int64_t healthy_ms;  // a connection that carried data this long starts the back-off over
};

// The caster worker's settings: 2 s doubling to the build's cap (PPP_CASTER_BACKOFF_CAP_S),
// ±25 % jitter, starting over after 60 s of correction data.
BackoffSettings caster_backoff_settings();

// The reconnect back-off of one worker (one thread; not shared). Every failed connection attempt
// doubles the step, up to the cap; each wait is the step with jitter, so that a fleet of
// receivers does not reconnect in lock-step after a caster outage.
class ReconnectBackoff {
  public:
    ReconnectBackoff(const BackoffSettings &settings, uint32_t seed);

    // `failed` connection attempts in a row just failed (a login is two: its NTRIP 2.0 and 1.0
    // ways; a connection that ended before any data is one). The wait before the next one [ms].
    int64_t after_failure(int failed);
    // A connection that carried data ended: 0 (log in again at once) the first time since the
    // back-off started over, else the wait of one failure.
    int64_t after_loss();
    // The current connection has carried data for `ms`; from healthy_ms on the back-off starts
    // over.
    void carried_data(int64_t ms);
    // Starts over: the next failure waits start_ms, the next loss retries at once.
    void reset();
    int64_t step_ms() const { return step_ms_; }

    // Whether the messages of the attempt that begins at `now_ms` are given at their level:
    // always after a success, and while attempts keep failing at most once per step. When it
    // is, `skipped` receives the number of attempts since the last one that was.
    bool report_due(int64_t now_ms, unsigned *skipped);

  private:
    int64_t jittered(int64_t step);

    BackoffSettings settings_;
    uint32_t random_;           // xorshift32 state, never 0
    int64_t step_ms_;           // the step of the next failure
    bool immediate_ok_ = true;  // the next loss retries at once
    bool failing_ = false;      // the last attempt failed
    int64_t reported_at_ms_ = 0;
    unsigned unreported_ = 0;  // attempts since the last reported one
};

}  // namespace ppp::service

#endif
