/*
 * Finds, checks and counts RTCM3 and UBX frames in one byte stream. While hunting, feed skips
 * bytes until a preamble starts a candidate, then appends each byte to buf_ and calls settle,
 * which asks judge for a verdict. A pass counts the frame and its message key and removes it; a
 * reject or failed check drops only the first byte. After either, hunt_kept moves to the next
 * preamble among the kept bytes. buf_, len_ and state_ are shared by all these steps, and state_
 * follows buf_[0] whenever bytes are kept.
 */
#include "engine/reference_engine/framing.h"

#include <algorithm>
#include <cstring>

namespace ppp::engine {
namespace {

constexpr uint8_t kRtcm3Preamble = 0xD3;
constexpr uint8_t kUbxSync1 = 0xB5;
constexpr uint8_t kUbxSync2 = 0x62;

// Each entry is byte i placed at the top of a 24-bit register and shifted eight times, with the
// polynomial xored in whenever bit 24 comes out; the table is built at compile time.
constexpr std::array<uint32_t, 256> make_crc24q_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 16;
        for (int b = 0; b < 8; ++b) {
            c <<= 1;
            if (c & 0x1000000u) c ^= 0x1864CFBu;
        }
        t[i] = c & 0xFFFFFFu;
    }
    return t;
}
constexpr std::array<uint32_t, 256> kCrc24qTable = make_crc24q_table();

}  // namespace

uint32_t crc24q(const uint8_t *p, size_t n) {
    uint32_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        // The index mixes the register's top byte with the next input byte; the shift drops that
        // byte, and the mask keeps 24 bits.
        crc = ((crc << 8) & 0xFFFFFFu) ^ kCrc24qTable[((crc >> 16) ^ p[i]) & 0xFFu];
    }
    return crc;
}

std::pair<uint8_t, uint8_t> ubx_checksum(const uint8_t *p, size_t n) {
    uint8_t a = 0;
    uint8_t b = 0;
    for (size_t i = 0; i < n; ++i) {
        // Both sums wrap modulo 256, and b adds each new a: bytes {1, 2} give a=1, b=1, then a=3,
        // b=4, so {3, 4}.
        a = static_cast<uint8_t>(a + p[i]);
        b = static_cast<uint8_t>(b + a);
    }
    return {a, b};
}

void KeyCounts::add(uint32_t key) {
    // This is a linear search over at most 24 used slots; once they are full, a key seen for the
    // first time goes to other_, however often it comes.
    for (size_t i = 0; i < used_; ++i) {
        if (slots_[i].first == key) {
            ++slots_[i].second;
            return;
        }
    }
    if (used_ < kSlots) {
        slots_[used_++] = {key, 1};
    } else {
        ++other_;
    }
}

uint64_t KeyCounts::count(uint32_t key) const {
    for (size_t i = 0; i < used_; ++i) {
        if (slots_[i].first == key) return slots_[i].second;
    }
    return 0;
}

std::vector<std::pair<uint32_t, uint64_t>> KeyCounts::top(size_t n) const {
    std::vector<std::pair<uint32_t, uint64_t>> v(slots_.begin(), slots_.begin() + used_);
    std::sort(v.begin(), v.end(), [](const auto &x, const auto &y) {
        return x.second != y.second ? x.second > y.second : x.first < y.first;
    });
    if (v.size() > n) v.resize(n);
    return v;
}

StreamFramer::StreamFramer() : buf_(std::max(kRtcm3MaxFrame, kUbxMaxFrame)) {}

StreamFramer::State StreamFramer::state_for(uint8_t b) {
    if (b == kRtcm3Preamble) return State::kRtcm3;
    if (b == kUbxSync1) return State::kUbx;
    return State::kHunt;
}

