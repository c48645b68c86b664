// What the NEO-D9S answers over I2C, as the library reads it: waiting counts, UBX frames on the
// stream register (RXM-PMP correction data, MON-VER identification, ACK/NAK).
//
// Input: one option byte, then the bytes every read of the module gets in turn.
//   bits 0-1: 0 GetSatelliteData, 1 identification (GetSatellitInfo), 2 GetD9sAck,
//             3 CloseD9sUbxData
//   bit 2: PMP output already configured; bit 3: the module at 0x42 instead of 0x43
//   GetSatelliteData takes two more bytes first: the output buffer length (0 to 1199).
//
// Holds for every input: results stay in their documented sets; correction data fit the caller's
// buffer (exactly as large as stated) and are the user data of the RXM-PMP frame read, or the
// payload of the MON-VER frame read; an identified module is a "D9S" with terminated version
// texts.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "lband/lband_internal.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/module_bus.h"

namespace {

using fuzzsupport::terminated;

void check_data(const fuzzsupport::ModuleBus &bus, const uint8_t *out, int r) {
    if (r <= 0) return;
    const auto &frame = bus.last_read();
    FUZZ_CHECK(frame.size() >= 8);
    const size_t offset = frame[2] == 0x02 && frame[3] == 0x72 ? 30 : 6;  // RXM-PMP, MON-VER
    FUZZ_CHECK(offset + static_cast<size_t>(r) <= frame.size());
    FUZZ_CHECK(memcmp(out, frame.data() + offset, static_cast<size_t>(r)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzsupport::setup_messages();
    fuzzsupport::fast_clock();
    fuzzsupport::Input in(data, size);
    const uint8_t options = in.byte();

    SatelliteModule_t m =
        fuzzsupport::module_at((options & 8) != 0 ? ppp::lband::kD9sAltAddr : ppp::lband::kD9sAddr);
    m.pmp_output_on = (options & 4) != 0 ? 1 : 0;

    switch (options & 3) {
        case 0: {
            const unsigned out_len = in.le16() % 1200;
            std::unique_ptr<uint8_t[]> out(new uint8_t[out_len]);
            fuzzsupport::ModuleBus bus(&in);
            const int r = GetSatelliteData(&m, out.get(), out_len);
            FUZZ_CHECK(r == -1 || r == -3 || r == -6 ||
                       (r >= 0 && static_cast<unsigned>(r) <= out_len));
            check_data(bus, out.get(), r);
            break;
        }
        case 1: {
            fuzzsupport::ModuleBus bus(&in);
            const int r = GetSatellitInfo(&m);
            FUZZ_CHECK(r == 0 || r == -1 || r == -3 || r == -6);
            if (r == 0) FUZZ_CHECK(strcmp(m.model, "D9S") == 0);
            FUZZ_CHECK(terminated(m.model, sizeof m.model));
            FUZZ_CHECK(terminated(m.sw_version, sizeof m.sw_version));
            FUZZ_CHECK(terminated(m.hw_version, sizeof m.hw_version));
            break;
        }
        case 2: {
            fuzzsupport::ModuleBus bus(&in);
            const int r = GetD9sAck(&m);
            FUZZ_CHECK(r == 0 || r == -1 || r == -3);
            break;
        }
        default: {
            fuzzsupport::ModuleBus bus(&in);
            const int r = CloseD9sUbxData(&m);
            FUZZ_CHECK(r == 0 || r == -1);
            break;
        }
    }
    return 0;
}
