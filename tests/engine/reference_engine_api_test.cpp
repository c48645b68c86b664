// The reference engine library through its six C functions, as the service calls them, with a
// fake service result callback. Linked against the shared library, not the test engine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/ppp_engine.h"
#include "tests/support/thread_count.h"

namespace {

using testsupport::thread_count;

std::mutex g_lock;  // guards g_kind0
std::vector<std::string> g_kind0;
std::atomic<int> g_records{0};  // atomic: counted on the engine's thread, read by the test

int on_result(void *record) {
    auto *rec = static_cast<uint8_t *>(record);
    int32_t len = 0;
    memcpy(&len, rec + PPP_RES_KIND0_LEN, sizeof len);
    if (len > 0) {
        std::lock_guard<std::mutex> hold(g_lock);
        g_kind0.emplace_back(reinterpret_cast<const char *>(rec + PPP_RES_KIND0_TEXT),
                             static_cast<size_t>(len));
    }
    ++g_records;
    return 0;
}

bool kind0_seen(const std::string &what) {
    std::lock_guard<std::mutex> hold(g_lock);
    for (const std::string &s : g_kind0) {
        if (s.find(what) != std::string::npos) return true;
    }
    return false;
}

std::vector<uint8_t> recording(const std::string &name) {
    std::ifstream in(std::string(PPP_TEST_DATA_DIR) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The service's sequence: init, commands, start, feeding, the once-a-second records on the
// engine's thread, state query, stop with the thread joined and no record after it.
TEST(ReferenceEngineLibrary, ServesTheServiceSequence) {
    const size_t before = thread_count();
    PPPSolCallbacks_t cb{on_result, nullptr};
    PPPSolInitParam_t param{};
    ASSERT_EQ(InitPPPSolService(&param, &cb), 0);
    int32_t freq[8] = {};
    int32_t systems[4] = {1, 1, 1, 1};
    int len = 32;
    EXPECT_EQ(CtrlPPPSolService(PPP_ENGINE_CMD_FREQUENCIES, freq, &len), 0);
    len = 16;
    EXPECT_EQ(CtrlPPPSolService(PPP_ENGINE_CMD_SYSTEM_ENABLE, systems, &len), 0);
    len = 15;
    EXPECT_LT(CtrlPPPSolService(PPP_ENGINE_CMD_SYSTEM_ENABLE, systems, &len), 0);
    char version[8] = {};
    EXPECT_EQ(ShowPPPSolServiceSDKVer(version), 0);
    EXPECT_STREQ(version, "REF1.0");

    ASSERT_EQ(StartPPPSolService(), 0);
    ASSERT_EQ(StartPPPSolService(), 0);
    EXPECT_EQ(thread_count(), before + 1);
    const std::vector<uint8_t> obs = recording("obs/rtklib_testglo.rtcm3");
    ASSERT_EQ(obs.size(), 57931u);
    for (size_t i = 0; i < obs.size(); i += 1024) {
        ASSERT_EQ(LoadPPPSolServiceData(PPP_ENGINE_DATA_OBS, obs.data() + i,
                                        static_cast<int>(std::min<size_t>(1024, obs.size() - i))),
                  0);
    }
    // About once a second: allow a loaded machine ample time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!kind0_seen("REF obs: bytes=57931 ") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(kind0_seen("rtcm3 frames=429 crc_fail=0 "));
    int32_t state = -1;
    len = 0;
    EXPECT_EQ(CtrlPPPSolService(PPP_ENGINE_CMD_STATE, &state, &len), 0);
    EXPECT_EQ(state, 1);  // observations framing

    EXPECT_EQ(StopPPPSolService(), 0);
    EXPECT_EQ(thread_count(), before);
    const int records = g_records.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(g_records.load(), records);
    EXPECT_EQ(StopPPPSolService(), 0);
    EXPECT_EQ(CtrlPPPSolService(PPP_ENGINE_CMD_STATE, &state, &len), 0);
    EXPECT_EQ(state, 0);
}

}  // namespace
