// Host name resolution for the socket layer and the caster client. Internal.
#ifndef PPP_TRANSPORT_RESOLVE_H
#define PPP_TRANSPORT_RESOLVE_H

#include <netinet/in.h>

namespace ppp::transport {

// Resolves `host` (a host name, or dotted IPv4 text) with the system resolver and stores the
// first IPv4 address of the answer in `out` (network byte order). Safe to call from several
// threads at once (gethostbyname itself returns static storage). Returns 0, or -1 when `host`
// or `out` is null or the name does not resolve to an IPv4 address; `resolver_error`, when not
// null, then receives the resolver's code (an h_errno value, text from hstrerror).
int resolve_ipv4(const char *host, in_addr *out, int *resolver_error = nullptr);

}  // namespace ppp::transport

#endif
