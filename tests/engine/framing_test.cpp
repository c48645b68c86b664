// The stream framer of the reference engine over the shared recordings.
#include "engine/reference_engine/framing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using ppp::engine::StreamFramer;
using ppp::engine::StreamStats;
using Bytes = std::vector<uint8_t>;
using Counts = std::map<uint32_t, uint64_t>;

// An empty file reports the missing recording but lets the test go on.
Bytes recording(const std::string &name) {
    Bytes b = testsupport::read_file(testsupport::data_dir() + "/" + name);
    EXPECT_FALSE(b.empty()) << name;
    return b;
}

// Feeds b in slices of chunk bytes, with a shorter last slice. Comparing results across chunk
// sizes checks the framer's carry-over between feeds.
StreamFramer frame(const Bytes &b, size_t chunk) {
    StreamFramer f;
    for (size_t i = 0; i < b.size(); i += chunk)
        f.feed(b.data() + i, std::min(chunk, b.size() - i));
    return f;
}

// Every counter of the framer on one line, for comparing runs.
std::string summary(const StreamFramer &f) {
    const StreamStats &s = f.stats();
    char head[256];
    snprintf(head, sizeof head,
             "bytes=%llu skipped=%llu pending=%zu rtcm3=%llu/%llu/%llu ubx=%llu/%llu/%llu",
             static_cast<unsigned long long>(s.bytes), static_cast<unsigned long long>(s.skipped),
             f.pending(), static_cast<unsigned long long>(s.rtcm3.frames),
             static_cast<unsigned long long>(s.rtcm3.failures),
             static_cast<unsigned long long>(s.rtcm3.framed_bytes),
             static_cast<unsigned long long>(s.ubx.frames),
             static_cast<unsigned long long>(s.ubx.failures),
             static_cast<unsigned long long>(s.ubx.framed_bytes));
    std::string out = head;
    // top(99) lists the counted types. UBX keys get a u prefix so they cannot be confused with
    // RTCM3 message numbers.
    for (const auto &kv : s.rtcm3.keys.top(99))
        out += " " + std::to_string(kv.first) + ":" + std::to_string(kv.second);
    for (const auto &kv : s.ubx.keys.top(99))
        out += " u" + std::to_string(kv.first) + ":" + std::to_string(kv.second);
    return out;
}

Counts all_keys(const ppp::engine::KeyCounts &k) {
    Counts c;
    // Asks for kSlots entries, the most the table holds, and sorts them into a map, so two tables
    // compare regardless of rank order.
    for (const auto &kv : k.top(ppp::engine::KeyCounts::kSlots)) c[kv.first] = kv.second;
    return c;
}

constexpr uint32_t ubx_id(uint32_t cls, uint32_t id) {
    // Class in the high byte, id in the low byte: class 0x02 with id 0x15 gives 0x0215.
    return cls << 8 | id;
}

// Frame offsets of a recording made only of back-to-back frames (walked by their lengths).
std::vector<size_t> rtcm3_offsets(const Bytes &b) {
    std::vector<size_t> v;
    // An RTCM3 frame is the 0xD3 preamble, a 10-bit length in the low two bits of byte 1 and all
    // of byte 2, the payload, and a 3-byte CRC, so each frame spans 6 + length bytes (length 19
    // gives 25). The walk stops at a byte other than 0xD3 or a header that does not fit; a cut-off
    // last frame still gets its offset.
    for (size_t off = 0; off + 3 <= b.size() && b[off] == 0xD3;) {
        v.push_back(off);
        off += 6 + (((b[off + 1] & 3u) << 8) | b[off + 2]);
    }
    return v;
}
std::vector<size_t> ubx_offsets(const Bytes &b) {
    std::vector<size_t> v;
    // A UBX frame is sync bytes B5 62, class, id, a little-endian length in bytes 4–5, the
    // payload, and a 2-byte checksum: 8 + length bytes in all.
    for (size_t off = 0; off + 6 <= b.size() && b[off] == 0xB5 && b[off + 1] == 0x62;) {
        v.push_back(off);
        off += 8 + (b[off + 4] | (b[off + 5] << 8));
    }
    return v;
}

// One byte at a time; an odd size that cuts frames at shifting places; and large slices.
const size_t kChunks[] = {1, 7, 1000};

