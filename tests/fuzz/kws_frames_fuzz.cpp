// What the KWS module answers over I2C, as the library reads it: data frames (0x55, length,
// data, CRC-16) and the answers to the identification questions.
//
// Input: one option byte, then the bytes every read of the module gets in turn.
//   option % 3 == 0: GetSatelliteData with a buffer of option / 3 % 40 bytes (reads of the
//                    module are at most 24 bytes)
//   option % 3 == 1: identification (GetSatellitInfo)
//   option % 3 == 2: the frame unpacker alone over the rest of the input as one frame
//
// Holds for every input: no data, or data that fit the frame read (five bytes of marker, length
// and CRC around them) and the caller's buffer, equal to the frame's data bytes and covered by a
// CRC that matches; the identification texts stay terminated.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "lband/lband_internal.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/module_bus.h"

namespace {

using fuzzsupport::terminated;

// `r` data bytes unpacked into `out` from the `len`-byte frame.
void check_frame(const uint8_t *frame, size_t len, const uint8_t *out, int r) {
    FUZZ_CHECK(r >= 0);
    if (r == 0) return;
    const size_t n = static_cast<size_t>(r);
    FUZZ_CHECK(n + 5 <= len);
    FUZZ_CHECK(frame[0] == 0x55 && ppp::lband::get_be16(frame + 1) == n);
    FUZZ_CHECK(memcmp(out, frame + 3, n) == 0);
    FUZZ_CHECK(crc16_ccitt(frame, static_cast<int>(n + 3)) == ppp::lband::get_be16(frame + 3 + n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzsupport::setup_messages();
    fuzzsupport::fast_clock();
    fuzzsupport::Input in(data, size);
    const uint8_t options = in.byte();

    SatelliteModule_t m = fuzzsupport::module_at(ppp::lband::kKwsAddr);

    switch (options % 3) {
        case 0: {
            const unsigned out_len = options / 3 % 40;
            std::unique_ptr<uint8_t[]> out(new uint8_t[out_len]);
            fuzzsupport::ModuleBus bus(&in);
            const int r = GetSatelliteData(&m, out.get(), out_len);
            FUZZ_CHECK(r == -3 || (r >= 0 && static_cast<unsigned>(r) <= out_len));
            if (r > 0) check_frame(bus.last_read().data(), bus.last_read().size(), out.get(), r);
            break;
        }
        case 1: {
            fuzzsupport::ModuleBus bus(&in);
            const int r = GetSatellitInfo(&m);
            FUZZ_CHECK(r == 0 || r == -3);
            FUZZ_CHECK(terminated(m.model, sizeof m.model));
            FUZZ_CHECK(terminated(m.sw_version, sizeof m.sw_version));
            FUZZ_CHECK(terminated(m.hw_version, sizeof m.hw_version));
            break;
        }
        default: {
            const size_t len = in.left();
            std::unique_ptr<uint8_t[]> frame(new uint8_t[len]);
            in.take(frame.get(), len);
            std::unique_ptr<uint8_t[]> out(new uint8_t[len]);
            const int r = ppp::lband::FindSatelliteDataEnd(frame.get(), out.get(),
                                                           static_cast<unsigned>(len));
            check_frame(frame.get(), len, out.get(), r);
            break;
        }
    }
    return 0;
}
