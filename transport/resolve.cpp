#include "transport/resolve.h"

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "util/clock.h"

namespace ppp::transport {
namespace {

constexpr int kSliceMs = 20;      // real time between two looks at the deadline and the stop
constexpr size_t kHostMax = 256;  // longest host text looked up (a DNS name is at most 253)
constexpr int kMaxLookups = 4;    // lookups running at once, given-up ones included
constexpr size_t kLookupStack = 256 * 1024;

// One lookup, run by the system resolver on a detached thread of its own. It has two owners, the
// caller and that thread; the last one to let go frees it. A lookup that is given up is thereby
// freed when the resolver returns, never while it still uses the record.
struct Lookup {
    char host[kHostMax + 1] = {};
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;    // guarded by lock
    int gai = EAI_AGAIN;  // guarded by lock: the resolver's result
    in_addr address{};    // guarded by lock
    std::atomic<int> owners{2};
};

std::atomic<int> g_lookups{0};  // atomic: lookups whose thread still runs

void let_go(Lookup *lookup) {
    if (lookup->owners.fetch_sub(1) == 1) delete lookup;
}

void *run_lookup(void *arg) {
    auto *lookup = static_cast<Lookup *>(arg);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    int rc = getaddrinfo(lookup->host, nullptr, &hints, &found);
    in_addr address{};
    if (rc == 0) {
        rc = EAI_NONAME;
        for (const addrinfo *a = found; a != nullptr; a = a->ai_next) {
            if (a->ai_family != AF_INET || a->ai_addr == nullptr) continue;
            address = reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr;
            rc = 0;
            break;
        }
        freeaddrinfo(found);
    }
    {
        std::lock_guard<std::mutex> hold(lookup->lock);
        lookup->gai = rc;
        lookup->address = address;
        lookup->done = true;
    }
    lookup->finished.notify_all();
    let_go(lookup);
    g_lookups.fetch_sub(1);
    return nullptr;
}

bool given_up(int64_t deadline_ns) {
    return ppp::clock::stop_requested() || ppp::clock::monotonic_ns() >= deadline_ns;
}

// Takes one of the kMaxLookups places, waiting while all are used. False when the wait was
// given up.
bool take_place(int64_t deadline_ns) {
    for (;;) {
        int used = g_lookups.load();
        while (used < kMaxLookups) {
            if (g_lookups.compare_exchange_weak(used, used + 1)) return true;
        }
        if (given_up(deadline_ns)) return false;
        ppp::clock::sleep_ms(kSliceMs * static_cast<int64_t>(ppp::clock::speedup()));
    }
}

// Starts `lookup` on a detached thread. False when no thread could be made.
bool start_lookup(Lookup *lookup) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, kLookupStack);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attr, run_lookup, lookup) == 0;
    pthread_attr_destroy(&attr);
    return started;
}

int resolver_code(int gai) {
    switch (gai) {
        case 0:
            return 0;
        case EAI_NONAME:
        case EAI_NODATA:
        case EAI_ADDRFAMILY:
            return HOST_NOT_FOUND;
        case EAI_AGAIN:
            return TRY_AGAIN;
        default:
            return NO_RECOVERY;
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
    if (!take_place(deadline_ns)) {
        if (resolver_error != nullptr) *resolver_error = TRY_AGAIN;
        return -1;
    }
    auto *lookup = new (std::nothrow) Lookup;
    if (lookup != nullptr) memcpy(lookup->host, host, strlen(host));
    if (lookup == nullptr || !start_lookup(lookup)) {
        delete lookup;
        g_lookups.fetch_sub(1);
        if (resolver_error != nullptr) *resolver_error = NO_RECOVERY;
        return -1;
    }
    int gai = EAI_AGAIN;  // stays so when the lookup is given up
    in_addr address{};
    {
        std::unique_lock<std::mutex> hold(lookup->lock);
        while (!lookup->done && !given_up(deadline_ns)) {
            lookup->finished.wait_for(hold, std::chrono::milliseconds(kSliceMs));
        }
        if (lookup->done) {
            gai = lookup->gai;
            address = lookup->address;
        }
    }
    let_go(lookup);
    if (resolver_error != nullptr) *resolver_error = resolver_code(gai);
    if (gai != 0) return -1;
    *out = address;
    return 0;
}

}  // namespace ppp::transport
