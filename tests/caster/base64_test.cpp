/*
 * Tests the Base64 encoder and decoder through two helpers. The helpers size the output buffer,
 * check that the encoder writes a terminating NUL, and turn a negative decode count into "ERR".
 * The cases cover the RFC 4648 vectors, both alphabets over all 256 byte values, and CRLF breaks
 * after each full line. They also cover the decoder's skipping of foreign characters, its
 * rejection of misplaced pads, null and negative arguments, and Base64ReplaceChar.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "caster/base64_internal.h"
#include "caster/ppp_base64.h"

namespace {

std::string encode(const std::string &in, int blocks = 0, int url_safe = 0) {
    // in.size() / 3 * 6 leaves room for every full group followed by a CRLF (4 + 2 characters per
    // 3 bytes). The 16 spare bytes hold a padded last group and the NUL. The '#' fill makes a
    // missing terminator show.
    std::vector<char> out(in.size() / 3 * 6 + 16, '#');
    const int n =
        Base64Encode(in.data(), static_cast<int32_t>(in.size()), out.data(), blocks, url_safe);
    // The byte at index n must be the NUL, so the returned count excludes the terminator.
    EXPECT_EQ(out[static_cast<size_t>(n)], '\0') << "result is NUL-terminated";
    return std::string(out.data(), static_cast<size_t>(n));
}

// Returns the decoded bytes, or "ERR" plus whatever was written before the error.
std::string decode(const std::string &in, int url_safe = 0) {
    // Decoded output is never longer than its input, so in.size() bytes are enough.
    std::string out(in.size(), '\0');
    const int n = Base64Decode(in.data(), static_cast<uint32_t>(in.size()), out.data(), url_safe);
    // Any bytes written before the error are dropped here; DecoderKeepsBytesWrittenBeforeAnError
    // checks them directly.
    if (n < 0) return "ERR";
    return out.substr(0, static_cast<size_t>(n));
}

// Pins the public constants: 19 groups of 4 characters make a 76-character MIME line, and 16
// groups make a 64-character PEM line.
TEST(Base64, ConstantsHaveTheirValues) {
    EXPECT_EQ(BASE64_MIME_BLOCKS_PER_LINE, 19);
    EXPECT_EQ(BASE64_PEM_BLOCKS_PER_LINE, 16);
    EXPECT_EQ(BASE64_PAD_CHAR, '=');
    EXPECT_EQ(BASE64_PAD_BYTE, 127);
}

// Lengths 0 to 6 cover a last group with two pads, one pad and none, in both directions.
TEST(Base64, Rfc4648VectorsBothWays) {
    const struct {
        const char *plain;
        const char *coded;
    } vectors[] = {{"", ""},
                   {"f", "Zg=="},
                   {"fo", "Zm8="},
                   {"foo", "Zm9v"},
                   {"foob", "Zm9vYg=="},
                   {"fooba", "Zm9vYmE="},
                   {"foobar", "Zm9vYmFy"}};
    for (const auto &v : vectors) {
        EXPECT_EQ(encode(v.plain), v.coded) << v.plain;
        EXPECT_EQ(decode(v.coded), v.plain) << v.coded;
    }
}

TEST(Base64, AllByteValuesRoundTripInBothAlphabets) {
    // All 256 byte values make sextets 62 and 63 appear (checked below), so the URL-safe text must
    // differ from the standard text at exactly those positions.
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    const std::string standard = encode(all);
    const std::string url = encode(all, 0, 1);
    ASSERT_EQ(url.size(), standard.size());
    for (size_t i = 0; i < standard.size(); ++i) {
        const char want = standard[i] == '+' ? '-' : standard[i] == '/' ? '_' : standard[i];
        EXPECT_EQ(url[i], want) << "position " << i;
    }
    EXPECT_NE(standard.find('+'), std::string::npos);
    EXPECT_NE(standard.find('/'), std::string::npos);
    EXPECT_EQ(decode(standard), all);
    EXPECT_EQ(decode(url, 1), all);
    // 0xFB 0xFF splits into the sextets 62, 63 and 60 (the last two bits filled with zeros), which
    // give '-', '_', '8' and one pad.
    EXPECT_EQ(encode("\xfb\xff", 0, 1), "-_8=") << "the pad stays in the URL-safe alphabet";
}

TEST(Base64, LineBreaksFollowEveryFullLine) {
    // 57 bytes are exactly 19 groups, or 76 characters, which is one MIME line. 48 bytes are 16
    // groups, or one PEM line.
    const std::string x57(57, 'x'), x58(58, 'x'), x48(48, 'x');
    const std::string line76 = encode(x57).substr(0, 76);
    EXPECT_EQ(encode(x57, BASE64_MIME_BLOCKS_PER_LINE), line76 + "\r\n");
    EXPECT_EQ(encode(x58, BASE64_MIME_BLOCKS_PER_LINE), line76 + "\r\n" + encode("x"))
        << "the padded last group is not counted towards a line";
    EXPECT_EQ(encode(x48, BASE64_PEM_BLOCKS_PER_LINE), encode(x48) + "\r\n");
    // The decoder skips the inserted CR and LF, so the broken text still gives the original bytes.
    EXPECT_EQ(decode(encode(x58, BASE64_MIME_BLOCKS_PER_LINE)), x58);
}

// Each row gives a legend, an input, the alphabet flag and the expected bytes. The rows show that
// foreign characters (space, CR, LF, high bytes, and '-' or '_' in the standard alphabet) are
// skipped. A pad is accepted only in the third place followed by one in the fourth, or in the
// fourth place alone.
TEST(Base64, DecoderSkipsForeignCharactersAndRejectsMisplacedPads) {
    const struct {
        const char *legend;
        std::string in;
        int url_safe;
        std::string want;  // "ERR" for -1
    } cases[] = {
        {"spaces, CR, LF and high bytes inside a group", "Zm\r\n9v \x80\xffYmFy", 0, "foobar"},
        {"two padded groups back to back", "Zg==Zm8=", 0, "ffo"},
        {"pad in the first place", "=Zm9", 0, "ERR"},
        {"pad in the second place", "Z=m9", 0, "ERR"},
        {"third-place pad without a fourth-place pad", "Zm=v", 0, "ERR"},
        {"count not a multiple of four", "Zm9vY", 0, "ERR"},
        {"a lone pad", "=", 0, "ERR"},
        {"'-' and '_' are foreign without url_safe", "-_8=", 0, "ERR"},
        {"'-' and '_' decode with url_safe", "-_8=", 1, "\xfb\xff"},
        {"'+' and '/' still decode with url_safe", "+/8=", 1, "\xfb\xff"},
        {"nothing but foreign characters", " \r\n\t*", 0, ""},
        {"low bits of a padded group need not be zero", "Zh==", 0, "f"},
    };
    for (const auto &c : cases) EXPECT_EQ(decode(c.in, c.url_safe), c.want) << c.legend;
}

TEST(Base64, DecoderKeepsBytesWrittenBeforeAnError) {
    char out[8] = {};
    // "Zm9v" decodes to "foo"; the lone 'Z' that follows leaves an incomplete group, so the call
    // returns -1 after writing three bytes.
    EXPECT_EQ(Base64Decode("Zm9vZ", 5, out, 0), -1);
    EXPECT_EQ(std::string(out, 3), "foo");
}

// A null input, a negative length or a null output makes the encoder return 0. With an output
// buffer it still terminates that buffer. A null input makes the decoder return -1.
TEST(Base64, EncoderHandlesEmptyAndMissingInput) {
    char out[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(Base64Encode(nullptr, 5, out, 0, 0), 0);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(Base64Encode("abc", -3, out, 0, 0), 0);
    EXPECT_EQ(Base64Encode("abc", 3, nullptr, 0, 0), 0);
    EXPECT_EQ(Base64Decode(nullptr, 4, out, 0), -1);
}

// A replacement of '\0' leaves the text untouched rather than cutting it short. A null text is
// accepted as a no-op.
TEST(Base64, ReplaceCharLeavesTextAloneForZeroBytes) {
    char text[] = "a+b+c";
    ppp::caster::Base64ReplaceChar(text, '+', '\0');
    EXPECT_STREQ(text, "a+b+c");
    ppp::caster::Base64ReplaceChar(nullptr, '+', '-');
    ppp::caster::Base64ReplaceChar(text, '+', '-');
    EXPECT_STREQ(text, "a-b-c");
}

}  // namespace
