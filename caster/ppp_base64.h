/* Base64 codec: standard alphabet, optional CR LF line breaks after a fixed number of
 * four-character groups, optional URL-safe alphabet. */
#ifndef PPP_BASE64_H
#define PPP_BASE64_H

#include <stdint.h>

#include "util/ppp_export.h"

PPP_EXTERN_C_BEGIN

/* Groups per line for the MIME line length (76 characters). */
PPP_EXPORT extern const int32_t BASE64_MIME_BLOCKS_PER_LINE;
/* Groups per line for the PEM line length (64 characters). */
PPP_EXPORT extern const int32_t BASE64_PEM_BLOCKS_PER_LINE;
/* The pad character written by the encoder ('='). */
PPP_EXPORT extern const uint8_t BASE64_PAD_CHAR;
/* The value the decoding table gives for the pad character (127). */
PPP_EXPORT extern const uint8_t BASE64_PAD_BYTE;

/* Encodes `in_len` bytes of `in` into `out` and terminates it with a NUL. `out` must hold 4
 * characters per started group of three bytes, 2 more per line break and 1 for the NUL.
 * `blocks_per_line` 0 writes no line breaks, otherwise CR LF follows every full line of that
 * many groups. A non-zero `url_safe` writes '-' and '_' in place of '+' and '/'. Returns the
 * length of the text (NUL not counted). */
PPP_EXPORT int Base64Encode(const void *in, int32_t in_len, char *out, int32_t blocks_per_line,
                            int url_safe);

/* Decodes `in_len` characters of `in` (not necessarily NUL-terminated) into `out`, which must
 * hold three quarters of `in_len` bytes; nothing is terminated. Characters outside the alphabet
 * (line breaks, spaces, bytes of 128 or more) are skipped; a non-zero `url_safe` also accepts
 * '-' and '_'. Returns the number of bytes written, or -1 for malformed input (a misplaced pad,
 * or a count of alphabet and pad characters that is not a multiple of four). */
PPP_EXPORT int Base64Decode(const char *in, uint32_t in_len, void *out, int url_safe);

PPP_EXTERN_C_END

#endif /* PPP_BASE64_H */
