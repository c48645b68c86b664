// The reference engine behind the six engine functions: it frames what it is fed and, on a
// thread of its own, hands the service honest statistics once per engine second. It computes no
// position. Internal (namespace ppp::engine); the exported C functions drive one instance.
#ifndef PPP_ENGINE_REFERENCE_ENGINE_CORE_H
#define PPP_ENGINE_REFERENCE_ENGINE_CORE_H

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/ppp_engine.h"
#include "engine/reference_engine/framing.h"

namespace ppp::engine {

// Answer of the state query (command 52). A data type is "framing" while it has passed at least
// one frame (RTCM3 or UBX) within the last `active_window` engine seconds. Re-evaluated once per
// engine second while the engine runs; 0 while it is stopped.
enum EngineState : int32_t {
    kStateIdle = 0,    // no data type framing
    kStateObs = 1,     // observations framing, SSR not
    kStateObsSsr = 2,  // observations and SSR framing
    kStateSsr = 3      // SSR framing, observations not
};

constexpr char kEngineVersion[] = "REF1.0";

struct EngineSettings {
    std::chrono::milliseconds tick{1000};  // real length of one engine second
    uint32_t quiet_alert = 5;              // engine seconds without bytes before a "no data" note
    uint32_t quiet_repeat = 60;            // then repeated every this many engine seconds
    uint32_t active_window = 5;            // see EngineState
};

class ReferenceEngine {
  public:
    explicit ReferenceEngine(EngineSettings settings = {});
    ~ReferenceEngine();
    ReferenceEngine(const ReferenceEngine &) = delete;
    ReferenceEngine &operator=(const ReferenceEngine &) = delete;

    // The six engine calls, with the results of the C interface.
    int init(const PPPSolCallbacks_t *cb);
    int ctrl(int cmd, void *data, int *len);
    int load(int type, const void *buf, int len);
    int start();
    int stop();
    static int version(char *out);

    // Snapshot of the framing statistics of one data type (0 SSR, 1 observations).
    StreamStats stats(int type) const;

  private:
    // What the engine thread remembers of one data type between two engine seconds.
    struct Watch {
        uint64_t bytes = 0;
        uint64_t frames = 0;
        uint64_t failures = 0;
        uint32_t quiet = 0;        // engine seconds without new bytes
        uint32_t since_frame = 0;  // engine seconds since the last new passed frame
        bool seen = false;         // bytes arrived since start
    };
    struct Feed {
        mutable std::mutex lock;  // guards framer (loads come from two worker threads)
        StreamFramer framer;
    };

    void run();
    void report();
    void prime_watches();
    // Fills one text field of the record and its length (0 = nothing new).
    void put_text(int text_offset, int len_offset, size_t field, const char *text, size_t n);

    const EngineSettings settings_;
    std::array<Feed, 2> feeds_;  // index = data type

    std::atomic<PPPSolResultCb> result_cb_{nullptr};  // atomic: set by init, read by the thread
    std::atomic<int32_t> state_{kStateIdle};          // atomic: written by the thread, read by ctrl

    std::mutex control_lock_;  // guards thread_ (start and stop are serialised on it)
    std::thread thread_;

    std::mutex wake_lock_;  // guards stop_
    std::condition_variable wake_;
    bool stop_ = true;

    // Engine thread only (prepared by start before the thread exists, read after the join).
    std::vector<uint8_t> record_;  // the result record, PPP_RES_RECORD_SIZE bytes, allocated once
    std::array<Watch, 2> watch_;
    int32_t reported_state_ = kStateIdle;
};

}  // namespace ppp::engine

#endif
