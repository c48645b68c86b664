// Host name resolution for the socket layer and the caster client. Internal.
#ifndef PPP_TRANSPORT_RESOLVE_H
#define PPP_TRANSPORT_RESOLVE_H

#include <netinet/in.h>

#include <cstdint>

namespace ppp::transport {

// How long one resolution may take [ms of the time seam's clock]: enough for the system
// resolver's own default (5 s per server, two tries), after which the name counts as not
// resolving.
constexpr int64_t kResolveDeadlineMs = 10000;

// Resolves `host` (a host name, or dotted IPv4 text) with the system resolver and stores the
// first IPv4 address of the answer in `out` (network byte order). Safe to call from several
// threads at once. The lookup runs on a detached thread of its own (getaddrinfo): the call
// gives it up when `deadline_ms` passed or, on a worker thread, as soon as the worker is told to
// stop; a lookup given up finishes in the background and frees itself then. At most four
// lookups run at once; a fifth waits for a place (within the same deadline). Returns 0, or -1 when
// `host` or `out` is null, the name does not resolve to an IPv4 address, or the lookup was given
// up; `resolver_error`, when not null, then receives a resolver code (an h_errno value, text from
// hstrerror: HOST_NOT_FOUND, TRY_AGAIN for a lookup given up or a server that failed,
// NO_RECOVERY otherwise).
int resolve_ipv4(const char *host, in_addr *out, int *resolver_error = nullptr,
                 int64_t deadline_ms = kResolveDeadlineMs);

}  // namespace ppp::transport

#endif
