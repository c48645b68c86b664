/*
 * Implements the six exported C engine functions on top of one process-wide record that the test
 * programs and inspects. Each entry point first logs a Call with a copy of its input, then, under
 * the record's mutex, stores what it was given and answers with the result the test set. The test
 * side programs results and one-shot hooks, reads back calls and loaded bytes, and fires the
 * callbacks captured by InitPPPSolService on a fresh thread. reset() is meant to run between
 * tests, since the record lives for the whole process.
 */
#include "engine/test_engine/test_engine.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace test_engine {
namespace {

// Shared by the exported functions and the test helpers. `changed` is notified after every
// recorded call and every load, which is what wakes wait_loaded.
struct Engine {
    std::mutex lock;  // guards every field below
    std::condition_variable changed;
    std::vector<Call> calls;
    std::map<int, int> ctrl_results;
    int init_result = 0;
    int start_result = 0;
    int32_t state = 0;
    bool have_server = false;
    PPPServerAttri_t server{};
    PPPSolCallbacks_t callbacks{};
    bool have_init = false;
    PPPSolInitParam_t init{};
    PPPRegisterAttri_t reg{};
    int32_t table4[4]{};
    bool running = false;
    // Indexed by data type; only types 0 and 1 are stored.
    std::vector<uint8_t> loaded[2];
    // Both hooks are one-shot: the engine functions swap them out before running them, leaving
    // them empty.
    int load_hook_type = -1;
    std::function<void()> load_hook;
    std::function<void()> stop_hook;
};

Engine &engine() {
    // A function-local static is built on first use, and C++11 makes that construction
    // thread-safe, so all threads see the same record.
    static Engine e;
    return e;
}

void record(Fn fn, int cmd, int len, const void *data, size_t bytes) {
    Engine &e = engine();
    Call c{fn, cmd, len, {}};
    // The copy is made before taking the lock, so the lock covers only the push and the notify.
    if (data != nullptr && bytes > 0) {
        const auto *p = static_cast<const uint8_t *>(data);
        c.data.assign(p, p + bytes);
    }
    std::lock_guard<std::mutex> hold(e.lock);
    e.calls.push_back(std::move(c));
    e.changed.notify_all();
}

// Runs `job` on a separate thread, as the engine's own threads call back into the service.
int on_engine_thread(const std::function<int()> &job) {
    int rc = 0;
    // Capturing `rc` by reference holds because join() returns only after the thread has written
    // it.
    std::thread t([&] { rc = job(); });
    t.join();
    return rc;
}

}  // namespace

// init, reg and table4 keep their old bytes, but clearing have_init makes last_init report
// nothing.
void reset() {
    Engine &e = engine();
    std::lock_guard<std::mutex> hold(e.lock);
    e.calls.clear();
    e.ctrl_results.clear();
    e.init_result = 0;
    e.start_result = 0;
    e.state = 0;
    e.have_server = false;
    e.server = {};
    e.callbacks = {};
    e.have_init = false;
    e.running = false;
    e.loaded[0].clear();
    e.loaded[1].clear();
    e.load_hook_type = -1;
    e.load_hook = nullptr;
    e.stop_hook = nullptr;
}

void on_next_stop(std::function<void()> fn) {
    std::lock_guard<std::mutex> hold(engine().lock);
    engine().stop_hook = std::move(fn);
}

void on_next_load(int type, std::function<void()> fn) {
    std::lock_guard<std::mutex> hold(engine().lock);
    engine().load_hook_type = type;
    engine().load_hook = std::move(fn);
}

void set_init_result(int rc) {
    std::lock_guard<std::mutex> hold(engine().lock);
    engine().init_result = rc;
}
void set_start_result(int rc) {
    std::lock_guard<std::mutex> hold(engine().lock);
    engine().start_result = rc;
}
void set_ctrl_result(int cmd, int rc) {
    std::lock_guard<std::mutex> hold(engine().lock);
    engine().ctrl_results[cmd] = rc;
}
void set_state(int32_t state) {
    std::lock_guard<std::mutex> hold(engine().lock);
    engine().state = state;
}
void set_new_server(const PPPServerAttri_t *server) {
    std::lock_guard<std::mutex> hold(engine().lock);
    engine().have_server = server != nullptr;
    if (server != nullptr) engine().server = *server;
}

std::vector<Call> calls() {
    std::lock_guard<std::mutex> hold(engine().lock);
    return engine().calls;
}
std::vector<Call> calls_of(Fn fn) {
    std::vector<Call> out;
    for (auto &c : calls())
        if (c.fn == fn) out.push_back(c);
    return out;
}
size_t count(Fn fn) {
    return calls_of(fn).size();
}

std::vector<uint8_t> loaded(int type) {
    std::lock_guard<std::mutex> hold(engine().lock);
    // `& 1` folds any type onto 0 or 1, e.g. type 3 reads the bytes of type 1.
    return engine().loaded[type & 1];
}

bool wait_loaded(int type, size_t bytes, int timeout_ms) {
    Engine &e = engine();
    std::unique_lock<std::mutex> hold(e.lock);
    // The predicate is rechecked under the lock on each wake; at the time-out its current value is
    // returned.
    return e.changed.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                              [&] { return e.loaded[type & 1].size() >= bytes; });
}

bool last_init(PPPSolInitParam_t *param, PPPRegisterAttri_t *reg, int32_t table4[4]) {
    std::lock_guard<std::mutex> hold(engine().lock);
    if (!engine().have_init) return false;
    if (param) *param = engine().init;
    if (reg) *reg = engine().reg;
    if (table4) memcpy(table4, engine().table4, sizeof engine().table4);
    return true;
}

