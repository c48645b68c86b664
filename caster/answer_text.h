// How a caster's answer is shown in messages: header-only, so that the library and the
// command-line tools that print a caster's answer use the same rules. Internal.
#ifndef PPP_CASTER_ANSWER_TEXT_H
#define PPP_CASTER_ANSWER_TEXT_H

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

namespace ppp::caster {

// Most bytes of a caster's answer that a message shows.
constexpr size_t kAnswerShown = 512;

// Overwrites every copy of `secret` among the `n` bytes of `text` with '*', so that an answer
// that repeats the request shows no credential.
inline void mask_secret(char *text, size_t n, const char *secret) {
    const size_t len = strlen(secret);
    if (len == 0) return;
    char *p = text;
    while ((p = static_cast<char *>(memmem(p, n - static_cast<size_t>(p - text), secret, len))) !=
           nullptr) {
        memset(p, '*', len);
        p += len;
    }
}

// A caster's answer as every message shows it: each copy of a secret (null and empty ones
// ignored) is overwritten with '*' over the whole answer, then at most its first kAnswerShown
// bytes are given, every byte outside printable ASCII other than CR and LF written as \xNN. A
// hostile answer thus cannot flood the console or send it control sequences.
inline std::string shown_answer(const char *answer, size_t n,
                                std::initializer_list<const char *> secrets) {
    std::string masked(answer, n);
    for (const char *secret : secrets) {
        if (secret != nullptr) mask_secret(&masked[0], masked.size(), secret);
    }
    std::string out;
    const size_t shown = std::min(masked.size(), kAnswerShown);
    out.reserve(shown * 4);
    for (size_t i = 0; i < shown; ++i) {
        const auto c = static_cast<unsigned char>(masked[i]);
        if ((c >= 0x20 && c < 0x7f) || c == '\r' || c == '\n') {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out.append(hex);
        }
    }
    return out;
}

}  // namespace ppp::caster

#endif
