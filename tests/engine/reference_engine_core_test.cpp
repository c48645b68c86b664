// The reference engine itself, with a short engine second, and a fake service result callback.
#include "engine/reference_engine/reference_engine_core.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using ppp::engine::EngineSettings;
using ppp::engine::ReferenceEngine;
using testsupport::thread_count;
using Bytes = std::vector<uint8_t>;

// One result record as the service's callback reads it.
struct Result {
    std::string kind[4];
    std::thread::id thread;
};

// The fake service callback keeps every record it is handed.
std::mutex g_lock;  // guards g_results and g_hook
std::vector<Result> g_results;
std::function<void()> g_hook;  // runs inside the callback when set

std::string take(uint8_t *rec, int text, int len_at, size_t field) {
    int32_t len = 0;
    memcpy(&len, rec + len_at, sizeof len);
    if (len <= 0) return "";
    EXPECT_LT(static_cast<size_t>(len), field);
    EXPECT_EQ(rec[text + len], '\0');
    std::string s(reinterpret_cast<const char *>(rec + text), static_cast<size_t>(len));
    EXPECT_EQ(s.find('\0'), std::string::npos);
    const int32_t zero = 0;
    memcpy(rec + len_at, &zero, sizeof zero);  // consumed, as the service does
    return s;
}

int on_result(void *record) {
    auto *rec = static_cast<uint8_t *>(record);
    Result r;
    r.kind[0] = take(rec, PPP_RES_KIND0_TEXT, PPP_RES_KIND0_LEN, 256);
    r.kind[1] = take(rec, PPP_RES_KIND1_TEXT, PPP_RES_KIND1_LEN, 128);
    r.kind[2] = take(rec, PPP_RES_KIND2_TEXT, PPP_RES_KIND2_LEN, 256);
    r.kind[3] = take(rec, PPP_RES_KIND3_TEXT, PPP_RES_KIND3_LEN, 128);
    EXPECT_EQ(rec[PPP_RES_NEW_SERVER], 0);
    int32_t raw = -1;
    memcpy(&raw, rec + PPP_RES_RAW_LEN, sizeof raw);
    EXPECT_EQ(raw, 0);
    r.thread = std::this_thread::get_id();
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g_results.push_back(r);
        hook = g_hook;
    }
    if (hook) hook();
    return 0;
}

std::vector<Result> results() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_results;
}

// True once some record's kind `k` text contains `what`.
bool seen(int k, const std::string &what) {
    for (const Result &r : results()) {
        if (r.kind[k].find(what) != std::string::npos) return true;
    }
    return false;
}

Bytes recording(const std::string &name) {
    return testsupport::read_file(testsupport::data_dir() + "/" + name);
}

void load_in_chunks(ReferenceEngine &e, int type, const Bytes &b, size_t chunk) {
    for (size_t i = 0; i < b.size(); i += chunk) {
        ASSERT_EQ(e.load(type, b.data() + i, static_cast<int>(std::min(chunk, b.size() - i))), 0);
    }
}

int32_t state_of(ReferenceEngine &e) {
    int32_t state = -1;
    int len = 0;
    EXPECT_EQ(e.ctrl(PPP_ENGINE_CMD_STATE, &state, &len), 0);
    return state;
}

class ReferenceEngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::lock_guard<std::mutex> hold(g_lock);
        g_results.clear();
        g_hook = nullptr;
    }
    EngineSettings fast() {
        EngineSettings s;
        s.tick = std::chrono::milliseconds(20);
        return s;
    }
    PPPSolCallbacks_t callbacks{on_result, nullptr};
};

