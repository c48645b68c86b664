// The KWS module's answers during a firmware update: the XMODEM-1K sender reads one byte from
// the module at every answer point (start, each block, end).
//
// Input: two bytes of image size (little-endian, 0 to 4199 bytes), then the bytes every read of
// the module gets in turn.
//
// Holds for every input: the transfer ends (every wait has a bounded number of tries) with the
// bytes sent in blocks (at least the image) or one of -1, -2, -4, -5; every block written is a
// whole XMODEM-1K block (STX, number, its complement, 1024 data bytes, CRC-16 or checksum as the
// module asked) whose data are the image's bytes at the block's place, padded after its end
// with 0x1A and zeros;
// the image buffer (exactly the image's size) is never read past.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "lband/lband_internal.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/module_bus.h"

namespace {

constexpr size_t kData = 1024;

void check_block(const std::vector<uint8_t> &block, const uint8_t *image, size_t size) {
    FUZZ_CHECK(block.size() == 3 + kData + 2 || block.size() == 3 + kData + 1);
    FUZZ_CHECK(block[0] == 0x02 && block[1] >= 1 && block[2] == 255 - block[1]);
    const uint8_t *data = block.data() + 3;
    if (block.size() == 3 + kData + 2) {
        const uint16_t crc = crc16_ccitt(data, static_cast<int>(kData));
        FUZZ_CHECK(block[3 + kData] == (crc >> 8) && block[4 + kData] == (crc & 0xFF));
    } else {
        unsigned sum = 0;
        for (size_t i = 0; i < kData; ++i) sum += data[i];
        FUZZ_CHECK(block[3 + kData] == (sum & 0xFF));
    }
    const size_t offset = (block[1] - 1u) * kData;  // images here stay below 255 blocks
    const size_t from_image = offset < size ? (size - offset < kData ? size - offset : kData) : 0;
    FUZZ_CHECK(from_image == 0 || memcmp(data, image + offset, from_image) == 0);
    for (size_t i = from_image; i < kData; ++i) FUZZ_CHECK(data[i] == 0x1A || data[i] == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzsupport::setup_messages();
    fuzzsupport::fast_clock();
    fuzzsupport::Input in(data, size);
    const size_t image_size = in.le16() % 4200;
    std::unique_ptr<uint8_t[]> image(new uint8_t[image_size]);
    for (size_t i = 0; i < image_size; ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);

    fuzzsupport::ModuleBus bus(&in);
    const int r = ppp::lband::xmodemSendImage(-1, ppp::lband::kKwsAddr, image.get(),
                                              static_cast<int>(image_size));
    FUZZ_CHECK(r == -1 || r == -2 || r == -4 || r == -5 ||
               (r >= 0 && static_cast<size_t>(r) >= image_size && r % kData == 0));
    for (const auto &w : bus.writes()) {
        if (w.size() > 1) check_block(w, image.get(), image_size);
    }
    return 0;
}
