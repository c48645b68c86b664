#include "engine/reference_engine/reference_engine_core.h"

#include <pthread.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace ppp::engine {
namespace {

// Text field sizes of the result record, terminator included.
constexpr size_t kKind0Field = 256;
constexpr size_t kKind1Field = 128;
constexpr size_t kKind2Field = 256;
constexpr size_t kKind3Field = 128;

constexpr size_t kTopTypes = 4;  // RTCM3 message types listed per line
constexpr size_t kTopIds = 3;    // UBX class-id pairs listed per line

// A text line built from whole pieces: a piece that does not fit is left out with every piece
// after it, so a line is never cut inside a number. Room for "\n" and the terminator is kept.
class Line {
  public:
    Line(char *out, size_t field) : out_(out), cap_(field - 2) { out_[0] = '\0'; }

    __attribute__((format(printf, 2, 3))) void add(const char *fmt, ...) {
        if (full_) return;
        char piece[96];
        va_list ap;
        va_start(ap, fmt);
        const int n = vsnprintf(piece, sizeof piece, fmt, ap);
        va_end(ap);
        if (n < 0 || static_cast<size_t>(n) >= sizeof piece || len_ + n > cap_) {
            full_ = true;
            return;
        }
        memcpy(out_ + len_, piece, static_cast<size_t>(n));
        len_ += static_cast<size_t>(n);
        out_[len_] = '\0';
    }

    // Ends the line with "\n"; returns its length without the terminator.
    size_t finish() {
        out_[len_++] = '\n';
        out_[len_] = '\0';
        return len_;
    }
    bool empty() const { return len_ == 0; }

  private:
    char *out_;
    size_t cap_;
    size_t len_ = 0;
    bool full_ = false;
};

void put_i32(uint8_t *p, int32_t v) {
    memcpy(p, &v, sizeof v);  // the service reads the lengths as native int32
}

void describe(Line &line, const char *name, const StreamStats &s) {
    line.add("REF %s: bytes=%" PRIu64 " skipped=%" PRIu64, name, s.bytes, s.skipped);
    line.add(" rtcm3 frames=%" PRIu64 " crc_fail=%" PRIu64, s.rtcm3.frames, s.rtcm3.failures);
    line.add(" ubx frames=%" PRIu64 " ck_fail=%" PRIu64, s.ubx.frames, s.ubx.failures);
    const char *sep = " types=";
    for (const auto &kv : s.rtcm3.keys.top(kTopTypes)) {
        line.add("%s%" PRIu32 ":%" PRIu64, sep, kv.first, kv.second);
        sep = ",";
    }
    sep = " ids=";
    for (const auto &kv : s.ubx.keys.top(kTopIds)) {
        line.add("%s%02" PRIX32 "-%02" PRIX32 ":%" PRIu64, sep, kv.first >> 8, kv.first & 0xFFu,
                 kv.second);
        sep = ",";
    }
}

const char *state_text(int32_t state) {
    switch (state) {
        case kStateObs:
            return "observations framing";
        case kStateObsSsr:
            return "observations and SSR framing";
        case kStateSsr:
            return "SSR framing, no observations";
        default:
            return "no data framing";
    }
}

// True on the engine seconds when a silence of `quiet` seconds is worth a note.
bool quiet_note_due(uint32_t quiet, const EngineSettings &s) {
    if (quiet < s.quiet_alert) return false;
    return quiet == s.quiet_alert ||
           (s.quiet_repeat > 0 && (quiet - s.quiet_alert) % s.quiet_repeat == 0);
}

// The engine whose thread this is (null on every other thread). A call from the engine's own
// thread (made by the result callback) must neither join that thread nor wait for a stop that
// is joining it.
thread_local const ReferenceEngine *t_own_engine = nullptr;

}  // namespace

ReferenceEngine::ReferenceEngine(EngineSettings settings)
    : settings_(settings), record_(PPP_RES_RECORD_SIZE, 0) {}

ReferenceEngine::~ReferenceEngine() {
    stop();
}

int ReferenceEngine::init(const PPPSolCallbacks_t *cb) {
    if (cb == nullptr) return -1;
    result_cb_.store(cb->result_cb);
    return 0;
}