// A whole session: both workers feed at once, the records carry the counts of each data type on
// the engine's thread (the shorter SSR line lists only the types that fit), and when the data
// stops the state falls back with a change note and the silence is reported.
TEST_F(ReferenceEngineTest, SessionReportsCountsStateAndSilence) {
    ReferenceEngine e(fast());
    ASSERT_EQ(e.init(&callbacks), 0);
    ASSERT_EQ(e.start(), 0);
    const Bytes obs = recording("obs/rtklib_GMSD7_20121014.rtcm3");
    const Bytes ssr = recording("ssr/cssrlib-data_idd2023229c.rtc");
    std::thread gnss([&] { load_in_chunks(e, PPP_ENGINE_DATA_OBS, obs, 7); });
    std::thread ssr_worker([&] { load_in_chunks(e, PPP_ENGINE_DATA_SSR, ssr, 1000); });
    gnss.join();
    ssr_worker.join();

    EXPECT_TRUE(testsupport::wait_until(
        [&] {
            return seen(0,
                        "REF obs: bytes=262144 skipped=0 rtcm3 frames=1143 crc_fail=0 ubx "
                        "frames=0 ck_fail=0 types=1077:257,1087:257,1117:257,1127:257\n") &&
                   seen(1,
                        "REF ssr: bytes=1072199 skipped=0 rtcm3 frames=7537 crc_fail=0 ubx "
                        "frames=0 ck_fail=0 types=1019:3407,1046:2672,1060:365\n");
        },
        10000));
    // Nothing more arrives: after five engine seconds both types are reported silent.
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
            return seen(2, "REF obs: no observation data for 5 s") &&
                   seen(2, "REF ssr: no SSR data for 5 s") && seen(3, "-> 0: no data framing\n");
        },
        10000));
    EXPECT_EQ(state_of(e), ppp::engine::kStateIdle);
    for (const Result &r : results()) {
        EXPECT_NE(r.thread, std::this_thread::get_id());
        EXPECT_FALSE(r.kind[0].empty());
        EXPECT_FALSE(r.kind[1].empty());
        EXPECT_EQ(r.kind[2].find("failing"), std::string::npos) << r.kind[2];
    }
    ASSERT_EQ(e.stop(), 0);
}

// The state answer follows the data types that are framing right now, with a note per change.
TEST_F(ReferenceEngineTest, StateFollowsTheFramingDataTypes) {
    ReferenceEngine e(fast());
    ASSERT_EQ(e.init(&callbacks), 0);
    EXPECT_EQ(state_of(e), ppp::engine::kStateIdle);
    ASSERT_EQ(e.start(), 0);
    const Bytes ssr = recording("ssr/pyrtcm_pygpsdata-NTRIP-4076.log");
    const Bytes obs = recording("obs/rtklib_testglo.rtcm3");
    struct Step {
        const char *legend;
        bool feed_obs;
        bool feed_ssr;
        int32_t state;
        const char *note;
    };
    const Step steps[] = {
        {"SSR only", false, true, ppp::engine::kStateSsr, "-> 3: SSR framing, no observations\n"},
        {"both", true, true, ppp::engine::kStateObsSsr, "-> 2: observations and SSR framing\n"},
        {"SSR falls silent", true, false, ppp::engine::kStateObs, "2 -> 1: observations framing\n"},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.legend);
        EXPECT_TRUE(testsupport::wait_until(
            [&] {
                if (step.feed_obs) load_in_chunks(e, PPP_ENGINE_DATA_OBS, obs, obs.size());
                if (step.feed_ssr) load_in_chunks(e, PPP_ENGINE_DATA_SSR, ssr, ssr.size());
                return state_of(e) == step.state && seen(3, step.note);
            },
            10000));
    }
    ASSERT_EQ(e.stop(), 0);
    EXPECT_EQ(state_of(e), ppp::engine::kStateIdle);
}

// A damaged frame in the observations is reported as a failed check.
TEST_F(ReferenceEngineTest, FailedChecksAreNoted) {
    ReferenceEngine e(fast());
    ASSERT_EQ(e.init(&callbacks), 0);
    ASSERT_EQ(e.start(), 0);
    Bytes obs = recording("obs/rtklib_GMSD7_20121014.rtcm3");
    obs[100] ^= 0x10;  // inside the first frame
    load_in_chunks(e, PPP_ENGINE_DATA_OBS, obs, 1000);
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
            return seen(2, "REF obs: frames failing their check: 1") &&
                   seen(0, "frames=1142 crc_fail=1");
        },
        10000));
    ASSERT_EQ(e.stop(), 0);
}

