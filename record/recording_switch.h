// Starts a new recording off the caller's thread. The storage walk and the deletions that make
// room for a new recording can take seconds on a full card; the observation worker hands the
// switch to a short-lived thread of its own and keeps feeding the engine meanwhile.
#ifndef PPP_RECORDING_SWITCH_H
#define PPP_RECORDING_SWITCH_H

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "util/clock.h"

namespace ppp::record {

// Used by one owner thread; the helper thread only reads the name and writes the result.
class RecordingSwitch {
  public:
    RecordingSwitch() = default;
    ~RecordingSwitch();  // waits for a switch still running
    RecordingSwitch(const RecordingSwitch &) = delete;
    RecordingSwitch &operator=(const RecordingSwitch &) = delete;

    // Starts CloseAndRecfgRecordDataFile(zone, 15) on a thread of its own, `tag` travelling with
    // it. False when a switch is still running or no thread could be made; nothing started then.
    bool start(const char *zone, uint32_t tag);
    // True while a started switch has not yet been collected by finished().
    bool busy() const { return started_; }
    // When the started switch has ended: true, with its result and tag; the thread is joined.
    bool finished(int *rc, uint32_t *tag);

  private:
    static void *run(void *self);

    pthread_t thread_{};    // owner thread only
    bool started_ = false;  // owner thread only
    char zone_[16] = {};    // written before the thread starts, then only read
    // The starting worker's stop token, bound by the helper thread: the worker's Stop ends the
    // storage walk. Written before the thread starts, then only read.
    const ppp::clock::StopToken *token_ = nullptr;
    uint32_t tag_ = 0;               // owner thread only
    std::atomic<bool> done_{false};  // set by the helper thread when rc_ holds the result
    std::atomic<int> rc_{0};         // written by the helper thread before done_
};

}  // namespace ppp::record

#endif