int ReferenceEngine::ctrl(int cmd, void *data, int *len) {
    switch (cmd) {
        case PPP_ENGINE_CMD_SYSTEM_ENABLE:
            return data != nullptr && len != nullptr && *len == 16 ? 0 : -1;
        case PPP_ENGINE_CMD_FREQUENCIES:
            return data != nullptr && len != nullptr && *len == 32 ? 0 : -1;
        case PPP_ENGINE_CMD_STATE: {
            if (data == nullptr) return -1;
            const int32_t state = state_.load();
            memcpy(data, &state, sizeof state);
            return 0;
        }
        case PPP_ENGINE_CMD_NEW_SERVER:
            return 0;  // never names a server: the length stays as given
        default:
            return 0;  // host commands are accepted and change nothing here
    }
}

int ReferenceEngine::load(int type, const void *buf, int len) {
    if ((type != PPP_ENGINE_DATA_SSR && type != PPP_ENGINE_DATA_OBS) || buf == nullptr || len < 1) {
        return -1;
    }
    Feed &f = feeds_[static_cast<size_t>(type)];
    std::lock_guard<std::mutex> hold(f.lock);
    f.framer.feed(static_cast<const uint8_t *>(buf), static_cast<size_t>(len));
    return 0;
}

StreamStats ReferenceEngine::stats(int type) const {
    const Feed &f = feeds_[type == PPP_ENGINE_DATA_SSR ? 0 : 1];
    std::lock_guard<std::mutex> hold(f.lock);
    return f.framer.stats();
}

int ReferenceEngine::start() {
    if (t_own_engine == this) {
        // Running already, unless a stop is under way, which a start from here cannot undo.
        std::lock_guard<std::mutex> wake(wake_lock_);
        return stop_ ? -1 : 0;
    }
    std::lock_guard<std::mutex> hold(control_lock_);
    {
        std::lock_guard<std::mutex> wake(wake_lock_);
        if (thread_.joinable() && !stop_) return 0;  // already running: one thread only
    }
    // A stop asked from the engine thread itself left the thread to end on its own.
    if (thread_.joinable()) thread_.join();
    prime_watches();
    {
        std::lock_guard<std::mutex> wake(wake_lock_);
        stop_ = false;
    }
    try {
        thread_ = std::thread(&ReferenceEngine::run, this);
    } catch (const std::system_error &) {
        std::lock_guard<std::mutex> wake(wake_lock_);
        stop_ = true;
        return -1;
    }
    return 0;
}

