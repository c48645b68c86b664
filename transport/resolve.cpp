#include "transport/resolve.h"

#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "util/clock.h"

namespace ppp::transport {
namespace {

constexpr long kSliceNs = 20000000;  // real time between two looks at the deadline and the stop
constexpr size_t kHostMax = 256;     // longest host text looked up (a DNS name is at most 253)

// One background lookup. It has two owners, the caller and the completion notice that the
// resolver sends from a thread of its own; the last one to let go frees it. A lookup that is
// given up is thereby freed when it finishes, never while the resolver still uses it.
struct Lookup {
    gaicb request{};
    addrinfo hints{};
    char host[kHostMax + 1] = {};
    std::atomic<int> owners{2};
};

void let_go(Lookup *lookup) {
    if (lookup->owners.fetch_sub(1) != 1) return;
    if (lookup->request.ar_result != nullptr) freeaddrinfo(lookup->request.ar_result);
    delete lookup;
}

void on_finished(sigval value) {
    let_go(static_cast<Lookup *>(value.sival_ptr));
}

int resolver_code(int gai) {
    switch (gai) {
        case EAI_NONAME:
        case EAI_NODATA:
        case EAI_ADDRFAMILY:
            return HOST_NOT_FOUND;
        case EAI_AGAIN:
        case EAI_CANCELED:
            return TRY_AGAIN;
        default:
            return NO_RECOVERY;
    }
}

// Waits for `lookup` until it finishes, the deadline passes or the calling worker is told to
// stop. Returns the lookup's result code, or EAI_CANCELED when it was given up.
int await(Lookup *lookup, int64_t deadline_ns) {
    gaicb *list[1] = {&lookup->request};
    for (;;) {
        const int rc = gai_error(&lookup->request);
        if (rc != EAI_INPROGRESS) return rc;
        if (ppp::clock::stop_requested() || ppp::clock::monotonic_ns() >= deadline_ns) {
            // A lookup still queued is taken back and sends no notice: its second owner goes too.
            if (gai_cancel(&lookup->request) == EAI_CANCELED) let_go(lookup);
            return EAI_CANCELED;
        }
        const timespec slice{0, kSliceNs};
        gai_suspend(list, 1, &slice);  // a signal or the slice's end: look again
    }
}

}  // namespace

int resolve_ipv4(const char *host, in_addr *out, int *resolver_error, int64_t deadline_ms) {
    if (resolver_error != nullptr) *resolver_error = 0;
    if (host == nullptr || out == nullptr || strnlen(host, kHostMax + 1) > kHostMax) {
        if (resolver_error != nullptr) *resolver_error = HOST_NOT_FOUND;
        return -1;
    }
    const int64_t deadline_ns = ppp::clock::monotonic_ns() + deadline_ms * 1000000;
    auto *lookup = new (std::nothrow) Lookup;
    if (lookup == nullptr) {
        if (resolver_error != nullptr) *resolver_error = NO_RECOVERY;
        return -1;
    }
    memcpy(lookup->host, host, strlen(host));
    lookup->hints.ai_family = AF_INET;
    lookup->hints.ai_socktype = SOCK_STREAM;
    lookup->request.ar_name = lookup->host;
    lookup->request.ar_request = &lookup->hints;
    sigevent notice{};
    notice.sigev_notify = SIGEV_THREAD;
    notice.sigev_notify_function = on_finished;
    notice.sigev_value.sival_ptr = lookup;
    gaicb *list[1] = {&lookup->request};
    if (getaddrinfo_a(GAI_NOWAIT, list, 1, &notice) != 0) {
        delete lookup;  // never queued: no notice will come
        if (resolver_error != nullptr) *resolver_error = TRY_AGAIN;
        return -1;
    }
    const int rc = await(lookup, deadline_ns);
    int result = -1;
    int code = resolver_code(rc);
    if (rc == 0) {
        code = HOST_NOT_FOUND;
        for (const addrinfo *a = lookup->request.ar_result; a != nullptr; a = a->ai_next) {
            if (a->ai_family != AF_INET || a->ai_addr == nullptr) continue;
            *out = reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr;
            result = 0;
            code = 0;
            break;
        }
    }
    let_go(lookup);
    if (resolver_error != nullptr) *resolver_error = code;
    return result;
}

}  // namespace ppp::transport
