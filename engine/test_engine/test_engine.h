// A programmable PPP solution engine for the tests. It records every call with a copy of its
// data, answers with results the test sets, and fires the service's callbacks from a thread of
// its own, as a real engine does.
#ifndef PPP_TEST_ENGINE_H
#define PPP_TEST_ENGINE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/ppp_engine.h"

namespace test_engine {

enum Fn { kInit, kCtrl, kLoad, kStart, kStop, kVersion };

struct Call {
    Fn fn;
    int cmd;                    // Ctrl command or Load data type
    int len;                    // length on entry (Ctrl) or byte count (Load)
    std::vector<uint8_t> data;  // copy of the data on entry
};

// Everything back to defaults: no calls, all results 0, callbacks forgotten.
void reset();

// Programmable results.
void set_init_result(int rc);
void set_start_result(int rc);
void set_ctrl_result(int cmd, int rc);  // result for one command (default 0)
void set_state(int32_t state);          // value handed out by cmd 52
// Makes cmd 53 hand over `server` (size set to 152); null hands nothing over.
void set_new_server(const PPPServerAttri_t *server);

// Runs `fn` once on the caller's thread inside the next LoadPPPSolServiceData of `type`, before
// the data is taken: for what must happen while a worker is handling one particular block.
void on_next_load(int type, std::function<void()> fn);

// Runs `fn` once on the caller's thread inside the next StopPPPSolService, before the engine
// stops: for what an engine does while it is being stopped.
void on_next_stop(std::function<void()> fn);

// What the service did.
std::vector<Call> calls();
std::vector<Call> calls_of(Fn fn);
size_t count(Fn fn);
// All bytes given to LoadPPPSolServiceData with `type`, in order.
std::vector<uint8_t> loaded(int type);
// Waits until at least `bytes` bytes of `type` arrived; false after `timeout_ms`.
bool wait_loaded(int type, size_t bytes, int timeout_ms);
// Copy of the init record seen by InitPPPSolService, its register record and its 4-int table.
bool last_init(PPPSolInitParam_t *param, PPPRegisterAttri_t *reg, int32_t table4[4]);
// Whether the engine is between Start and Stop.
bool running();

// Fire the service's callbacks on the engine's own thread and wait for their result.
int fire_result(void *record);
int fire_event(int event, const void *data, int len);
// A zeroed result record of the engine's layout with the given kind texts (empty = none).
std::vector<uint8_t> make_result(const std::string &kind0, const std::string &kind1,
                                 const std::string &kind2, const std::string &kind3);

}  // namespace test_engine

#endif
