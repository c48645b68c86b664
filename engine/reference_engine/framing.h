// Framing of the byte streams fed to the reference engine: RTCM3 and UBX frames are found, checked
// and counted; nothing inside a frame is decoded beyond its message type. Internal to the engine
// (namespace ppp::engine); the tests compile it too.
#ifndef PPP_ENGINE_FRAMING_H
#define PPP_ENGINE_FRAMING_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace ppp::engine {

// Byte extraction: explicit byte order, never a cast over a buffer.
inline uint32_t be16(const uint8_t *p) {
    return (uint32_t{p[0]} << 8) | p[1];
}
inline uint32_t be24(const uint8_t *p) {
    return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}
inline uint32_t le16(const uint8_t *p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8);
}

// CRC-24Q (polynomial 0x1864CFB, initial value 0) over `n` bytes, as RTCM3 frames carry it.
uint32_t crc24q(const uint8_t *p, size_t n);

// The 8-bit Fletcher checksum of UBX over `n` bytes: {CK_A, CK_B}.
std::pair<uint8_t, uint8_t> ubx_checksum(const uint8_t *p, size_t n);

// Counts per message key (RTCM3 message type, UBX class << 8 | id) in a fixed table; keys that
// find no free slot are summed in `other`, so memory stays bounded whatever the stream holds.
class KeyCounts {
  public:
    static constexpr size_t kSlots = 24;
    void add(uint32_t key);
    // The `n` most frequent keys, most frequent first (ties by smaller key).
    std::vector<std::pair<uint32_t, uint64_t>> top(size_t n) const;
    uint64_t count(uint32_t key) const;
    uint64_t other() const { return other_; }
    size_t distinct() const { return used_; }

  private:
    std::array<std::pair<uint32_t, uint64_t>, kSlots> slots_{};
    size_t used_ = 0;
    uint64_t other_ = 0;
};

// What the framer saw of one frame format.
struct FormatStats {
    uint64_t frames = 0;        // frames whose check (CRC or checksum) passed
    uint64_t failures = 0;      // complete candidate frames whose check failed
    uint64_t framed_bytes = 0;  // bytes inside passed frames
    KeyCounts keys;             // passed frames per message type
};

struct StreamStats {
    uint64_t bytes = 0;    // every byte fed
    uint64_t skipped = 0;  // bytes found to lie outside any passed frame
    FormatStats rtcm3;
    FormatStats ubx;
};

// Largest frames held: RTCM3 by its 10-bit length (3 header + 1023 + 3 CRC); UBX frames are
// capped (a longer declared length is taken as a false sync).
constexpr size_t kRtcm3MaxFrame = 3 + 1023 + 3;
constexpr size_t kUbxMaxFrame = 8192;

// RTCM3 frame: 0xD3, 6 zero bits and a 10-bit payload length, the payload (message type in its
// first 12 bits), CRC-24Q over header and payload, big-endian.
// UBX frame: 0xB5 0x62, class, id, little-endian 16-bit payload length, the payload, CK_A and
// CK_B (8-bit Fletcher over class, id, length and payload).
//
// One state machine hunts both formats in a single stream, so the bytes of a frame of one format
// are never searched for the other (a 0xD3 inside a UBX payload is no RTCM3 frame).
//
// States: hunting (no candidate), in an RTCM3 candidate, in a UBX candidate. Every byte of a
// candidate is kept in a fixed buffer until the candidate passes or fails.
//
// Recovery rule: a candidate that cannot go on (RTCM3 reserved bits not zero, UBX second sync
// byte not 0x62, UBX length above the cap) or whose complete frame fails its check (counted as a
// failure) gives up only its first byte: the hunt resumes one byte after the failed preamble, over
// the bytes already kept, so a real frame hidden behind a false preamble is still found. A byte
// that is no preamble while hunting is skipped.
class StreamFramer {
  public:
    StreamFramer();
    void feed(const uint8_t *p, size_t n);
    const StreamStats &stats() const { return stats_; }
    // Bytes kept for the candidate in progress (neither framed nor skipped yet).
    size_t pending() const { return len_; }

  private:
    enum class State { kHunt, kRtcm3, kUbx };
    enum class Verdict { kMore, kReject, kFail, kPass };

    // Judges the candidate in buf_[0, len_): kMore when more bytes are needed; `need` gets the
    // full frame length once known.
    Verdict judge(size_t *need) const;
    Verdict judge_rtcm3(size_t *need) const;
    Verdict judge_ubx(size_t *need) const;
    // Works through the kept bytes until a candidate needs more input or none is left.
    void settle();
    // Drops the first `k` kept bytes as skipped and hunts in the rest.
    void drop(size_t k);
    // Moves to the first preamble among the kept bytes (skipping the bytes before it).
    void hunt_kept();
    static State state_for(uint8_t b);

    State state_ = State::kHunt;
    std::vector<uint8_t> buf_;  // kUbxMaxFrame bytes, allocated once
    size_t len_ = 0;
    StreamStats stats_;
};

}  // namespace ppp::engine

#endif