bool running() {
    std::lock_guard<std::mutex> hold(engine().lock);
    return engine().running;
}

int fire_result(void *record) {
    PPPSolResultCb cb;
    {
        std::lock_guard<std::mutex> hold(engine().lock);
        // The callback is copied under the lock and called without it, so it can call back into
        // the engine functions, which lock again.
        cb = engine().callbacks.result_cb;
    }
    // -100 means no callback was captured yet, e.g. before InitPPPSolService or after reset.
    if (cb == nullptr) return -100;
    return on_engine_thread([&] { return cb(record); });
}

int fire_event(int event, const void *data, int len) {
    PPPSolEventCb cb;
    {
        std::lock_guard<std::mutex> hold(engine().lock);
        cb = engine().callbacks.event_cb;
    }
    if (cb == nullptr) return -100;
    return on_engine_thread([&] { return cb(event, data, len); });
}

std::vector<uint8_t> make_result(const std::string &kind0, const std::string &kind1,
                                 const std::string &kind2, const std::string &kind3) {
    std::vector<uint8_t> r(PPP_RES_RECORD_SIZE, 0);
    auto put = [&](const std::string &text, int text_off, int len_off, size_t max) {
        // Texts are cut at the field size: a 300-character kind0 copies 256 bytes and stores 256
        // as its length, and an empty text stores 0.
        const size_t n = text.size() < max ? text.size() : max;
        memcpy(&r[text_off], text.data(), n);
        const int32_t len = static_cast<int32_t>(n);
        memcpy(&r[len_off], &len, sizeof len);
    };
    put(kind0, PPP_RES_KIND0_TEXT, PPP_RES_KIND0_LEN, 256);
    put(kind1, PPP_RES_KIND1_TEXT, PPP_RES_KIND1_LEN, 128);
    put(kind2, PPP_RES_KIND2_TEXT, PPP_RES_KIND2_LEN, 256);
    put(kind3, PPP_RES_KIND3_TEXT, PPP_RES_KIND3_LEN, 128);
    return r;
}

}  // namespace test_engine

using namespace test_engine;

extern "C" {

int InitPPPSolService(PPPSolInitParam_t *param, PPPSolCallbacks_t *cb) {
    // record() locks on its own, so it must run before the lock below is taken.
    record(kInit, 0, 0, nullptr, 0);
    Engine &e = engine();
    std::lock_guard<std::mutex> hold(e.lock);
    if (param != nullptr) {
        e.have_init = true;
        e.init = *param;
        // A null param keeps the previous init record and a null cb keeps the previous callbacks.
        if (param->reg) e.reg = *param->reg;
        if (param->table4) memcpy(e.table4, param->table4, sizeof e.table4);
    }
    if (cb != nullptr) e.callbacks = *cb;
    return e.init_result;
}

int CtrlPPPSolService(int cmd, void *data, int *len) {
    // Data is copied only for a positive entry length.
    const int entry_len = len != nullptr ? *len : 0;
    record(kCtrl, cmd, entry_len, data, entry_len > 0 ? static_cast<size_t>(entry_len) : 0);
    Engine &e = engine();
    std::lock_guard<std::mutex> hold(e.lock);
    // The 4-byte state is written whenever data is non-null, whatever *len says.
    if (cmd == PPP_ENGINE_CMD_STATE && data != nullptr) memcpy(data, &e.state, sizeof e.state);
    // Without set_new_server, cmd 53 leaves both data and *len untouched.
    if (cmd == PPP_ENGINE_CMD_NEW_SERVER && data != nullptr && len != nullptr && e.have_server) {
        memcpy(data, &e.server, sizeof e.server);
        *len = static_cast<int>(sizeof e.server);
    }
    auto it = e.ctrl_results.find(cmd);
    return it == e.ctrl_results.end() ? 0 : it->second;
}

int LoadPPPSolServiceData(int type, const void *buf, int len) {
    Engine &e = engine();
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> hold(e.lock);
        // A hook set for another type stays armed for a later load of its own type.
        if (e.load_hook && e.load_hook_type == type) hook.swap(e.load_hook);
    }
    if (hook) hook();  // without the lock: the hook may call back into the service
    // The hook runs before this load is recorded and stored, so it sees the state before the
    // block.
    record(kLoad, type, len, nullptr, 0);
    std::lock_guard<std::mutex> hold(e.lock);
    // Other types are recorded but their bytes are kept nowhere.
    if (buf != nullptr && len > 0 && (type == 0 || type == 1)) {
        const auto *p = static_cast<const uint8_t *>(buf);
        e.loaded[type].insert(e.loaded[type].end(), p, p + len);
    }
    e.changed.notify_all();
    return 0;
}

int StartPPPSolService(void) {
    record(kStart, 0, 0, nullptr, 0);
    std::lock_guard<std::mutex> hold(engine().lock);
    // A negative start result leaves the engine not running.
    if (engine().start_result >= 0) engine().running = true;
    return engine().start_result;
}

int StopPPPSolService(void) {
    record(kStop, 0, 0, nullptr, 0);
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> hold(engine().lock);
        // The stop hook runs while running is still true.
        hook.swap(engine().stop_hook);
    }
    if (hook) hook();  // without the lock: the hook may hand results over
    std::lock_guard<std::mutex> hold(engine().lock);
    engine().running = false;
    return 0;
}

int ShowPPPSolServiceSDKVer(char *version) {
    record(kVersion, 0, 0, nullptr, 0);
    // Eight bytes, terminator included, so the caller's buffer must hold at least 8.
    if (version != nullptr) memcpy(version, "TEST1.0", 8);
    return 0;
}

}  // extern "C"