// The frame counts published with each recording are found exactly, whatever the chunking,
// and every byte is accounted for: inside a frame, skipped, or kept for a cut-off last frame.
TEST(StreamFramer, RecordingsGiveTheirPublishedFrameCounts) {
    struct Case {
        const char *file;
        const char *legend;
        Counts rtcm3;
        Counts ubx;
    };
    const Case cases[] = {
        {"obs/rtklib_GMSD7_20121014.rtcm3",
         "MSM7 station stream, last frame cut off",
         {{1007, 28},
          {1008, 28},
          {1019, 15},
          {1020, 16},
          {1033, 28},
          {1077, 257},
          {1087, 257},
          {1117, 257},
          {1127, 257}},
         {}},
        {"obs/rtklib_testglo.rtcm3",
         "legacy observations after receiver console text",
         {{1004, 186}, {1005, 19}, {1012, 186}, {1019, 19}, {1020, 19}},
         {}},
        {"obs/rtklib_ubx_20080526.ubx",
         "old UBX raw data between NMEA sentences",
         {},
         {{ubx_id(0x02, 0x10), 242}, {ubx_id(0x02, 0x11), 842}}},
        {"obs/qzsl6tool_20230919-114418.ubx",
         "ZED-F9P RAWX/SFRBX between NMEA sentences",
         {},
         {{ubx_id(0x02, 0x15), 36}, {ubx_id(0x02, 0x13), 954}}},
        {"ssr/cssrlib-data_idd2023229c.rtc",
         "Galileo HAS SSR with ephemerides",
         {{1019, 3407}, {1046, 2672}, {1059, 364}, {1060, 365}, {1242, 365}, {1243, 364}},
         {}},
        {"ssr/pyrtcm_pygpsdata-NTRIP-1300-1302.log",
         "SSR and coordinate-system messages",
         {{1057, 7},
          {1058, 7},
          {1059, 7},
          {1063, 7},
          {1064, 7},
          {1065, 7},
          {1240, 6},
          {1241, 6},
          {1242, 6},
          {1300, 6},
          {1302, 6}},
         {}},
        {"ssr/pyrtcm_pygpsdata-NTRIP-4076.log", "IGS SSR 4076 only", {{4076, 11}}, {}},
        {"ssr/pyrtcm_pygpsdata-1240-1264.log",
         "Galileo/BDS SSR picks",
         {{1240, 1},
          {1241, 1},
          {1242, 2},
          {1243, 2},
          {1258, 1},
          {1259, 1},
          {1260, 2},
          {1261, 2},
          {1264, 1}},
         {}},
        {"lband/pyspartn_d9s_rxmpmp_data.ubx",
         "NEO-D9S PMP frames",
         {},
         {{ubx_id(0x02, 0x72), 1678}}},
        {"lband/pyubx2_pygpsdata-MON.log",
         "UBX monitor answers",
         {},
         {{ubx_id(0x0A, 0x02), 1},
          {ubx_id(0x0A, 0x04), 1},
          {ubx_id(0x0A, 0x06), 1},
          {ubx_id(0x0A, 0x07), 1},
          {ubx_id(0x0A, 0x08), 1},
          {ubx_id(0x0A, 0x09), 1},
          {ubx_id(0x0A, 0x0B), 1},
          {ubx_id(0x0A, 0x31), 1},
          {ubx_id(0x0A, 0x36), 1},
          {ubx_id(0x0A, 0x37), 1},
          {ubx_id(0x0A, 0x38), 2}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.legend);
        const Bytes b = recording(c.file);
        const StreamFramer whole = frame(b, b.size());
        const StreamStats &s = whole.stats();
        EXPECT_EQ(all_keys(s.rtcm3.keys), c.rtcm3);
        EXPECT_EQ(all_keys(s.ubx.keys), c.ubx);
        // Every byte must be counted once: in a framed frame, as skipped, or held as pending for
        // the cut-off last frame.
        EXPECT_EQ(s.rtcm3.failures + s.ubx.failures, 0u);
        EXPECT_EQ(s.bytes, b.size());
        EXPECT_EQ(s.rtcm3.framed_bytes + s.ubx.framed_bytes + s.skipped + whole.pending(), s.bytes);
        for (size_t chunk : kChunks) {
            // Each chunking must reproduce every counter and the pending size of the single feed.
            EXPECT_EQ(summary(frame(b, chunk)), summary(whole)) << "chunk " << chunk;
        }
    }
}

// A damaged frame is lost alone: the framer finds every frame after it, also those a damaged
// length made it swallow. A complete frame failing its check counts as a failure; a header that
// cannot start a frame is only skipped.
TEST(StreamFramer, DamagedFrameIsLostAloneAndTheStreamResynchronises) {
    const Bytes rtcm = recording("obs/rtklib_GMSD7_20121014.rtcm3");
    const Bytes ubx = recording("lband/pyspartn_d9s_rxmpmp_data.ubx");
    const std::vector<size_t> rtcm_at = rtcm3_offsets(rtcm);
    const std::vector<size_t> ubx_at = ubx_offsets(ubx);
    // The walk counts the cut-off tail as a frame, so 1144 offsets hold 1143 complete RTCM3
    // frames.
    ASSERT_EQ(rtcm_at.size(), 1144u);  // 1,143 frames and the cut-off one
    ASSERT_EQ(ubx_at.size(), 1678u);
    const size_t k = 10;  // the damaged frame
    const size_t r = rtcm_at[k];
    const size_t u = ubx_at[k];
    // The offset difference gives the whole frame, including header and check bytes.
    const size_t rtcm_len = rtcm_at[k + 1] - r;
    const size_t ubx_len = ubx_at[k + 1] - u;

    struct Case {
        const char *legend;
        bool is_ubx;
        std::function<void(Bytes &)> damage;
        uint64_t failures;
    };
    const Case cases[] = {
        {"RTCM3 CRC byte flipped", false, [&](Bytes &b) { b[r + rtcm_len - 1] ^= 0x01; }, 1},
        {"RTCM3 payload bit flipped", false, [&](Bytes &b) { b[r + 20] ^= 0x80; }, 1},
        {"RTCM3 length raised by 300: the candidate swallows the next frames", false,
         [&](Bytes &b) {
             // The 10-bit field can hold at most 1023. Writing len >> 8 into byte r+1 leaves the
             // six high bits of that byte zero.
             const size_t len = ((b[r + 1] & 3u) << 8 | b[r + 2]) + 300;
             ASSERT_LE(len, 1023u);
             b[r + 1] = static_cast<uint8_t>(len >> 8);
             b[r + 2] = static_cast<uint8_t>(len & 0xFF);
         },
         1},
        {"RTCM3 reserved bits set: no frame starts here", false,
         [&](Bytes &b) { b[r + 1] |= 0x80; }, 0},
        {"UBX CK_B flipped", true, [&](Bytes &b) { b[u + ubx_len - 1] ^= 0x01; }, 1},
        {"UBX length raised by 100: the candidate swallows part of the next frame", true,
         [&](Bytes &b) { b[u + 4] = static_cast<uint8_t>(b[u + 4] + 100); }, 1},
        {"UBX length above the cap: taken as a false sync", true,
         [&](Bytes &b) { b[u + 5] = 0xFF; }, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.legend);
        Bytes b = c.is_ubx ? ubx : rtcm;
        c.damage(b);
        for (size_t chunk : kChunks) {
            const StreamFramer f = frame(b, chunk);
            const StreamStats &s = f.stats();
            const auto &fmt = c.is_ubx ? s.ubx : s.rtcm3;
            // Exactly one frame is lost: 1143 − 1 = 1142 for RTCM3 and 1678 − 1 = 1677 for UBX.
            // Whether it counts as a failure depends on the damage.
            EXPECT_EQ(fmt.frames, c.is_ubx ? 1677u : 1142u) << "chunk " << chunk;
            EXPECT_EQ(fmt.failures, c.failures) << "chunk " << chunk;
            EXPECT_EQ(s.rtcm3.framed_bytes + s.ubx.framed_bytes + s.skipped + f.pending(), s.bytes);
        }
    }
}

// Observation and L-band frames interleaved one by one, as a receiver port mixing both formats
// delivers them: both formats are found in full with no failure.
TEST(StreamFramer, InterleavedFormatsAreBothFound) {
    const Bytes rtcm = recording("obs/rtklib_GMSD7_20121014.rtcm3");
    const Bytes ubx = recording("lband/pyspartn_d9s_rxmpmp_data.ubx");
    std::vector<size_t> r = rtcm3_offsets(rtcm);
    r.push_back(rtcm.size());
    std::vector<size_t> u = ubx_offsets(ubx);
    u.push_back(ubx.size());
    Bytes mixed;
    // r holds 1144 offsets plus the end, 1145 entries. i runs from 0 to 1142, giving 1143 pairs
    // and leaving out the cut-off frame; UBX supplies its first 1143 of 1678 frames.
    for (size_t i = 0; i + 2 < r.size(); ++i) {  // the cut-off last RTCM3 frame left out
        mixed.insert(mixed.end(), rtcm.begin() + r[i], rtcm.begin() + r[i + 1]);
        mixed.insert(mixed.end(), ubx.begin() + u[i], ubx.begin() + u[i + 1]);
    }
    for (size_t chunk : kChunks) {
        const StreamFramer f = frame(mixed, chunk);
        EXPECT_EQ(f.stats().rtcm3.frames, 1143u);
        EXPECT_EQ(f.stats().ubx.frames, 1143u);
        EXPECT_EQ(f.stats().rtcm3.failures + f.stats().ubx.failures, 0u);
        // Every frame is complete and back to back, so no byte is skipped and none stays pending.
        EXPECT_EQ(f.stats().skipped, 0u);
        EXPECT_EQ(f.pending(), 0u);
    }
}

// More message types than the table has slots: the extra ones are summed apart and memory does
// not grow; every type that got a slot keeps its exact count.
TEST(StreamFramer, TypeTableIsBoundedAndKeepsExactCounts) {
    const char *files[] = {
        "obs/rtklib_GMSD7_20121014.rtcm3",     "obs/rtklib_testglo.rtcm3",
        "ssr/cssrlib-data_idd2023229c.rtc",    "ssr/pyrtcm_pygpsdata-NTRIP-1300-1302.log",
        "ssr/pyrtcm_pygpsdata-NTRIP-4076.log", "ssr/pyrtcm_pygpsdata-1240-1264.log"};
    StreamFramer all;
    Counts expected;
    for (const char *name : files) {
        const Bytes b = recording(name);
        // All files are fed into one framer, while the expected counts are summed from each file
        // framed on its own.
        all.feed(b.data(), b.size());
        for (const auto &kv : all_keys(frame(b, b.size()).stats().rtcm3.keys))
            expected[kv.first] += kv.second;
    }
    // The test means something only if the combined stream has more distinct types than the table
    // has slots.
    ASSERT_GT(expected.size(), ppp::engine::KeyCounts::kSlots);
    const auto &keys = all.stats().rtcm3.keys;
    EXPECT_EQ(keys.distinct(), ppp::engine::KeyCounts::kSlots);
    uint64_t in_slots = 0;
    for (const auto &kv : all_keys(keys)) {
        EXPECT_EQ(kv.second, expected[kv.first]) << kv.first;
        in_slots += kv.second;
    }
    // The counts in the slots plus the sum kept apart by other() must equal every framed frame.
    EXPECT_EQ(in_slots + keys.other(), all.stats().rtcm3.frames);
    EXPECT_EQ(keys.top(2),
              (std::vector<std::pair<uint32_t, uint64_t>>{{1019, 3407 + 15 + 19}, {1046, 2672}}));
}

// Pseudo-random noise full of false preambles: nothing passes, nothing is lost from the account,
// and the kept candidate never exceeds the largest frame held.
TEST(StreamFramer, NoiseStaysBounded) {
    Bytes noise(1 << 20);
    // A xorshift32 generator with a fixed seed makes the 1 MiB of noise the same on each run;
    // slices of 997 bytes cut candidates at shifting places.
    uint32_t x = 2463534242u;
    for (auto &byte : noise) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<uint8_t>(x);
    }
    StreamFramer f;
    size_t most = 0;
    for (size_t i = 0; i < noise.size(); i += 997) {
        f.feed(noise.data() + i, std::min<size_t>(997, noise.size() - i));
        most = std::max(most, f.pending());
    }
    // The candidate held between feeds must never exceed the largest UBX frame allowed.
    EXPECT_LE(most, ppp::engine::kUbxMaxFrame);
    EXPECT_EQ(f.stats().rtcm3.frames + f.stats().ubx.frames, 0u);
    // No frame is found in the noise, and every byte is either skipped or still pending.
    EXPECT_EQ(f.stats().skipped + f.pending(), noise.size());
}

}  // namespace