// Calls with arguments outside the interface are refused; accepted commands change nothing they
// should not.
TEST_F(ReferenceEngineTest, CallsAreCheckedAndAnswered) {
    ReferenceEngine e(fast());
    int32_t words[8] = {1, 1, 1, 1, 0, 0, 0, 0};
    PPPServerAttri_t server{};
    uint8_t byte = 0;
    struct Case {
        const char *legend;
        int cmd;
        void *data;
        int len;
        int rc;       // expected result
        int len_out;  // expected length after the call
    };
    const Case cases[] = {
        {"system enables, 16 bytes", PPP_ENGINE_CMD_SYSTEM_ENABLE, words, 16, 0, 16},
        {"system enables, wrong size", PPP_ENGINE_CMD_SYSTEM_ENABLE, words, 12, -1, 12},
        {"system enables, no data", PPP_ENGINE_CMD_SYSTEM_ENABLE, nullptr, 16, -1, 16},
        {"frequency codes, 32 bytes", PPP_ENGINE_CMD_FREQUENCIES, words, 32, 0, 32},
        {"frequency codes, wrong size", PPP_ENGINE_CMD_FREQUENCIES, words, 16, -1, 16},
        {"state query without a place for the answer", PPP_ENGINE_CMD_STATE, nullptr, 0, -1, 0},
        {"new server: the reference engine names none", PPP_ENGINE_CMD_NEW_SERVER, &server, 0, 0,
         0},
        {"host command passed through", 3, &byte, 1, 0, 1},
        {"unknown command", 99, nullptr, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        int len = c.len;
        EXPECT_EQ(e.ctrl(c.cmd, c.data, &len), c.rc);
        EXPECT_EQ(len, c.len_out);
    }
    EXPECT_EQ(e.ctrl(PPP_ENGINE_CMD_FREQUENCIES, words, nullptr), -1);

    EXPECT_EQ(e.load(2, &byte, 1), -1);
    EXPECT_EQ(e.load(-1, &byte, 1), -1);
    EXPECT_EQ(e.load(PPP_ENGINE_DATA_OBS, nullptr, 1), -1);
    EXPECT_EQ(e.load(PPP_ENGINE_DATA_OBS, &byte, 0), -1);
    EXPECT_EQ(e.stats(PPP_ENGINE_DATA_OBS).bytes, 0u);
    EXPECT_EQ(e.init(nullptr), -1);

    char version[8] = {};
    EXPECT_EQ(ReferenceEngine::version(version), 0);
    EXPECT_STREQ(version, "REF1.0");
    EXPECT_EQ(ReferenceEngine::version(nullptr), -1);
}

// One thread between start and stop, whatever the order of the calls; stop joins it, also when
// asked from inside the result callback, and no record arrives after stop returns.
TEST_F(ReferenceEngineTest, OneThreadBetweenStartAndStop) {
    const size_t before = thread_count();
    {
        ReferenceEngine e(fast());
        EXPECT_EQ(e.stop(), 0);  // stop without start
        ASSERT_EQ(e.init(&callbacks), 0);
        ASSERT_EQ(e.start(), 0);
        ASSERT_EQ(e.start(), 0);
        EXPECT_EQ(thread_count(), before + 1);
        EXPECT_TRUE(testsupport::wait_until([] { return !results().empty(); }, 10000));
        EXPECT_EQ(e.stop(), 0);
        EXPECT_EQ(thread_count(), before);
        const size_t got = results().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(results().size(), got);
        EXPECT_EQ(e.stop(), 0);

        // Restart, then stop from the engine's own thread.
        {
            std::lock_guard<std::mutex> hold(g_lock);
            g_hook = [&e] { e.stop(); };
        }
        ASSERT_EQ(e.start(), 0);
        EXPECT_TRUE(testsupport::wait_until([&] { return results().size() > got; }, 10000));
        EXPECT_TRUE(testsupport::wait_until([&] { return thread_count() == before; }, 10000));
        const size_t after_own_stop = results().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(results().size(), after_own_stop);
        {
            std::lock_guard<std::mutex> hold(g_lock);
            g_hook = nullptr;
        }
        ASSERT_EQ(e.start(), 0);  // a new thread after a stop from the engine's own thread
        EXPECT_EQ(thread_count(), before + 1);
    }  // the engine going away stops and joins its thread
    EXPECT_EQ(thread_count(), before);
}

}  // namespace
