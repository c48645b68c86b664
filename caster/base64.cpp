/*
 * Converts bytes to Base64 text, with optional CRLF breaks and the URL-safe alphabet, and converts
 * such text back to bytes. Both directions share kAlphabet. Base64Encode writes standard
 * characters first, then calls Base64ReplaceChar to swap in the URL-safe ones. Base64Decode maps
 * '-' and '_' back to '+' and '/' before looking each byte up in kDecode, a table built from the
 * same alphabet at compile time.
 */
#include "caster/ppp_base64.h"

#include <cstddef>

#include "caster/base64_internal.h"

extern "C" {
const int32_t BASE64_MIME_BLOCKS_PER_LINE = 19;
const int32_t BASE64_PEM_BLOCKS_PER_LINE = 16;
const uint8_t BASE64_PAD_CHAR = '=';
const uint8_t BASE64_PAD_BYTE = 127;
}

namespace ppp::caster {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// A marker outside 0-63, so a decoded value can be told apart from padding.
constexpr signed char kPad = 127;
// Negative, so the single `v < 0` test in the decoder drops every foreign byte.
constexpr signed char kForeign = -1;

// Character code -> value 0-63, kPad for '=', kForeign for everything else.
struct DecodeTable {
    signed char value[128];
    // `value()` zero-initializes the array first, as a constexpr constructor must, before the
    // loops fill it.
    constexpr DecodeTable() : value() {
        for (signed char &v : value) v = kForeign;
        for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = i;
        value[static_cast<unsigned char>('=')] = kPad;
    }
};
constexpr DecodeTable kDecode;

}  // namespace

// Stops at the first NUL, so only the terminated part of `text` is changed.
void Base64ReplaceChar(char *text, char from, char to) {
    if (text == nullptr || from == '\0' || to == '\0') return;
    for (char *p = text; *p != '\0'; ++p) {
        if (*p == from) *p = to;
    }
}

}  // namespace ppp::caster

using namespace ppp::caster;

extern "C" {

// `out` must hold 4 characters per started 3-byte group, 2 more per line break and the NUL.
// Returns the length without the NUL. For example, 5 bytes give 8 characters: "xxxx" then "xxx=".
int Base64Encode(const void *in, int32_t in_len, char *out, int32_t blocks_per_line, int url_safe) {
    if (out == nullptr) return 0;
    if (in == nullptr || in_len < 0) in_len = 0;
    const auto *src = static_cast<const unsigned char *>(in);
    char *dst = out;
    int32_t left = in_len;
    int32_t groups = 0;
    while (left > 2) {
        const unsigned b0 = src[0], b1 = src[1], b2 = src[2];
        *dst++ = kAlphabet[b0 >> 2];
        *dst++ = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
        *dst++ = kAlphabet[((b1 & 15) << 2) | (b2 >> 6)];
        *dst++ = kAlphabet[b2 & 63];
        src += 3;
        left -= 3;
        // A break follows every `blocks_per_line` full groups, e.g. 76 characters for 19. With 0
        // or less, `++groups` never matches, so no break is written.
        if (++groups == blocks_per_line) {
            *dst++ = '\r';
            *dst++ = '\n';
            groups = 0;
        }
    }
    if (left == 2) {
        const unsigned b0 = src[0], b1 = src[1];
        *dst++ = kAlphabet[b0 >> 2];
        *dst++ = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
        *dst++ = kAlphabet[(b1 & 15) << 2];
        *dst++ = '=';
    } else if (left == 1) {
        const unsigned b0 = src[0];
        *dst++ = kAlphabet[b0 >> 2];
        *dst++ = kAlphabet[(b0 & 3) << 4];
        *dst++ = '=';
        *dst++ = '=';
    }
    *dst = '\0';
    // The NUL is already in place, so the replacement covers exactly the encoded text; CR and LF
    // are untouched.
    if (url_safe != 0) {
        Base64ReplaceChar(out, '+', '-');
        Base64ReplaceChar(out, '/', '_');
    }
    return static_cast<int>(dst - out);
}

// No NUL is written, and `out` must hold 3 bytes per 4 accepted characters.
int Base64Decode(const char *in, uint32_t in_len, void *out, int url_safe) {
    if (in == nullptr || out == nullptr) return -1;
    auto *dst = static_cast<unsigned char *>(out);
    unsigned char *const start = dst;
    unsigned d[4];
    int filled = 0;
    for (uint32_t i = 0; i < in_len; ++i) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        // Bytes of 128 and above, and below at 592 CR, LF and any byte outside the alphabet, are
        // skipped, so text with line breaks decodes.
        if (c >= 128) continue;
        if (url_safe != 0) {
            if (c == '-')
                c = '+';
            else if (c == '_')
                c = '/';
        }
        const signed char v = kDecode.value[c];
        if (v < 0) continue;
        d[filled++] = static_cast<unsigned>(v);
        if (filled < 4) continue;
        filled = 0;
        // Padding may fill only the last one or two places of a group. "TWE=" gives 19, 22, 4,
        // pad; v16 = 19456|352|1 = 0x4D61, so the output is 'M', 'a'.
        if (d[0] == static_cast<unsigned>(kPad) || d[1] == static_cast<unsigned>(kPad)) return -1;
        if (d[2] == static_cast<unsigned>(kPad)) {
            if (d[3] != static_cast<unsigned>(kPad)) return -1;
            *dst++ = static_cast<unsigned char>((d[0] << 2) | (d[1] >> 4));
        } else if (d[3] == static_cast<unsigned>(kPad)) {
            const unsigned v16 = (d[0] << 10) | (d[1] << 4) | (d[2] >> 2);
            *dst++ = static_cast<unsigned char>(v16 >> 8);
            *dst++ = static_cast<unsigned char>(v16);
        } else {
            const unsigned v24 = (d[0] << 18) | (d[1] << 12) | (d[2] << 6) | d[3];
            *dst++ = static_cast<unsigned char>(v24 >> 16);
            *dst++ = static_cast<unsigned char>(v24 >> 8);
            *dst++ = static_cast<unsigned char>(v24);
        }
    }
    // A trailing group of 1-3 characters fails the whole decode, although its bytes are not taken
    // back.
    if (filled != 0) return -1;
    return static_cast<int>(dst - start);
}

}  // extern "C"