void StreamFramer::feed(const uint8_t *p, size_t n) {
    stats_.bytes += n;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = p[i];
        if (state_ == State::kHunt) {
            state_ = state_for(b);
            if (state_ == State::kHunt) {
                ++stats_.skipped;
            } else {
                buf_[0] = b;
                len_ = 1;
            }
            continue;
        }
        if (len_ == buf_.size()) drop(1);  // cannot happen: every candidate ends within the cap
        buf_[len_++] = b;
        settle();
    }
}

StreamFramer::Verdict StreamFramer::judge_rtcm3(size_t *need) const {
    // The top six bits of byte 1 must be zero; this is judged as soon as two bytes are held.
    if (len_ >= 2 && (buf_[1] & 0xFCu) != 0) return Verdict::kReject;
    if (len_ < 3) return Verdict::kMore;
    // Example: D3 00 13 gives a 19-byte payload, so need is 25.
    const size_t payload = be16(&buf_[1]) & 0x3FFu;
    *need = 3 + payload + 3;
    if (len_ < *need) return Verdict::kMore;
    return crc24q(buf_.data(), 3 + payload) == be24(&buf_[3 + payload]) ? Verdict::kPass
                                                                        : Verdict::kFail;
}

StreamFramer::Verdict StreamFramer::judge_ubx(size_t *need) const {
    if (len_ >= 2 && buf_[1] != kUbxSync2) return Verdict::kReject;
    if (len_ < 6) return Verdict::kMore;
    const size_t payload = le16(&buf_[4]);
    *need = 6 + payload + 2;
    // Example: a declared length of 8185 makes need 8193, above the 8192-byte buffer, so the
    // candidate is rejected.
    if (*need > kUbxMaxFrame) return Verdict::kReject;
    if (len_ < *need) return Verdict::kMore;
    const auto ck = ubx_checksum(&buf_[2], 4 + payload);
    return ck.first == buf_[6 + payload] && ck.second == buf_[7 + payload] ? Verdict::kPass
                                                                           : Verdict::kFail;
}

StreamFramer::Verdict StreamFramer::judge(size_t *need) const {
    return state_ == State::kRtcm3 ? judge_rtcm3(need) : judge_ubx(need);
}

void StreamFramer::settle() {
    // This loops because after a frame is removed or a byte is dropped, the kept bytes may already
    // hold another complete candidate.
    while (len_ > 0) {
        size_t need = 0;
        const Verdict v = judge(&need);
        if (v == Verdict::kMore) return;
        FormatStats &fmt = state_ == State::kRtcm3 ? stats_.rtcm3 : stats_.ubx;
        if (v == Verdict::kPass) {
            ++fmt.frames;
            fmt.framed_bytes += need;
            if (state_ == State::kRtcm3) {
                // need >= 8 means at least two payload bytes; shorter frames count under key 0.
                // Example: a payload starting 43 50 gives 0x4350 >> 4 = 1077.
                fmt.keys.add(need >= 8 ? be16(&buf_[3]) >> 4 : 0);  // first 12 payload bits
            } else {
                fmt.keys.add(be16(&buf_[2]));  // class << 8 | id
            }
            std::memmove(buf_.data(), buf_.data() + need, len_ - need);
            len_ -= need;
            hunt_kept();
            continue;
        }
        if (v == Verdict::kFail) ++fmt.failures;
        drop(1);
    }
    // This line is reached only once len_ is 0.
    state_ = State::kHunt;
}

void StreamFramer::drop(size_t k) {
    stats_.skipped += k;
    std::memmove(buf_.data(), buf_.data() + k, len_ - k);
    len_ -= k;
    hunt_kept();
}

void StreamFramer::hunt_kept() {
    size_t i = 0;
    while (i < len_ && state_for(buf_[i]) == State::kHunt) ++i;
    stats_.skipped += i;
    std::memmove(buf_.data(), buf_.data() + i, len_ - i);
    len_ -= i;
    state_ = len_ > 0 ? state_for(buf_[0]) : State::kHunt;
}

}  // namespace ppp::engine