int ReferenceEngine::stop() {
    if (t_own_engine == this) {
        // The thread ends after this pass; the next start or stop joins it.
        std::lock_guard<std::mutex> wake(wake_lock_);
        stop_ = true;
        state_.store(kStateIdle);
        return 0;
    }
    std::lock_guard<std::mutex> hold(control_lock_);
    {
        std::lock_guard<std::mutex> wake(wake_lock_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    state_.store(kStateIdle);
    return 0;
}

int ReferenceEngine::version(char *out) {
    if (out == nullptr) return -1;
    static_assert(sizeof kEngineVersion <= 8, "the version buffer holds 8 bytes");
    memcpy(out, kEngineVersion, sizeof kEngineVersion);
    return 0;
}

void ReferenceEngine::prime_watches() {
    for (int t = 0; t < 2; ++t) {
        const StreamStats s = stats(t);
        Watch &w = watch_[static_cast<size_t>(t)];
        w = Watch{};
        w.bytes = s.bytes;
        w.frames = s.rtcm3.frames + s.ubx.frames;
        w.failures = s.rtcm3.failures + s.ubx.failures;
        w.since_frame = settings_.active_window;  // frames from before the start are not news
    }
    reported_state_ = kStateIdle;
    state_.store(kStateIdle);
}

void ReferenceEngine::run() {
    pthread_setname_np(pthread_self(), "ref_engine");
    t_own_engine = this;
    auto next = std::chrono::steady_clock::now() + settings_.tick;
    std::unique_lock<std::mutex> lock(wake_lock_);
    while (!stop_) {
        if (wake_.wait_until(lock, next, [this] { return stop_; })) break;
        lock.unlock();
        report();
        lock.lock();
        next += settings_.tick;
        const auto now = std::chrono::steady_clock::now();
        if (next <= now) next = now + settings_.tick;  // a slow callback: no burst of catch-up
    }
}

void ReferenceEngine::put_text(int text_offset, int len_offset, size_t field, const char *text,
                               size_t n) {
    if (n >= field) n = 0;  // cannot happen: lines are built within their field
    memcpy(&record_[static_cast<size_t>(text_offset)], text, n);
    record_[static_cast<size_t>(text_offset) + n] = '\0';
    put_i32(&record_[static_cast<size_t>(len_offset)], static_cast<int32_t>(n));
}

void ReferenceEngine::report() {
    StreamStats snap[2] = {stats(PPP_ENGINE_DATA_SSR), stats(PPP_ENGINE_DATA_OBS)};
    static const char *const kName[2] = {"ssr", "obs"};
    uint64_t new_failures[2] = {0, 0};
    bool active[2] = {false, false};
    for (size_t t = 0; t < 2; ++t) {
        const StreamStats &s = snap[t];
        Watch &w = watch_[t];
        if (s.bytes != w.bytes) {
            w.bytes = s.bytes;
            w.quiet = 0;
            w.seen = true;
        } else if (w.quiet < UINT32_MAX) {
            ++w.quiet;
        }
        const uint64_t frames = s.rtcm3.frames + s.ubx.frames;
        if (frames != w.frames) {
            w.frames = frames;
            w.since_frame = 0;
        } else if (w.since_frame < UINT32_MAX) {
            ++w.since_frame;
        }
        const uint64_t failures = s.rtcm3.failures + s.ubx.failures;
        new_failures[t] = failures - w.failures;
        w.failures = failures;
        active[t] = w.frames > 0 && w.since_frame < settings_.active_window;
    }
    const bool obs = active[PPP_ENGINE_DATA_OBS];
    const bool ssr = active[PPP_ENGINE_DATA_SSR];
    const int32_t state = obs ? (ssr ? kStateObsSsr : kStateObs) : (ssr ? kStateSsr : kStateIdle);
    state_.store(state);

    char text[kKind0Field];
    {
        Line line(text, kKind0Field);
        describe(line, kName[PPP_ENGINE_DATA_OBS], snap[PPP_ENGINE_DATA_OBS]);
        const size_t n = line.finish();
        put_text(PPP_RES_KIND0_TEXT, PPP_RES_KIND0_LEN, kKind0Field, text, n);
    }
    {
        Line line(text, kKind1Field);
        describe(line, kName[PPP_ENGINE_DATA_SSR], snap[PPP_ENGINE_DATA_SSR]);
        const size_t n = line.finish();
        put_text(PPP_RES_KIND1_TEXT, PPP_RES_KIND1_LEN, kKind1Field, text, n);
    }
    {
        // Notes: silence on a data type (SSR only once it has flowed) and frames failing checks.
        Line line(text, kKind2Field);
        const Watch &wo = watch_[PPP_ENGINE_DATA_OBS];
        const Watch &ws = watch_[PPP_ENGINE_DATA_SSR];
        if (quiet_note_due(wo.quiet, settings_)) {
            line.add("REF obs: no observation data for %" PRIu32 " s", wo.quiet);
        }
        if (ws.seen && quiet_note_due(ws.quiet, settings_)) {
            line.add("%sREF ssr: no SSR data for %" PRIu32 " s", line.empty() ? "" : "; ",
                     ws.quiet);
        }
        for (size_t t = 0; t < 2; ++t) {
            if (new_failures[t] == 0) continue;
            line.add("%sREF %s: frames failing their check: %" PRIu64, line.empty() ? "" : "; ",
                     kName[t], new_failures[t]);
        }
        const size_t n = line.empty() ? 0 : line.finish();
        put_text(PPP_RES_KIND2_TEXT, PPP_RES_KIND2_LEN, kKind2Field, text, n);
    }
    {
        Line line(text, kKind3Field);
        if (state != reported_state_) {
            line.add("REF state %" PRId32 " -> %" PRId32 ": %s", reported_state_, state,
                     state_text(state));
            reported_state_ = state;
        }
        const size_t n = line.empty() ? 0 : line.finish();
        put_text(PPP_RES_KIND3_TEXT, PPP_RES_KIND3_LEN, kKind3Field, text, n);
    }
    record_[PPP_RES_NEW_SERVER] = 0;
    put_i32(&record_[PPP_RES_RAW_LEN], 0);

    const PPPSolResultCb cb = result_cb_.load();
    if (cb != nullptr) cb(record_.data());
}

}  // namespace ppp::engine
