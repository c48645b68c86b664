// The reference engine's stream framer over arbitrary bytes (observation and correction streams
// from the host's pipes, the caster and the L-band module all end up here).
//
// Holds for every input: every byte fed is accounted for exactly once (skipped, inside a passed
// frame, or still pending); the statistics do not depend on how the stream was cut into blocks;
// the pending candidate and the key table stay within their bounds.
#include <cstddef>
#include <cstdint>

#include "engine/reference_engine/framing.h"
#include "tests/fuzz/fuzz_support.h"

using ppp::engine::FormatStats;
using ppp::engine::KeyCounts;
using ppp::engine::StreamFramer;

namespace {

void check_format(const FormatStats &f, size_t min_frame) {
    FUZZ_CHECK(f.framed_bytes >= f.frames * min_frame);
    FUZZ_CHECK(f.keys.distinct() <= KeyCounts::kSlots);
    uint64_t counted = f.keys.other();
    for (const auto &k : f.keys.top(KeyCounts::kSlots)) counted += k.second;
    FUZZ_CHECK(counted == f.frames);
}

bool same(const FormatStats &a, const FormatStats &b) {
    return a.frames == b.frames && a.failures == b.failures && a.framed_bytes == b.framed_bytes &&
           a.keys.other() == b.keys.other() &&
           a.keys.top(KeyCounts::kSlots) == b.keys.top(KeyCounts::kSlots);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    StreamFramer whole;
    whole.feed(data, size);
    const auto &s = whole.stats();
    FUZZ_CHECK(s.bytes == size);
    FUZZ_CHECK(s.skipped + s.rtcm3.framed_bytes + s.ubx.framed_bytes + whole.pending() == size);
    FUZZ_CHECK(whole.pending() <= ppp::engine::kUbxMaxFrame);
    check_format(s.rtcm3, 6);  // header and CRC
    check_format(s.ubx, 8);    // header and checksum

    // The same stream in blocks of 1 to 64 bytes, cut where a generator seeded by the input says.
    StreamFramer blocks;
    uint32_t seed = static_cast<uint32_t>(size) ^ (size > 0 ? data[0] * 0x9E3779B9u : 0u);
    for (size_t pos = 0; pos < size;) {
        seed = seed * 1103515245u + 12345u;
        size_t n = 1 + (seed >> 16) % 64;
        if (n > size - pos) n = size - pos;
        blocks.feed(data + pos, n);
        pos += n;
    }
    const auto &b = blocks.stats();
    FUZZ_CHECK(b.bytes == s.bytes && b.skipped == s.skipped);
    FUZZ_CHECK(blocks.pending() == whole.pending());
    FUZZ_CHECK(same(b.rtcm3, s.rtcm3));
    FUZZ_CHECK(same(b.ubx, s.ubx));
    return 0;
}
