// Helpers of the Base64 codec that are not part of the library's interface.
#ifndef PPP_CASTER_BASE64_INTERNAL_H
#define PPP_CASTER_BASE64_INTERNAL_H

namespace ppp::caster {

// Replaces every byte `from` by `to` in the NUL-terminated `text`. Does nothing when `text` is
// null or either byte is 0.
void Base64ReplaceChar(char *text, char from, char to);

}  // namespace ppp::caster

#endif
