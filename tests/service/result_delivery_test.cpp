// The result message store and the engine's two callbacks, fired from the test engine's own
// thread as a real engine does. The pipe side of the result worker is in pipes_test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/test_engine/test_engine.h"
#include "service/ppp_result.h"
#include "service/service_state.h"
#include "tests/service/service_setup.h"

namespace {

using namespace ppp::service;

// Reads at most `limit` bytes of one kind into a 512-byte buffer and turns the count into a
// string, so a zero or negative count gives an empty string; callers pass limits of 512 or less.
std::string take(unsigned kind, unsigned limit = 512) {
    char buf[512];
    const int n = OutPPPResultMsg(kind, buf, limit);
    return std::string(buf, static_cast<size_t>(n > 0 ? n : 0));
}

// Copies four bytes at any byte offset with memcpy, so the field need not be aligned; the value is
// read in the host's byte order.
int32_t length_at(const std::vector<uint8_t> &record, int offset) {
    int32_t v;
    memcpy(&v, &record[static_cast<size_t>(offset)], sizeof v);
    return v;
}

// Writes a length field in place, the way the engine would fill it, before the record is fired.
void set_length(std::vector<uint8_t> &record, int offset, int32_t v) {
    memcpy(&record[static_cast<size_t>(offset)], &v, sizeof v);
}

class ResultDelivery : public ::testing::Test {
  protected:
    // Empties all four kinds after init, so each test starts with empty rings whatever earlier
    // tests or init left behind.
    void SetUp() override {
        test_engine::reset();
        ASSERT_EQ(host_.init(), 0);
        for (unsigned kind = 0; kind < 4; ++kind) DestroyPPPResultMsgMem(kind);
    }
    // Emptied again so that no message carries over into the next test.
    void TearDown() override {
        for (unsigned kind = 0; kind < 4; ++kind) DestroyPPPResultMsgMem(kind);
    }
    testsupport::HostConfig host_;
};

// Each case loads kind 1, reads once with its limit, reads again with 512, then destroys kind 1 so
// the next case starts empty.
TEST_F(ResultDelivery, TheStoreKeepsTheNewest512BytesOfEachKind) {
    std::string six_hundred;
    // The bytes cycle through the alphabet so that it shows which bytes survive: 600 - 512 = 88 of
    // the oldest are dropped, hence substr(88).
    for (int i = 0; i < 600; ++i) six_hundred += static_cast<char>('a' + i % 26);
    struct Case {
        const char *legend;
        std::vector<std::string> loads;  // loaded into kind 1 in order
        unsigned limit;                  // of the one read
        std::string read;                // what the read returns
        std::string rest;                // what a second read returns
    };
    const Case cases[] = {
        {"nothing loaded yet", {}, 512, "", ""},
        {"two messages come out in order", {"one,", "two"}, 512, "one,two", ""},
        {"more than 512 bytes keep the newest 512", {six_hundred}, 512, six_hundred.substr(88), ""},
        {"a limit leaves the rest queued", {"0123456789"}, 4, "0123", "456789"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        for (const std::string &m : c.loads) {
            // Load returns the full count it was handed even when the ring overflows; the 600-byte
            // case expects 600.
            EXPECT_EQ(LoadPPPResultMsg(1, m.data(), static_cast<int>(m.size())),
                      static_cast<int>(m.size()));
        }
        EXPECT_EQ(take(1, c.limit), c.read);
        EXPECT_EQ(take(1), c.rest);
        DestroyPPPResultMsgMem(1);
    }

    // Kinds above 3 are ignored by all three; a destroyed ring starts empty.
    EXPECT_EQ(LoadPPPResultMsg(4, "x", 1), 1);
    // Kind 4 was accepted by Load (it returned 1) but yields nothing on a read.
    EXPECT_EQ(take(4), "");
    DestroyPPPResultMsgMem(4);
    LoadPPPResultMsg(2, "old", 3);
    // Destroying kind 2 throws away "old", so the next read returns only "new".
    DestroyPPPResultMsgMem(2);
    LoadPPPResultMsg(2, "new", 3);
    EXPECT_EQ(take(2), "new");
}

TEST_F(ResultDelivery, AMessageIsNeverTornByAConcurrentRead) {
    // 16-byte messages carrying their sequence number. Even when the ring overflows (512 is a
    // multiple of 16) every read must hold whole messages in increasing order.
    constexpr int kMessages = 100000;
    // Producer on its own thread, as the engine does: 100000 numbered messages into kind 0, then
    // the end marker.
    std::thread engine([] {
        char m[17];
        for (int i = 0; i < kMessages; ++i) {
            // "msg" and 12 padded digits make 15 characters; loading 16 bytes takes the terminator
            // too, which atoi later stops at.
            snprintf(m, sizeof m, "msg%012d", i);
            LoadPPPResultMsg(0, m, 16);
        }
        LoadPPPResultMsg(0, "END_____________", 16);
    });
    int last = -1;
    bool ended = false;
    size_t bad = 0;
    while (!ended) {
        const std::string got = take(0);
        // A read whose size is not a multiple of 16 has cut a message.
        if (got.size() % 16 != 0) ++bad;
        for (size_t at = 0; at + 16 <= got.size(); at += 16) {
            const std::string m = got.substr(at, 16);
            if (m == "END_____________") {
                ended = true;
                continue;
            }
            // Anything that is not a "msg" message gets -2, which is never above `last`, so it
            // counts as bad.
            const int seq = m.compare(0, 3, "msg") == 0 ? atoi(m.c_str() + 3) : -2;
            // Numbers must rise strictly but may skip, because an overflowing ring drops its
            // oldest whole messages.
            if (seq <= last) ++bad;
            last = seq;
        }
    }
    engine.join();
    EXPECT_EQ(bad, 0u);
}

TEST_F(ResultDelivery, ResultCallbackMovesEveryKindOnceAndClearsItsLength) {
    auto record = test_engine::make_result("zero", "one", "two", "three");
    // One callback moves all four kinds out of the record at once.
    ASSERT_EQ(test_engine::fire_result(record.data()), 0);
    const struct {
        unsigned kind;
        int len_offset;
        const char *text;
    } kinds[] = {{0, PPP_RES_KIND0_LEN, "zero"},
                 {1, PPP_RES_KIND1_LEN, "one"},
                 {2, PPP_RES_KIND2_LEN, "two"},
                 {3, PPP_RES_KIND3_LEN, "three"}};
    for (const auto &k : kinds) {
        EXPECT_EQ(take(k.kind), k.text) << "kind " << k.kind;
        // Each kind's length field is cleared after its text is taken, which marks the data as
        // consumed.
        EXPECT_EQ(length_at(record, k.len_offset), 0) << "kind " << k.kind;
    }
    // The same record fired again has zero lengths, so no kind gets anything.
    ASSERT_EQ(test_engine::fire_result(record.data()), 0);
    for (const auto &k : kinds) EXPECT_EQ(take(k.kind), "") << "nothing new: kind " << k.kind;

    // A length beyond its field never reads past the field: kind 1 holds 128 bytes.
    record = test_engine::make_result("", std::string(128, 'k'), "", "");
    set_length(record, PPP_RES_KIND1_LEN, 100000);
    ASSERT_EQ(test_engine::fire_result(record.data()), 0);
    // Exactly the 128 bytes of the field arrive, not 100000.
    EXPECT_EQ(take(1), std::string(128, 'k'));
}

TEST_F(ResultDelivery, ANewServerFromTheEngineReplacesTheCasterAddress) {
    PPPServerAttri_t named{};
    snprintf(named.IP, sizeof named.IP, "10.1.2.3");
    snprintf(named.src_point, sizeof named.src_point, "NEWMOUNT");
    snprintf(named.user_name, sizeof named.user_name, "engine-user");
    named.port = 2102;
    named.ip_type = 1;
    PPPServerAttri_t empty_ip = named;
    empty_ip.IP[0] = '\0';
    PPPServerAttri_t full_mount = named;  // a mount point that fills its field, no terminator
    memcpy(full_mount.src_point, "MOUNTPOINT123456", sizeof full_mount.src_point);
    struct Case {
        const char *legend;
        uint8_t flag;                   // new-server byte of the record
        const PPPServerAttri_t *given;  // what cmd 53 hands over (null: nothing)
        bool reconnect;                 // the caster worker is told to log in again
        const char *ip;                 // caster address afterwards
        const char *mount;
        uint16_t port;
    };
    const Case cases[] = {
        {"no new server", 0, &named, false, "127.0.0.1", "SSR", 2101},
        {"new server announced, none handed over", 1, nullptr, false, "127.0.0.1", "SSR", 2101},
        {"new server with an empty address: kept, still reconnect", 1, &empty_ip, true, "127.0.0.1",
         "SSR", 2101},
        {"new server", 1, &named, true, "10.1.2.3", "NEWMOUNT", 2102},
        {"a 16-character mount point is taken whole", 1, &full_mount, true, "10.1.2.3",
         "MOUNTPOINT123456", 2102},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        ASSERT_EQ(host_.init(), 0);
        // Stages what the engine hands over for command 53; null means nothing is given.
        test_engine::set_new_server(c.given);
        auto record = test_engine::make_result("", "", "", "");
        record[PPP_RES_NEW_SERVER] = c.flag;
        ASSERT_EQ(test_engine::fire_result(record.data()), 0);
        // A reconnect is asked for whenever a server was handed over, even when an empty address
        // leaves the caster address unchanged.
        EXPECT_EQ(ctrl().server_changed.load(), c.reconnect ? 1 : 0);
        const PPPServerAttri_t now = ssr_server_snapshot();
        EXPECT_STREQ(now.IP, c.ip);
        // The length is bounded by the field, because the full-mount case has no terminator.
        EXPECT_EQ(std::string(now.src_point, strnlen(now.src_point, sizeof now.src_point)),
                  c.mount);
        EXPECT_EQ(now.port, c.port);
        // Only the address, mount and port come from the engine: its "engine-user" and ip_type 1
        // are not taken.
        EXPECT_STREQ(now.user_name, "user") << "the login stays the host's";
        EXPECT_EQ(now.ip_type, 0);
    }
}

// Each debug mode gets a fresh HostConfig; the raw length of 10 is cleared (the data taken) only
// with debug mode 1.
TEST_F(ResultDelivery, RawEngineDataIsTakenOnlyInDebugMode) {
    for (int debug : {0, 1}) {
        SCOPED_TRACE(debug);
        testsupport::HostConfig host(debug);
        ASSERT_EQ(host.init(), 0);
        auto record = test_engine::make_result("", "", "", "");
        set_length(record, PPP_RES_RAW_LEN, 10);
        ASSERT_EQ(test_engine::fire_result(record.data()), 0);
        EXPECT_EQ(length_at(record, PPP_RES_RAW_LEN), debug == 1 ? 0 : 10);
    }
}

TEST_F(ResultDelivery, EngineEventsBecomeHostEventsAndSettings) {
    // Event values are 4-byte ints; a length of 2 is refused with -1.
    const int32_t one = 1, four = 4, seven = 7, link_up = 1;
    // 15 characters; the case that passes only 14 of them is refused.
    const char zone15[] = "20250102_030405";
    struct Case {
        const char *legend;
        int event;
        const void *data;
        int len;
        int result;
        std::vector<int> host_events;
    };
    const Case cases[] = {
        {"event 1, value 1", 1, &one, 4, 0, {1}},
        {"event 1, value 4", 1, &four, 4, 0, {4}},
        {"event 1, value 7: no host event", 1, &seven, 4, 0, {}},
        {"event 1, wrong length", 1, &one, 2, -1, {}},
        {"event 2", 2, nullptr, 0, 0, {11}},
        {"event 3, 14 characters: refused", 3, zone15, 14, -1, {}},
        {"event 3, new time-zone text", 3, zone15, 15, 0, {}},
        {"event 4", 4, nullptr, 0, 0, {12}},
        {"event 5, modem link state", 5, &link_up, 4, 0, {16}},
        {"unknown event", 9, &one, 4, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        // Init again for each case, which clears the recorded host events and the pending time
        // zone.
        ASSERT_EQ(host_.init(), 0);
        EXPECT_EQ(test_engine::fire_event(c.event, c.data, c.len), c.result);
        EXPECT_EQ(testsupport::HostConfig::events(), c.host_events);
        char zone[16];
        // A null generation pointer is passed; a zone is pending only after an event 3 that was
        // accepted.
        const bool pending = pending_time_zone(zone, nullptr);
        EXPECT_EQ(pending, c.event == 3 && c.result == 0);
        if (pending) {
            EXPECT_STREQ(zone, zone15);
        }
        // Only event 5 stores its value in pppd_state; the host config starts it at 0.
        EXPECT_EQ(state().pppd_state.load(), c.event == 5 ? link_up : 0);
    }
}

TEST_F(ResultDelivery, ATimeZoneTextArrivingWhileTheLastOneIsAppliedStaysPending) {
    GetRecordTimeZone("20250101_000000", 15);
    char zone[16];
    // The generation returned with a pending text ties a later clear to exactly that text.
    uint32_t generation = 0;
    ASSERT_TRUE(pending_time_zone(zone, &generation));
    EXPECT_STREQ(zone, "20250101_000000");
    // While the recording switches to it, the host sends another one.
    char next[] = "20250202_000000";
    int size = sizeof next;
    // Command 10 from the host gives a new text between the read and the clear.
    CtrlQEVPPPService(10, next, &size);
    // Clearing with the generation from before command 10 must leave the newer text pending.
    clear_time_zone_changed(generation);
    ASSERT_TRUE(pending_time_zone(zone, &generation)) << "the newer text was lost";
    EXPECT_STREQ(zone, "20250202_000000");
    // Only the generation read together with the newest text clears it.
    clear_time_zone_changed(generation);
    EXPECT_FALSE(pending_time_zone(zone, &generation));
}

}  // namespace
