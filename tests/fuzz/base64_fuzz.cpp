// The Base64 codec over arbitrary text and bytes. The decoder reads the caster's and the host's
// texts; the encoder's output is decoded again.
//
// Input: one option byte (bit 0 URL-safe alphabet, bits 1-7 groups per line for the encoder,
// 0 = no line breaks), then the text.
//
// Holds for every input: the decoder writes at most three quarters of its input length (the
// output buffer is exactly that large) and succeeds or reports -1; what it decoded encodes and
// decodes back to the same bytes; any bytes encode into exactly the documented output size and
// decode back to themselves.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "caster/ppp_base64.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// Exactly the documented output size of the encoder, terminator included.
size_t encoded_size(size_t n, int32_t blocks_per_line) {
    const size_t breaks = blocks_per_line > 0 ? (n / 3) / static_cast<size_t>(blocks_per_line) : 0;
    return 4 * ((n + 2) / 3) + 2 * breaks + 1;
}

// Encodes `n` bytes into a buffer of exactly the documented size and decodes them again: the
// bytes must come back.
void round_trip(const uint8_t *bytes, size_t n, int32_t blocks_per_line, int url_safe) {
    const size_t cap = encoded_size(n, blocks_per_line);
    std::unique_ptr<char[]> text(new char[cap]);
    const int len =
        Base64Encode(bytes, static_cast<int32_t>(n), text.get(), blocks_per_line, url_safe);
    FUZZ_CHECK(len >= 0 && static_cast<size_t>(len) + 1 == cap);
    FUZZ_CHECK(strlen(text.get()) == static_cast<size_t>(len));
    std::unique_ptr<uint8_t[]> back(new uint8_t[n]);
    const int got = Base64Decode(text.get(), static_cast<uint32_t>(len), back.get(), url_safe);
    FUZZ_CHECK(got >= 0 && static_cast<size_t>(got) == n);
    FUZZ_CHECK(n == 0 || memcmp(back.get(), bytes, n) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const int url_safe = data[0] & 1;
    const int32_t blocks_per_line = data[0] >> 1;
    const char *text = reinterpret_cast<const char *>(data + 1);
    const size_t n = size - 1;

    const size_t cap = n * 3 / 4;
    std::unique_ptr<uint8_t[]> out(new uint8_t[cap]);
    const int got = Base64Decode(text, static_cast<uint32_t>(n), out.get(), url_safe);
    FUZZ_CHECK(got == -1 || (got >= 0 && static_cast<size_t>(got) <= cap));
    if (got > 0) round_trip(out.get(), static_cast<size_t>(got), blocks_per_line, url_safe);

    round_trip(data + 1, n, blocks_per_line, url_safe);
    return 0;
}
