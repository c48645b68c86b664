/*
 * Runs CloseAndRecfgRecordDataFile on a helper thread for its owner: start copies the zone and the
 * caller's stop token, run stores the result before setting done_, and finished joins the thread
 * only after done_ is seen.
 */
#include "record/recording_switch.h"

#include <cstring>

#include "record/ppp_log.h"
#include "record/ppp_record.h"

namespace ppp::record {

RecordingSwitch::~RecordingSwitch() {
    // A switch never collected by finished() is joined here, so destruction waits for it to end.
    if (started_) pthread_join(thread_, nullptr);
}

bool RecordingSwitch::start(const char *zone, uint32_t tag) {
    if (started_) return false;
    memset(zone_, 0, sizeof zone_);
    // At most 15 characters are copied, and the memset above keeps the last byte zero as the
    // terminator.
    strncpy(zone_, zone, sizeof zone_ - 1);
    tag_ = tag;
    token_ = ppp::clock::bound_stop_token();
    done_.store(false);
    const int rc = pthread_create(&thread_, nullptr, &RecordingSwitch::run, this);
    if (rc != 0) {
        LogMsg(4, "[%s]-[%d]: no thread for the new recording (%d), it starts in line.\r\n",
               __func__, __LINE__, rc);
        return false;
    }
    started_ = true;
    return true;
}

bool RecordingSwitch::finished(int *rc, uint32_t *tag) {
    if (!started_ || !done_.load()) return false;
    pthread_join(thread_, nullptr);
    started_ = false;
    *rc = rc_.load();
    *tag = tag_;
    return true;
}

void *RecordingSwitch::run(void *self) {
    auto *s = static_cast<RecordingSwitch *>(self);
    pthread_setname_np(pthread_self(), "thread_Record");
    const ppp::clock::ScopedStopToken bind(s->token_);
    s->rc_.store(CloseAndRecfgRecordDataFile(s->zone_, 15));
    s->done_.store(true);
    return nullptr;
}

}  // namespace ppp::record
